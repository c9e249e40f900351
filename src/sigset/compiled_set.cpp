// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "sigset/compiled_set.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"
#include "engine/matchers.hpp"
#include "sigset/compiled_file.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "halvorne::db";

}  // namespace

Result<std::string> compiled_key(const std::vector<fs::path>& paths) {
    std::string key = compiled_format_stamp();
    for (const fs::path& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return unexpected(os_error("reading " + display_path(p), errno));
        // The file itself (its identity and times) and its name, not the path it was reached
        // by: the same databases through a relative and an absolute data directory, or a
        // link, are the same databases.
        const std::string name = p.filename().native();
        key += fmt::format("{} {} {}.{:09} {}.{:09} {} {} ", name.size(), st.st_size,
                           st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                           st.st_ctim.tv_nsec, st.st_ino, st.st_dev);
        key += name;
        key += '\n';
    }
    return key;
}

expected<SignatureSet, CompiledFailure> open_compiled_set(const fs::path& file,
                                                          std::string_view key) {
    auto checked = open_checked(file, key);
    if (!checked) return unexpected(checked.error());
    SignatureSet set;
    if (auto read = read_whole(*checked, set); !read) return unexpected(read.error());
    set.backing = std::move(checked->mapping);
    return set;
}

namespace {

void warn_unsaved(const Error& e) {
    log::warn(kTarget, "could not save compiled signatures: {}",
              e.causes.empty() ? e.message : e.message + ": " + e.causes.back());
}

// Why a compiled file is not used, logged: a damaged one is worth a warning.
void log_miss(const fs::path& file, const CompiledFailure& f) {
    if (f.miss == CompiledMiss::Damaged) {
        log::warn(kTarget, "compiled signatures {} are damaged ({}); compiling them again",
                  display_path(file), f.error.message);
    } else {
        log::debug(kTarget, "compiled signatures {} not used: {}", display_path(file),
                   f.error.message);
    }
}

// True when `path` still has the stamp `key` was made of.
bool unchanged(const std::vector<fs::path>& paths, const std::string& key) {
    const auto after = compiled_key(paths);
    return after && *after == key;
}

// About how many bytes of memory the tables hold.
size_t table_bytes(const SignatureTables& t) {
    size_t n = t.names.bytes();
    for (const DigestTables* d : {&t.whole_file, &t.sections, &t.allowed_files})
        n += d->bytes();
    const PatternStore& p = t.patterns;
    n += p.rules.size() * sizeof(PatternRule) + p.text_pool.size() + p.byte_pool.size() +
         p.mask_pool.size() * sizeof(uint64_t);
    n += t.logical.rules.size() * sizeof(LogicalRule) + t.logical.pool.size() +
         t.logical.lengths.size() * sizeof(uint32_t);
    return n;
}

// A part compiled from its database, being saved to its part file.
struct CompiledPart {
    std::shared_ptr<SignatureTables> tables;
    std::jthread saving;  // while the part is written in the background
    std::unique_ptr<PendingFile> pending;
    Status saved;
    bool finished = false;  // by finish_part
};

// Writes `part` to its part file `file` under `key` (finish_part commits it); the tables are
// only read. Sets `part.saved`.
void save_part(CompiledPart& part, const fs::path& file, const std::string& key) {
    auto pending = PendingFile::create(file);
    if (!pending) {
        part.saved = unexpected(pending.error());
        return;
    }
    part.pending = std::move(*pending);
    part.pending->write_part(key, *part.tables);
    part.saved = part.pending->flush_and_map();
}

// Ends the saving of `part`: waits for it, reads the tables back from the mapped file so that
// they leave this process's memory (but for the scrambled pools), and commits the file unless
// `path` changed since `key` was taken. Where the file cannot be written the tables stay in
// memory as loaded, with a warning.
void finish_part(CompiledPart& part, const fs::path& path, const std::string& key) {
    if (part.saving.joinable()) part.saving.join();
    if (part.saved) part.saved = part.pending->map_back_part(*part.tables);
    if (part.saved) {
        malloc_trim(0);  // give the loaded tables' memory back to the system
        if (!unchanged({path}, key)) {
            log::warn(kTarget, "{} changed while loading; its compiled signatures not saved",
                      display_path(path));
        } else {
            part.saved = part.pending->commit();
        }
    }
    if (!part.saved) warn_unsaved(part.saved.error());
    part.pending.reset();
    part.finished = true;
}

// The tables of the database at `path`, loaded, and their part file `file` being written under
// `key`: in the background when `background`, else before this returns (see finish_part).
Result<std::unique_ptr<CompiledPart>> compile_part(const fs::path& path, const fs::path& file,
                                                   const std::string& key, bool background) {
    auto loaded = load_databases({path});
    if (!loaded) return unexpected(loaded.error());
    auto part = std::make_unique<CompiledPart>();
    part->tables = std::make_shared<SignatureTables>(std::move(*loaded));
    // A large part is written before anything else is built, so that its tables leave memory
    // first; a small one (the daily file) is written while the set is composed.
    constexpr size_t kBackgroundBytes = size_t{160} << 20;
    if (background && table_bytes(*part->tables) < kBackgroundBytes) {
        part->saving = std::jthread([p = part.get(), file, key] { save_part(*p, file, key); });
    } else {
        save_part(*part, file, key);
        finish_part(*part, path, key);
    }
    return part;
}

// The part files of a set file "DIR/NAME.EXT": "DIR/NAME.DATABASE.EXT", one per database.
fs::path part_file(const fs::path& set_file, const fs::path& database) {
    fs::path name = set_file.stem();
    name += ".";
    name += database.filename();
    name += set_file.extension();
    return set_file.parent_path() / name;
}

// Removes the part files of `set_file` that belong to none of `paths` (databases removed).
void remove_other_parts(const fs::path& set_file, const std::vector<fs::path>& paths) {
    const std::string prefix = set_file.stem().native() + ".";
    const std::string suffix = set_file.extension().native();
    std::vector<std::string> current;
    for (const fs::path& p : paths)
        current.push_back(part_file(set_file, p).filename().native());
    std::error_code ec;
    const fs::path dir = set_file.has_parent_path() ? set_file.parent_path() : fs::path(".");
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix) || std::ranges::find(current, name) != current.end())
            continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

// Opens the part file of each of `paths` when current, each on a thread of its own (most of
// the time is its checksum); nullptr in place of a part that is not, with the reason logged.
// With `pools` the parts are for the set's own file, which joins their scrambled pools: they
// are read without them (where each lies is appended to `pools`, in order), and the first
// part that is not current ends the list, unlogged (the rebuild that follows opens and logs
// them again).
std::vector<std::shared_ptr<SignatureTables>> open_parts(
    const std::vector<fs::path>& paths, const fs::path& file,
    std::vector<ScrambledBytes>* pools = nullptr) {
    const bool beside_own = pools != nullptr;
    std::vector<std::shared_ptr<SignatureTables>> parts(paths.size());
    std::vector<std::vector<ScrambledBytes>> pools_of(paths.size());
    std::vector<std::optional<CompiledFailure>> misses(paths.size());
    for_each_index(paths.size(), static_cast<unsigned>(paths.size()), [&](size_t i) {
        auto pkey = compiled_key({paths[i]});
        auto checked = pkey ? open_checked(part_file(file, paths[i]), *pkey)
                            : unexpected(CompiledFailure{CompiledMiss::Stale, pkey.error()});
        auto tables = std::make_shared<SignatureTables>();
        auto read = checked ? read_part(*checked, *tables, beside_own ? &pools_of[i] : nullptr)
                            : expected<void, CompiledFailure>(unexpected(checked.error()));
        if (!read) {
            misses[i] = std::move(read.error());
            return;
        }
        tables->backing = std::move(checked->mapping);
        parts[i] = std::move(tables);
    });
    for (size_t i = 0; i < paths.size(); ++i) {
        if (misses[i]) {
            if (beside_own) {
                parts.resize(i + 1);
                parts[i] = nullptr;
                break;
            }
            log_miss(part_file(file, paths[i]), *misses[i]);
        } else if (beside_own) {
            pools->insert(pools->end(), pools_of[i].begin(), pools_of[i].end());
        }
    }
    return parts;
}

std::vector<std::shared_ptr<const SignatureTables>> as_const(
    std::vector<std::shared_ptr<SignatureTables>> parts) {
    return {std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())};
}

// The set of the databases `paths` through the set file `file` (keyed `key`) and one part file
// per database: opened when all are current; else each part is opened when current or
// compiled, the set's own rules composed from the parts, its matchers built, and the set file
// written.
Result<SignatureSet> load_parts(const std::vector<fs::path>& paths, const fs::path& file,
                                const std::string& key, const std::function<void()>& compiling);

}  // namespace

expected<SignatureSet, CompiledFailure> open_compiled_form(const std::vector<fs::path>& paths,
                                                           const fs::path& file) {
    auto key = compiled_key(paths);
    if (!key) return unexpected(CompiledFailure{CompiledMiss::Stale, key.error()});
    // The set's own file by its head first (a changed database ends it there), then the whole
    // of it checked while the parts are.
    if (auto head = open_checked(file, *key, true); !head) return unexpected(head.error());
    expected<CheckedFile, CompiledFailure> checked =
        unexpected(compiled_failure(CompiledMiss::Missing, ""));
    std::vector<ScrambledBytes> pools;  // each part's byte pool, then its subsignature pool
    std::vector<std::shared_ptr<SignatureTables>> parts;
    {
        std::jthread own([&] { checked = open_checked(file, *key); });
        parts = open_parts(paths, file, &pools);
    }
    if (!checked) return unexpected(checked.error());
    if (parts.size() < paths.size() || pools.size() != 2 * parts.size() ||
        std::ranges::any_of(parts, [](const auto& p) { return p == nullptr; }))
        return unexpected(
            compiled_failure(CompiledMiss::Stale, "a database's part is not current"));
    SignatureSet set;
    if (auto read = read_own(*checked, set); !read) return unexpected(read.error());
    // The parts' pools, joined in their order (as the set's rules were composed over them),
    // each unscrambled straight into its place.
    for (auto [k, pool] :
         {std::pair{size_t{0}, &set.patterns.byte_pool}, std::pair{size_t{1}, &set.logical.pool}}) {
        size_t total = 0;
        for (size_t p = k; p < pools.size(); p += 2)
            total += pools[p].size;
        pool->resize(total);
        size_t at = 0;
        for (size_t p = k; p < pools.size(); p += 2) {
            if (!unscramble(pool->data() + at, pools[p]))
                return unexpected(
                    compiled_failure(CompiledMiss::Damaged, "a part's packed pool is damaged"));
            at += pools[p].size;
        }
    }
    set.backing = std::move(checked->mapping);
    attach_parts(set, as_const(std::move(parts)));
    // Joining the parts' rules read their pages: they are the files', read again when a scan
    // needs one.
    for (const auto& p : set.parts)
        if (p.tables->backing) p.tables->backing->drop_pages();
    return set;
}

namespace {

Result<SignatureSet> load_parts(const std::vector<fs::path>& paths, const fs::path& file,
                                const std::string& key, const std::function<void()>& compiling) {
    if (auto opened = open_compiled_form(paths, file))
        return std::move(*opened);
    else
        log_miss(file, opened.error());

    // The parts whose heads say they are current are checked in full and opened on a helper
    // thread while the others are compiled here; one that then fails its check is compiled
    // after them.
    std::vector<std::string> keys(paths.size());
    std::vector<fs::path> current;
    std::vector<size_t> current_at;
    for (size_t i = 0; i < paths.size(); ++i) {
        auto pkey = compiled_key({paths[i]});
        if (!pkey) return unexpected(wrap("loading " + display_path(paths[i]), pkey.error()));
        keys[i] = std::move(*pkey);
        if (open_checked(part_file(file, paths[i]), keys[i], true)) {
            current.push_back(paths[i]);
            current_at.push_back(i);
        }
    }
    std::vector<std::shared_ptr<SignatureTables>> parts(paths.size());
    std::vector<std::unique_ptr<CompiledPart>> compiled;  // saved, or being saved
    std::vector<size_t> compiled_at;
    auto finish_all = [&] {
        for (size_t c = 0; c < compiled.size(); ++c)
            if (!compiled[c]->finished)
                finish_part(*compiled[c], paths[compiled_at[c]], keys[compiled_at[c]]);
    };
    auto compile = [&](size_t i, bool background) -> Status {
        if (compiled.empty() && compiling) compiling();
        finish_all();  // one part at a time in memory beside the one being loaded
        auto part = compile_part(paths[i], part_file(file, paths[i]), keys[i], background);
        if (!part) return unexpected(part.error());
        parts[i] = (*part)->tables;
        compiled.push_back(std::move(*part));
        compiled_at.push_back(i);
        return {};
    };
    {
        std::vector<std::shared_ptr<SignatureTables>> opened;
        std::jthread opener([&] { opened = open_parts(current, file); });
        for (size_t i = 0; i < paths.size(); ++i) {
            if (std::ranges::find(current_at, i) != current_at.end()) continue;
            if (auto done = compile(i, true); !done) return unexpected(done.error());
        }
        opener.join();
        for (size_t k = 0; k < opened.size(); ++k)
            parts[current_at[k]] = std::move(opened[k]);
    }
    for (size_t i = 0; i < paths.size(); ++i)
        if (!parts[i])
            if (auto done = compile(i, false); !done) return unexpected(done.error());

    const auto composing = std::chrono::steady_clock::now();
    SignatureSet set;
    static_cast<SignatureTables&>(set) = compose_tables(as_const(parts));
    // The joined pools are the set's now: the parts keep none (a part still being written
    // gives its up once written).
    auto drop_pools = [&](bool even_unwritten) {
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto c = std::ranges::find(compiled_at, i);
            if (!even_unwritten && c != compiled_at.end() &&
                !compiled[static_cast<size_t>(c - compiled_at.begin())]->finished)
                continue;
            parts[i]->patterns.byte_pool = {};
            parts[i]->logical.pool = {};
        }
    };
    drop_pools(false);
    auto pending = PendingFile::create(file);
    Status saved = pending ? Status{} : Status(unexpected(pending.error()));
    if (saved) {
        (*pending)->write_own(key, set);
        saved = (*pending)->map_back_own(set);
    }
    const auto matching = std::chrono::steady_clock::now();
    compile_matchers(set);
    const auto built = std::chrono::steady_clock::now();
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    log::debug(kTarget, "composed {} parts in {:.3}s, built the matchers in {:.3}s",
               set.parts.size(), secs(matching - composing), secs(built - matching));
    // The parts written meanwhile are read back from their files; the set then refers to
    // their texts where they now lie.
    finish_all();
    drop_pools(true);
    attach_parts(set, as_const(std::move(parts)));
    if (saved) {
        // The build read the digest sizes and the rules: those pages are the files', read back
        // when a lookup needs one.
        (*pending)->drop_mapped_pages();
        for (const auto& p : set.parts)
            if (p.tables->backing) p.tables->backing->drop_pages();
        (*pending)->append_matchers(set);
        if (!unchanged(paths, key)) {
            log::warn(kTarget, "databases changed while loading; compiled signatures not saved");
        } else {
            saved = (*pending)->commit();
            if (saved) remove_other_parts(file, paths);
        }
    }
    if (!saved) warn_unsaved(saved.error());
    return set;
}

}  // namespace

Status save_compiled_set(const SignatureSet& set, std::string_view key, const fs::path& file) {
    auto pending = PendingFile::create(file);
    if (!pending) return unexpected(pending.error());
    (*pending)->write_whole(key, set);
    return (*pending)->commit();
}

Result<SignatureSet> load_with_compiled_form(const std::vector<fs::path>& paths,
                                             const fs::path& file,
                                             const std::function<void()>& compiling) {
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    auto key = compiled_key(paths);
    auto set = key ? load_parts(paths, file, *key, compiling) : [&]() -> Result<SignatureSet> {
        if (compiling) compiling();
        auto tables = load_databases(paths);
        if (!tables) return unexpected(tables.error());
        return compile_signature_set(std::move(*tables));
    }();
    if (set) {
        set->load_seconds = seconds();
        log::debug(kTarget, "signatures ready in {:.3}s", set->load_seconds);
    }
    return set;
}

}  // namespace halvorne
