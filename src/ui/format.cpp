// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/format.hpp"

#include <ctime>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.hpp"

#include "ui/theme.hpp"

namespace halvorne::ui {

// Turns numbers, times, paths and application state into the texts and colours the window shows,
// and reads geometry and pattern texts back into values. standing_of condenses the application
// state into a Standing, from which chip_look and status_card_look each take the first case that
// matches, so the order of their tests is the ranking. The eliding functions search for the
// longest cut that fits, judged by the caller's width measure. Nothing is remembered between
// calls.
std::string duration_text(double seconds) {
    if (!(seconds >= 60)) return fmt::format("{:.1f}s", seconds);
    const auto whole = static_cast<uint64_t>(std::llround(seconds));
    return fmt::format("{}m {}s", whole / 60, whole % 60);
}

std::string speed_text(uint64_t bytes, double seconds) {
    // One MB is 1048576 bytes here: 10485760 bytes in 4 s read "2.5 MB/s". Zero or negative time
    // gives 0.0 without dividing.
    const double speed = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
    return fmt::format("{:.1f} MB/s", speed);
}

std::string counted_label(std::string_view label, size_t count) {
    if (count == 0) return std::string(label);
    return fmt::format("{}  ({})", label, count);
}

uint32_t severity_color(Severity s) {
    switch (s) {
        case Severity::Informational:
            return color::kBlue;
        case Severity::Suspicious:
            return color::kAmber;
        case Severity::Malicious:
            return color::kRed;
    }
    // Reached just by a value outside the enumeration, which gets the colour of the worst
    // severity.
    return color::kRed;
}

std::string local_minutes_text(std::chrono::sys_seconds t) {
    const time_t secs = t.time_since_epoch().count();
    struct tm local {};
    // When the local time cannot be worked out or written, the text falls back to UTC.
    if (!localtime_r(&secs, &local)) return utc_minutes_text(t);
    char text[32];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return utc_minutes_text(t);
    return text;
}

std::optional<SignatureAge> signature_age(const std::vector<CvdInfo>& databases,
                                          std::chrono::sys_seconds now) {
    std::optional<int64_t> newest;
    // Databases without a build time are passed over; the newest of the rest dates the whole set.
    for (const CvdInfo& d : databases)
        if (d.built_at && (!newest || *d.built_at > *newest)) newest = d.built_at;
    if (!newest) return std::nullopt;
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t secs = *newest;
    struct tm local {};
    // tm_mon indexes kMonths below, so a month outside 0 to 11 must not get past here.
    if (!localtime_r(&secs, &local) || local.tm_mon < 0 || local.tm_mon > 11) return std::nullopt;
    // Whole days, rounded down: 190000 s gives 2. A build time ahead of the clock gives a negative
    // difference, which is held at 0 and reads "less than a day old".
    const int64_t days = std::max<int64_t>(0, (now.time_since_epoch().count() - *newest) / 86400);
    const std::string age = days == 0   ? "less than a day old"
                            : days == 1 ? "1 day old"
                                        : fmt::format("{} days old", days);
    // The comparison is strict: at 7 whole days the signatures are not yet stale, at 8 they are.
    return SignatureAge{fmt::format("Signatures from {} {} {}, {}", local.tm_mday,
                                    kMonths[local.tm_mon], local.tm_year + 1900, age),
                        days > kStaleSignatureDays};
}

std::string database_versions_text(const std::vector<CvdInfo>& databases) {
    std::string out;
    for (const CvdInfo& d : databases) {
        std::string_view name = d.name;
        // Cuts at the last dot, so "daily.cvd" gives "daily". A dot in first place is left alone,
        // as cutting there would leave no name.
        if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
            name = name.substr(0, dot);
        if (!out.empty()) out += ", ";
        out += d.version > 0 ? fmt::format("{} {}", name, d.version) : std::string(name);
    }
    return out;
}

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from it to the end are a multiple of three:
        // in 12453 that is i = 2, with three left, giving "12,453". Without i > 0, 123 would
        // become ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

Standing standing_of(const AppState& app) {
    using S = Standing::Signatures;
    // A loaded set outranks any job, so an update running beside it leaves the standing at Ready.
    // With no set loaded, an Update job still counts as Missing, and a job of another kind as
    // Preparing.
    const S signatures = app.signatures ? S::Ready
                         : app.signature_job && app.signature_job != SignatureJobKind::Update
                             ? S::Preparing
                             : S::Missing;
    return {signatures,         app.job_stage,    app.signature_problem, app.scanning,
            app.results.size(), app.last_outcome, app.last_failed};
}

// A running scan hides threats already found, whereas status_card_look puts the threats first. The
// last outcome is looked at only when no scan runs, no threat is open and signatures are loaded.
Look chip_look(const Standing& s) {
    using S = Standing::Signatures;
    if (s.scanning) return {"\u25cf", "Scanning", "", color::kAccent};
    if (s.unresolved > 0) return {"!", "Threats found", "", color::kRed};
    if (s.signatures == S::Preparing) return {"\u25cf", "Starting", "", color::kAccent};
    if (s.signatures == S::Missing) return {"!", "No signatures", "", color::kAmber};
    if (!s.last) return {"\u25cf", "Ready", "", color::kMuted};
    switch (*s.last) {
        case ScanOutcome::Clean:
        case ScanOutcome::ThreatsFound:  // all of them dealt with since
            return {"\u25cf", "Protected", "", color::kGreen};
        case ScanOutcome::Cancelled:
            // A failed scan also arrives with the outcome Cancelled; last_failed tells the two
            // apart.
            if (s.last_failed) return {"!", "Scan failed", "", color::kAmber};
            return {"!", "Scan cancelled", "", color::kAmber};
    }
    return {"\u25cf", "Ready", "", color::kMuted};
}

Look status_card_look(const Standing& s) {
    if (s.unresolved > 0)
        return {"!", "Threats detected", fmt::format("{} item(s) need attention", s.unresolved),
                color::kRed};
    if (s.scanning)
        return {"\u25c9", "Scan in progress", "Results appear here as they are found",
                color::kAccent};
    if (s.signatures == Standing::Signatures::Preparing)
        return {"\u25c9", "Getting the signatures ready",
                s.stage.empty() ? "Loading signatures\u2026" : s.stage, color::kAccent};
    if (s.signatures == Standing::Signatures::Missing)
        return {"!", "No signature database yet",
                "Scanning needs one. " + (s.problem.empty()
                                              ? std::string("None could be found or downloaded.")
                                              : "It could not be got: " + s.problem + "."),
                color::kAmber};
    if (!s.last)
        return {"\u25c9", "Ready to scan", "Run a scan to check your files", color::kAccent};
    switch (*s.last) {
        case ScanOutcome::Clean:
            return {"\u2713", "No threats found", "Your last scan came back clean", color::kGreen};
        // Open threats have returned above, so with this outcome none of those found is left.
        case ScanOutcome::ThreatsFound:
            return {"\u2713", "All threats dealt with", "Nothing found needs attention any more",
                    color::kGreen};
        case ScanOutcome::Cancelled:
            if (s.last_failed)
                return {"!", "Scan failed", "The last scan did not complete", color::kAmber};
            return {"!", "Scan cancelled", "The last scan was stopped before it finished",
                    color::kAmber};
    }
    return {"\u25c9", "Ready to scan", "Run a scan to check your files", color::kAccent};
}

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The byte offsets where the characters of `text` start, and its size last.
std::vector<size_t> char_starts(std::string_view text) {
    std::vector<size_t> out;
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx, so each other byte
    // starts a character. The two bytes C3 A9 add one offset, that of C3.
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(text.size());
    return out;
}

// The most characters `keep` (0..n) for which `fits(keep)` holds, `fits` being monotone.
size_t most_that_fit(size_t n, const std::function<bool(size_t)>& fits) {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        // Rounding up keeps the search moving: with lo = 3 and hi = 4, mid is 4. Rounded down it
        // would be 3, and a fit would set lo to 3 again without end.
        const size_t mid = (lo + hi + 1) / 2;
        if (fits(mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    // 0 is never tested itself, so when nothing fits, the callers return the bare ellipsis even if
    // that is wider than the width.
    return lo;
}

}  // namespace

std::string elide_middle(std::string_view text, float width, const Measure& measure) {
    if (measure(text) <= width) return std::string(text);
    const std::vector<size_t> at = char_starts(text);
    const size_t n = at.size() - 1;
    auto cut = [&](size_t keep) {
        // Of 10 characters kept, 3 come from the start and 7 from the end. Both counts index `at`,
        // which turns them into byte offsets.
        const size_t head = keep / 3, tail = keep - head;
        return std::string(text.substr(0, at[head])) + std::string(kEllipsis) +
               std::string(text.substr(at[n - tail]));
    };
    return cut(most_that_fit(n, [&](size_t keep) { return measure(cut(keep)) <= width; }));
}

std::string elide_end(std::string_view text, float width, const Measure& measure) {
    if (measure(text) <= width) return std::string(text);
    const std::vector<size_t> at = char_starts(text);
    auto cut = [&](size_t keep) {
        return std::string(text.substr(0, at[keep])) + std::string(kEllipsis);
    };
    return cut(
        most_that_fit(at.size() - 1, [&](size_t keep) { return measure(cut(keep)) <= width; }));
}

std::string wrap_at_separators(std::string_view path, float width, const Measure& measure) {
    std::string out, line;
    size_t i = 0;
    while (i < path.size()) {
        const size_t slash = path.find('/', i);
        const size_t end = slash == std::string_view::npos ? path.size() : slash + 1;
        const std::string_view piece = path.substr(i, end - i);
        // An empty line takes its piece whatever the width; without that test a piece that is too
        // wide would first write out a blank line.
        if (!line.empty() && measure(line + std::string(piece)) > width) {
            out += line + "\n";
            line.clear();
        }
        line += piece;
        i = end;
    }
    return out + line;
}

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
    int v[4];
    size_t at = 0;
    for (int& n : v) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n'))
            ++at;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
        // Catches text that is no number as well as a number too large for int. from_chars skips
        // no blanks, which is why the loop above does.
        if (ec != std::errc()) return std::nullopt;
        at = static_cast<size_t>(end - text.data());
    }
    if (trim_ascii(text.substr(at)).size() != 0) return std::nullopt;
    const WindowGeometry g{v[0], v[1], v[2], v[3]};
    // Only the size is bounded. The position may be negative, as from_chars reads a minus sign.
    const auto size_ok = [](int s) { return s >= 200 && s <= 16384; };
    if (!size_ok(g.width) || !size_ok(g.height)) return std::nullopt;
    return g;
}

std::string geometry_text(const WindowGeometry& g) {
    return fmt::format("{} {} {} {}\n", g.x, g.y, g.width, g.height);
}

std::vector<std::string> pattern_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        // Without a newline, find gives npos, and min turns that into the end of the text.
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim_ascii(text.substr(0, end));
        if (!line.empty()) out.emplace_back(line);
        // On a last line without a newline, end + 1 is one past the size, more than remove_prefix
        // allows, so it is capped.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

std::string joined_lines(const std::vector<std::string>& patterns) {
    std::string out;
    for (const std::string& p : patterns)
        out += p + "\n";
    return out;
}

}  // namespace halvorne::ui
