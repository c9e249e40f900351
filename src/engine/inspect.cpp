// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/inspect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/files.hpp"
#include "core/mapped_file.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/archive.hpp"
#include "engine/corrections.hpp"
#include "engine/digest.hpp"
#include "engine/matchers.hpp"
#include "engine/patterns.hpp"
#include "engine/pe.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

// A worker's reusable read buffer and match state. Buffers grown for a large file (over 8 MiB)
// are given back afterwards, by the worker itself: an idle worker does not keep hundreds of
// megabytes, and the end of a scan does not leave them all for the exiting process to free on
// one thread (a whole scan of /usr: 980 -> 830 MiB at its peak).
struct WorkerState {
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
    MatchScratch scratch;

    uint8_t* reserve(size_t n) {
        if (n > capacity) {
            buffer = std::make_unique_for_overwrite<uint8_t[]>(n);
            capacity = n;
        }
        return buffer.get();
    }
    void trim() {
        if (capacity > (size_t{8} << 20)) {
            buffer.reset();
            capacity = 0;
        }
    }
};

WorkerState& worker_state() {
    thread_local WorkerState state;
    return state;
}

// Opens a file to be scanned: the open file, or the reason it cannot be scanned.
expected<OpenedFile, SkippedItem> open_for_scan(const fs::path& path, uint64_t limit) {
    // Non-blocking, and regular files only: a FIFO or device reached through a followed link
    // (or put in a file's place after the walk) must not hold a worker.
    auto opened = open_regular_file(path, true);
    if (!opened) {
        const OpenFailure& f = opened.error();
        if (f.missing()) return unexpected(SkippedItem{path, SkipReason::Vanished, {}});
        if (f.not_regular()) return unexpected(SkippedItem{path, SkipReason::NotRegular, {}});
        return unexpected(SkippedItem{path, SkipReason::CannotRead, f.error().message});
    }
    if (static_cast<uint64_t>(opened->status.st_size) > limit)
        return unexpected(SkippedItem{path, SkipReason::TooLarge, size_limit_text(limit)});
    return std::move(*opened);
}

// Reads the whole of an open file (from its start) into the worker's buffer: the byte count,
// or the reason it could not. Reading stops after `limit` bytes, so a file that keeps growing
// while it is read (a log being written) neither holds the worker forever nor takes more
// memory than the size limit allows.
expected<size_t, SkippedItem> read_whole_file(const fs::path& path, const OpenedFile& file,
                                              WorkerState& w, uint64_t limit) {
    const UniqueFd& fd = file.fd;
    const struct stat& st = file.status;
    size_t cap = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    const size_t max_len = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX / 4));
    // One byte more than the size shows growth without a reallocation.
    cap = std::max<size_t>(std::min(cap, max_len) + 1, 4096);
    size_t len = 0;
    uint8_t* buf = w.reserve(cap);
    while (len < max_len) {
        if (len == w.capacity) {
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(w.capacity * 2);
            std::memcpy(bigger.get(), buf, len);
            w.buffer = std::move(bigger);
            w.capacity *= 2;
            buf = w.buffer.get();
        }
        const ssize_t n = pread(fd.get(), buf + len, std::min(w.capacity, max_len) - len,
                                static_cast<off_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return unexpected(SkippedItem{path, SkipReason::CannotRead, os_error(errno).message});
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    // Fewer bytes than the file had when opened: it was cut while being read, so what was
    // read may be neither the old content nor the new.
    if (len < static_cast<uint64_t>(st.st_size))
        return unexpected(SkippedItem{path, SkipReason::Changed, {}});
    return len;
}

// The first section (table order) whose digest is listed, with its raw-data offset.
std::optional<std::pair<NameId, uint32_t>> section_hit(const SignatureSet& set,
                                                       std::span<const uint8_t> c) {
    const DigestView t = set.section_digests();
    if (t.count() == 0) return std::nullopt;
    const EngineMatchers* m = set.matchers.get();
    for (const PeSection& s : pe_sections(c)) {
        if (uint64_t{s.raw_offset} + s.raw_size > c.size()) continue;
        const auto bytes = c.subspan(s.raw_offset, s.raw_size);
        std::optional<NameId> id;
        if (!m || m->section_md5_can_match(s.raw_size)) {
            const Md5 md5 = md5_of(bytes);
            id = t.find_md5(md5, s.raw_size);
            if (!id) id = t.find_md5_any(md5);
        }
        if (!id && t.has_sha256() && (!m || m->section_sha256_can_match(s.raw_size))) {
            const Sha256 sha = sha256_of(bytes);
            id = t.find_sha256(sha, s.raw_size);
            if (!id) id = t.find_sha256_any(sha);
        }
        if (id) return std::pair{*id, s.raw_offset};
    }
    return std::nullopt;
}

}  // namespace

std::string name_for_rules(const fs::path& path) {
    // The components of a path: empty pieces and "." after the first piece are not components.
    std::string_view p = path.native();
    std::string_view last;
    for (size_t at = 0; at <= p.size();) {
        const size_t slash = std::min(p.find('/', at), p.size());
        const std::string_view piece = p.substr(at, slash - at);
        if (!piece.empty() && !(piece == "." && at > 0)) last = piece;
        at = slash + 1;
    }
    if (last.empty() || last == "." || last == "..") return {};
    return to_lower_unicode(lossy_utf8(last));
}

const FilenameRule* match_filename(const std::string& name, const SignatureSet& set) {
    if (name.empty()) return nullptr;
    if (const auto* m = set.matchers.get()) {
        const long r = m->first_filename_match(set, name);
        return r < 0 ? nullptr : &set.filename_rules[static_cast<size_t>(r)];
    }
    for (const FilenameRule& rule : set.filename_rules)
        if (!rule.text.empty() && name.find(rule.text) != std::string::npos) return &rule;
    return nullptr;
}

namespace {

// The stages over bytes, for a file on disk or a member of an archive: whole-file digests,
// section digests, patterns and logical rules, then the corrections (with `out`'s name-rule
// detection, if any, over the same content).
void inspect_content(const fs::path& path, std::span<const uint8_t> content,
                     const ScanOptions& options, const SignatureSet& set, ScanProgress& progress,
                     MatchScratch& scratch, std::vector<Detection>& out) {
    const uint64_t size = content.size();
    // Whole-file digests are computed only where some rule can match them (a rule of this
    // size, or one of any size); the SHA-256 text every detection carries is computed once a
    // detection needs it. The results are those of computing everything.
    std::string sha_text;
    bool sha_known = false;
    if (options.file_hashes) {
        const DigestView t = set.file_digests();
        const EngineMatchers* m = set.matchers.get();
        std::optional<NameId> id;
        if (!m || m->file_md5_can_match(size)) {
            const Md5 md5 = md5_of(content);
            id = t.find_md5(md5, size);
            if (!id) id = t.find_md5_any(md5);
        }
        const bool sha_can_match = !m || m->file_sha256_can_match(size);
        if (id || sha_can_match) {
            const Sha256 sha = sha256_of(content);
            sha_text = hex_lower(sha);
            sha_known = true;
            if (!id) id = t.find_sha256(sha, size);
            if (!id) id = t.find_sha256_any(sha);
        }
        if (id) {
            out.push_back(Detection{path, set.name_of(*id), DetectionKind::HashMatch,
                                    Severity::Malicious, sha_text, size, std::nullopt,
                                    std::nullopt});
            // A withdrawn rule is as good as not loaded: the other stages still look.
            if (!set.is_withdrawn(out.back().virus_name)) {
                progress.add_allowed(
                    drop_corrected(out, content, sha_text, set, options.allow_list.get()));
                return;
            }
        }
    }
    const DetectionContext ctx{path, size, sha_text};
    if (options.section_hashes) {
        if (auto hit = section_hit(set, content)) {
            out.push_back(Detection{path, set.name_of(hit->first), DetectionKind::SectionHash,
                                    Severity::Malicious, sha_text, size, hit->second,
                                    std::nullopt});
        }
    }
    const auto* matchers = set.matchers.get();
    const bool scanned = matchers && (options.byte_patterns || options.logical_rules);
    if (scanned) {
        matchers->scan(set, content,
                       {.literal = options.byte_patterns,
                        .wildcard = options.byte_patterns,
                        .logical = options.logical_rules},
                       scratch);
    }
    if (options.byte_patterns) {
        auto found = match_patterns(content, detect_file_type(content), set, ctx, scratch, scanned);
        for (auto& d : found)
            out.push_back(std::move(d));
    }
    if (options.logical_rules) {
        if (auto d = match_logical(content, set, ctx, scratch, scanned))
            out.push_back(std::move(*d));
    }
    if (options.file_hashes && !sha_known) {
        const bool detected = std::any_of(out.begin(), out.end(), [](const Detection& d) {
            return d.kind != DetectionKind::NameRule;
        });
        if (detected) {
            sha_text = hex_lower(sha256_of(content));
            for (Detection& d : out)
                if (d.kind != DetectionKind::NameRule) d.sha256 = sha_text;
        }
    }
    progress.add_allowed(drop_corrected(out, content, sha_text, set, options.allow_list.get()));
}

// The first file-name rule that a name (a path's last component) hits, as a detection.
std::optional<Detection> name_rule_hit(const fs::path& path, const std::string& name,
                                       const ScanOptions& options, const SignatureSet& set) {
    if (!options.name_rules || set.filename_rules.empty()) return std::nullopt;
    const FilenameRule* rule = match_filename(name, set);
    if (!rule) return std::nullopt;
    return Detection{path,
                     set.name_of(rule->name),
                     DetectionKind::NameRule,
                     Severity::Suspicious,
                     "",
                     0,
                     std::nullopt,
                     rule->text};
}

// A compressed stream's member has no name of its own: the outer name without its last
// extension stands for it ("report.pdf.gz" holds "report.pdf").
std::string stream_member_name(std::string_view outer) {
    const size_t slash = outer.rfind('/');
    const size_t dot = outer.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
        dot == 0 || dot == slash + 1)
        return std::string(outer.substr(slash == std::string_view::npos ? 0 : slash + 1));
    return std::string(outer.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                    dot - (slash == std::string_view::npos ? 0 : slash + 1)));
}

// The members of one file's archives, inspected like files, nested archives within the limits;
// what could not be seen is said once per kind (and per encrypted member).
struct MemberScan {
    const fs::path& path;
    const ScanOptions& options;
    const SignatureSet& set;
    ScanProgress& progress;
    MatchScratch& scratch;
    std::vector<Detection>& out;
    ArchiveBudget budget;
    std::vector<std::string> chain;
    std::vector<SkippedItem> notes;
    bool limit_said = false, damage_said = false;
    // Nested archives already walked, by digest: a copy (the bomb that holds the same archive
    // sixteen times at every level) is not walked again, its findings being those of the first.
    std::unordered_set<std::string> walked;

    void say(std::string text) {
        progress.add_error();
        notes.push_back(SkippedItem{path, SkipReason::ArchiveIncomplete, std::move(text)});
    }
    void on_note(const ArchiveNote& n) {
        switch (n.kind) {
            case ArchiveNote::Kind::Limit:
                if (!std::exchange(limit_said, true)) say("archive not fully scanned: " + n.text);
                break;
            case ArchiveNote::Kind::Damaged:
                if (!std::exchange(damage_said, true))
                    say("damaged archive, scanned as far as it could be read: " +
                        printable(lossy_utf8(n.text)));
                break;
            case ArchiveNote::Kind::Encrypted: {
                std::vector<std::string> where = chain;
                where.push_back(n.text);
                say("encrypted member not scanned: " + member_chain_text(where));
                break;
            }
        }
    }

    void walk(std::span<const uint8_t> content, ArchiveKind kind, std::string_view outer_name,
              uint32_t depth) {
        // A member is held to the scan's file-size limit too.
        ArchiveLimits limits = options.archive_limits;
        limits.max_member_size = std::min(limits.max_member_size, options.max_file_size);
        walk_archive(
            content, kind, limits, budget,
            [&](std::string_view stored, std::span<const uint8_t> bytes) {
                std::string name =
                    stored.empty() ? stream_member_name(outer_name) : std::string(stored);
                chain.push_back(name);
                std::vector<Detection> found;
                if (auto d = name_rule_hit(path, name_for_rules(fs::path(name)), options, set))
                    found.push_back(std::move(*d));
                inspect_content(path, bytes, options, set, progress, scratch, found);
                for (Detection& d : found) {
                    d.members = chain;
                    out.push_back(std::move(d));
                }
                if (const ArchiveKind inner = archive_kind(bytes); inner != ArchiveKind::None) {
                    const Sha256 digest = sha256_of(bytes);
                    const bool first_copy =
                        walked.insert(std::string(digest.begin(), digest.end())).second;
                    if (first_copy && depth >= options.archive_limits.max_depth) {
                        on_note({ArchiveNote::Kind::Limit,
                                 fmt::format("nested more than {} deep",
                                             options.archive_limits.max_depth)});
                    } else if (first_copy) {
                        walk(bytes, inner, name, depth + 1);
                    }
                }
                chain.pop_back();
            },
            [&](const ArchiveNote& n) { on_note(n); });
    }
};

}  // namespace

namespace {

// What follows reading a file whole: its bytes' stages, then an archive's members.
void inspect_read(const fs::path& path, std::span<const uint8_t> content,
                  const ScanOptions& options, const SignatureSet& set, ScanProgress& progress,
                  MatchScratch& scratch, std::vector<Detection>& out,
                  std::vector<SkippedItem>* skipped) {
    inspect_content(path, content, options, set, progress, scratch, out);
    if (!options.archives) return;
    const ArchiveKind kind = archive_kind(content);
    if (kind == ArchiveKind::None) return;
    const size_t first_member = out.size();
    MemberScan members{path, options, set, progress, scratch, out};
    members.walk(content, kind, path.native(), 1);
    if (out.size() > first_member) {
        const std::string container = hex_lower(sha256_of(content));
        for (size_t i = first_member; i < out.size(); ++i)
            out[i].container_sha256 = container;
    }
    if (skipped)
        for (SkippedItem& n : members.notes)
            skipped->push_back(std::move(n));
}

// Files this large are scanned where they lie in the page cache, mapped, instead of copied
// into a buffer: no copy, and no fresh pages to fault in and give back (a whole scan of /usr:
// 0.99 -> 0.90 s). Smaller ones are read: mapping and unmapping them costs more than the copy.
constexpr uint64_t kMapFrom = uint64_t{1} << 20;

// Scans a large file through a guarded mapping, adding what it found to `out` and `skipped`.
// False where it did not (the file is small, could not be mapped, or was damaged while
// mapped: cut, or a page failed to read), and nothing was added: the caller reads it instead,
// which tells what happened to it.
bool inspect_mapped(const fs::path& path, const OpenedFile& file, const ScanOptions& options,
                    const SignatureSet& set, ScanProgress& progress, std::vector<Detection>& out,
                    std::vector<SkippedItem>* skipped) {
    const auto size = static_cast<uint64_t>(file.status.st_size);
    if (size < kMapFrom || size > SIZE_MAX / 4) return false;
    auto mapped = MappedFile::map(file.fd.get(), static_cast<size_t>(size), path.native());
    if (!mapped || !(*mapped)->guarded()) return false;
    const std::span<const uint8_t> content((*mapped)->data(), (*mapped)->size());
    // Kept apart until the mapping is known to have held the file throughout (with the
    // name-rule detection already found: the corrections apply to it too).
    ScanProgress found_progress;
    std::vector<Detection> found = out;
    std::vector<SkippedItem> notes;
    inspect_read(path, content, options, set, found_progress, worker_state().scratch, found,
                 skipped ? &notes : nullptr);
    if ((*mapped)->damaged()) return false;
    progress.add_file(size);
    progress.add_allowed(found_progress.allowed.load(std::memory_order_relaxed));
    out = std::move(found);
    if (skipped)
        for (SkippedItem& n : notes)
            skipped->push_back(std::move(n));
    return true;
}

}  // namespace

std::vector<Detection> inspect_file(const fs::path& path, const ScanOptions& options,
                                    const SignatureSet& set, ScanProgress& progress,
                                    std::vector<SkippedItem>* skipped) {
    std::vector<Detection> out;
    auto skip = [&](SkippedItem item) {
        progress.add_error();
        if (skipped) skipped->push_back(std::move(item));
        return out;
    };
    // The type and size are checked before opening: opening some devices has effects.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return skip(SkippedItem{path, SkipReason::Vanished, {}});
        return skip(SkippedItem{path, SkipReason::CannotRead, os_error(errno).message});
    }
    if (!S_ISREG(st.st_mode)) return skip(SkippedItem{path, SkipReason::NotRegular, {}});
    if (static_cast<uint64_t>(st.st_size) > options.max_file_size)
        return skip(
            SkippedItem{path, SkipReason::TooLarge, size_limit_text(options.max_file_size)});

    if (auto d = name_rule_hit(path, name_for_rules(path), options, set)) out.push_back(*d);

    const auto opened = open_for_scan(path, options.max_file_size);
    if (!opened) return skip(opened.error());
    if (inspect_mapped(path, *opened, options, set, progress, out, skipped)) return out;
    WorkerState& w = worker_state();
    const auto read = read_whole_file(path, *opened, w, options.max_file_size);
    if (!read) {
        w.trim();
        return skip(read.error());
    }
    const uint64_t size = *read;
    progress.add_file(size);
    const std::span<const uint8_t> content(w.buffer.get(), static_cast<size_t>(size));
    inspect_read(path, content, options, set, progress, w.scratch, out, skipped);
    w.trim();
    return out;
}

std::optional<Detection> file_name_hit(const fs::path& path, const ScanOptions& options,
                                       const SignatureSet& set) {
    return name_rule_hit(path, name_for_rules(path), options, set);
}

std::vector<Detection> inspect_bytes(const fs::path& name, std::span<const uint8_t> content,
                                     const ScanOptions& options, const SignatureSet& set,
                                     ScanProgress& progress, std::vector<SkippedItem>* skipped) {
    std::vector<Detection> out;
    if (content.size() > options.max_file_size) {
        progress.add_error();
        if (skipped)
            skipped->push_back(
                SkippedItem{name, SkipReason::TooLarge, size_limit_text(options.max_file_size)});
        return out;
    }
    WorkerState& w = worker_state();
    progress.add_file(content.size());
    inspect_read(name, content, options, set, progress, w.scratch, out, skipped);
    w.trim();
    return out;
}

}  // namespace halvorne
