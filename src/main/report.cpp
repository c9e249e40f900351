// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "main/report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/parallel.hpp"
#include "core/text.hpp"

namespace halvorne {

// Builds the text the commands show: scan header and summary, quarantine and allow-list listings,
// signature information and update progress. Each function formats its arguments into a string and
// returns it; none prints or keeps state. In the scan reports and the two listings, paths and rule
// names go through printable or printable_path before they are put in. Only scan_summary spreads
// its work over threads, because its detection list can be very long.
std::string scan_header(const std::vector<std::filesystem::path>& locations, uint64_t total_rules) {
    std::string out =
        fmt::format("Scanning {} location(s) with {} rules...\n", locations.size(), total_rules);
    for (const auto& l : locations)
        out += fmt::format("  {}\n", printable_path(l));
    return out;
}

// Totals come first, then one block per detection in the order given. The "allowed" row appears
// only when something was allowed, and an empty detection list returns early with its own closing
// line.
std::string scan_summary(double elapsed, uint64_t files, uint64_t bytes,
                         const std::vector<Detection>& detections, uint64_t allowed) {
    // Bytes are divided by 1048576, so 209715200 bytes in 4 seconds give 50.0. A zero elapsed time
    // gives 0.0 instead of a division by zero.
    const double throughput = elapsed > 0 ? static_cast<double>(bytes) / 1048576.0 / elapsed : 0.0;
    std::string out = fmt::format(
        "\nScan complete in {:.2f}s\n"
        "  files scanned  {}\n"
        "  data scanned   {}\n"
        "  throughput     {:.1f} MB/s\n"
        "  threats found  {}\n",
        elapsed, files, human_size(bytes), throughput, detections.size());
    if (allowed > 0) out += fmt::format("  allowed        {}\n", allowed);
    if (detections.empty()) return out + "\nNo threats found.\n";
    out += "\n";
    // A scan can report many thousands: pieces of them are written side by side, then joined
    // in order.
    constexpr size_t kPiece = 1024;
    // Rounds up so that a partial last piece gets a slot: 2500 detections give 3523 / 1024 = 3
    // pieces, the last holding 2048 to 2499. The vector is sized before the threads start and must
    // not grow while they hold references into it.
    std::vector<std::string> pieces((detections.size() + kPiece - 1) / kPiece);
    // Each call writes only pieces[c], so no lock is needed. The chunk size passed here must stay
    // the one used to size the vector, or c could run past its end.
    for_each_chunk(
        detections.size(), kPiece, build_threads(), [&](size_t c, size_t begin, size_t end) {
            std::string& text = pieces[c];
            for (size_t i = begin; i < end; ++i) {
                const Detection& d = detections[i];
                text += fmt::format("  [{}] {}\n      path  {}\n", display_label(d.severity),
                                    printable(d.virus_name), printable_path(d.path));
                if (!d.members.empty())
                    text += fmt::format("      member  {}\n", member_chain_text(d.members));
                text += fmt::format("      kind  {}\n", display_label(d.kind));
                if (!d.sha256.empty()) text += fmt::format("      sha   {}\n", d.sha256);
            }
        });
    for (const std::string& piece : pieces)
        out += piece;
    return out;
}

// The failure line carries the error message alone, without the path.
std::string quarantine_line(const Detection& detection, const Result<QuarantineEntry>& result) {
    // The path as the user gave it, whatever the row stores.
    if (result) return fmt::format("  quarantined {}\n", printable_path(detection.path));
    return fmt::format("  quarantine failed: {}\n", printable(result.error().message));
}

std::string quarantine_list_report(const std::vector<QuarantineEntry>& entries) {
    if (entries.empty()) return "Quarantine is empty.\n";
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        const QuarantineEntry& e = entries[i];
        // The leading newline from the second entry on puts a blank line between entries, with
        // none before the first or after the last.
        out += fmt::format(
            "{}{}  {}\n      path      {}\n      severity  {}\n      size      {}\n"
            "      time      {}\n",
            i ? "\n" : "", e.id, printable(e.virus_name), printable(e.original_path),
            display_label(e.severity), human_size(e.size), utc_minutes_text(e.quarantined_at));
    }
    return out;
}

// An entry with an empty signature is shown as "every rule" in place of a rule name. Entries are
// separated as in the quarantine listing.
std::string allow_list_report(const std::vector<AllowEntry>& entries) {
    if (entries.empty()) return "The allow-list is empty.\n";
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        const AllowEntry& e = entries[i];
        out += fmt::format(
            "{}{}  {}\n      path      {}\n      sha256    {}\n      size      {}\n"
            "      added     {}\n",
            i ? "\n" : "", e.id, e.signature.empty() ? "every rule" : printable(e.signature),
            printable(e.path), e.sha256, human_size(e.size), utc_minutes_text(e.added_at));
    }
    return out;
}

std::string info_report(const std::filesystem::path& signature_dir, const SignatureSet& set) {
    std::string names;
    for (size_t i = 0; i < set.database_names.size(); ++i)
        names += (i ? ", " : "") + set.database_names[i];
    const auto& c = set.counts;
    std::string out = fmt::format(
        "Halvorne signature database\n"
        "  location       {}\n"
        "  databases      {}\n"
        "  total rules    {}\n"
        "  hash rules     {}\n"
        "  section rules  {}\n"
        "  pattern rules  {}\n"
        "  logical rules  {}\n"
        "  name rules     {}\n",
        printable_path(signature_dir), names, c.total, c.hash, c.section, c.pattern, c.logical,
        c.name);
    // The databases' corrections, only where they have any.
    if (c.allowed_files > 0) out += fmt::format("  allow-listed files {}\n", c.allowed_files);
    if (c.withdrawn > 0) out += fmt::format("  withdrawn rules {}\n", c.withdrawn);
    out += fmt::format("  load time      {:.2f}s\n", set.load_seconds);
    // This list is fixed text, not taken from the set, so it has to be edited by hand when the
    // supported formats change.
    return out + "  archives       zip, 7z, rar, tar, cpio, iso, cab, ar; gz, bz2, xz, lzma, zst\n";
}

// Returned without a newline, unlike the other lines here, so the caller decides how the line
// ends. A total of 0 means the size is not known, and only the amount so far is shown. The
// percentage rounds down, 999 of 1000 giving 99, and is capped at 100 if more arrives than was
// announced.
std::string download_progress_line(std::string_view name, uint64_t done, uint64_t total) {
    if (total == 0) return fmt::format("  {:<16} {}", name, human_size(done));
    return fmt::format("  {:<16} {} of {} ({}%)", name, human_size(done), human_size(total),
                       std::min<uint64_t>(100, done * 100 / total));
}

// Failure is tested first, so `unchanged` counts only for a successful outcome. A failure without
// an error text still gets its FAILED line. Names are padded to 16 columns, as in the progress
// line, so the two align.
std::string update_outcome_line(const UpdateOutcome& o) {
    if (!o.ok) return fmt::format("  {:<16} FAILED: {}\n", o.name, o.error.value_or(""));
    if (o.unchanged) return fmt::format("  {:<16} up to date (version {})\n", o.name, o.version);
    return fmt::format("  {:<16} updated ({} bytes)\n", o.name, o.size);
}

}  // namespace halvorne
