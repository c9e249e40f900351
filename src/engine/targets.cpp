// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/targets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/exclusions.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// Splits a path so that different spellings compare equal: "/a//b/" gives "/", "a", "b", since
// empty pieces are dropped. A "." is dropped too, except at the very start of a relative path. The
// views point into `p`, which must outlive the result.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    if (p.starts_with('/')) out.push_back("/");
    for (size_t at = 0; at <= p.size();) {
        // find() gives npos after the last slash; min() turns that into the end of the text, so
        // the last piece is taken and the next `at` ends the loop.
        const size_t slash = std::min(p.find('/', at), p.size());
        const std::string_view piece = p.substr(at, slash - at);
        if (!piece.empty() && !(piece == "." && at > 0)) out.push_back(piece);
        at = slash + 1;
    }
    return out;
}

std::string targets_text(const std::vector<fs::path>& locations) {
    std::string out;
    for (size_t i = 0; i < locations.size(); ++i) {
        if (i) out += ", ";
        out += display_path(locations[i]);
    }
    return out;
}

Status check_location(const fs::path& location) {
    struct stat st {};
    if (stat(location.c_str(), &st) != 0) return unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) {
        // Listing a folder needs read permission and reaching its entries needs search permission,
        // so both are asked for. For a regular file, readability is not tested here.
        if (access(location.c_str(), R_OK | X_OK) != 0) return unexpected(os_error(errno));
    } else if (!S_ISREG(st.st_mode)) {
        return unexpected(Error{"not a directory or regular file", {}});
    }
    return {};
}

std::vector<fs::path> resolve_targets(const ScanTarget& target) {
    switch (target.kind) {
        case ScanKind::Quick:
            return quick_scan_locations();
        case ScanKind::Full:
        case ScanKind::Custom:
            return target.paths;
        case ScanKind::SingleFile:
            // More paths than one are ignored, and none gives an empty list, because front() needs
            // an element.
            return target.paths.empty() ? std::vector<fs::path>{}
                                        : std::vector<fs::path>{target.paths.front()};
    }
    return {};
}

std::vector<fs::path> quick_scan_locations(const Environment& env) {
    std::vector<fs::path> candidates;
    if (const auto home = home_directory(env)) {
        const fs::path h(*home);
        for (const char* name : {"Downloads", "Desktop", "Documents", "Public"})
            candidates.push_back(h / name);
        candidates.push_back(fs::path(env.variable("TMPDIR").value_or("/tmp")));
    }
    candidates.emplace_back("/tmp");
    candidates.emplace_back("/var/tmp");
    std::vector<fs::path> out;
    struct stat st {};
    // Candidates that do not exist are dropped here, so a missing Desktop folder causes no warning
    // later in the scan.
    for (auto& p : candidates)
        if (stat(p.c_str(), &st) == 0) out.push_back(std::move(p));
    auto less = [](const fs::path& a, const fs::path& b) {
        return path_components(a.native()) < path_components(b.native());
    };
    // Sorting by components puts equal paths side by side, as unique() needs. Being stable, it
    // keeps the earlier candidate's spelling: with TMPDIR set to "/tmp/", that form stays and the
    // later "/tmp" goes. Two names joined by a link are still different here.
    std::stable_sort(out.begin(), out.end(), less);
    out.erase(std::unique(out.begin(), out.end(),
                          [](const fs::path& a, const fs::path& b) {
                              return path_components(a.native()) == path_components(b.native());
                          }),
              out.end());
    return out;
}

std::vector<fs::path> quick_scan_locations() {
    return quick_scan_locations(process_environment());
}

bool is_excluded(std::string_view text, const std::vector<std::string>& excluded) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) {
        // The emptiness test has to come before front(), which is undefined on an empty string.
        return text == e || (!e.empty() && e.front() == '/' && text.starts_with(e));
    });
}

// stat() follows links, so a link to a folder yields the same id as the folder itself.
std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// Climbs from the path to the root and compares the id of each level. For "/data/x/y" it tries
// that path, then "/data/x", "/data" and "/". A level that does not exist has no id and is passed
// over; a path that cannot be resolved counts as outside.
bool lies_inside(const fs::path& path, std::span<const FolderId> folders) {
    if (folders.empty()) return false;
    std::error_code ec;
    // Links are resolved first so that parent_path() climbs the real tree and not the folders the
    // link was named through.
    fs::path at = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    while (true) {
        if (const auto id = folder_id(at);
            id && std::find(folders.begin(), folders.end(), *id) != folders.end())
            return true;
        // The root has no relative part and is its own parent, so without this test the loop would
        // not end.
        if (!at.has_relative_path()) return false;
        at = at.parent_path();
    }
}

namespace {

// Moves the items of `from` to the end of `to` (the whole vector where `to` is empty).
template <class T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
    if (to.empty()) {
        to = std::move(from);
    } else {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    }
}

class Walker {
  public:
    // What a walk found, in walk order.
    struct Found {
        std::vector<fs::path> files;
        std::vector<uint64_t> sizes;
        std::vector<SkippedItem> skipped;

        void append(Found&& more) {
            append_moved(files, more.files);
            append_moved(sizes, more.sizes);
            append_moved(skipped, more.skipped);
        }
    };

    Walker(const ScanOptions& o, ScanProgress& p, std::span<const FolderId> never_enter,
           bool parallel)
        : options_(o), progress_(p), never_enter_(never_enter), parallel_(parallel) {}

    // Walks `dir` into `out`; `path` holds the directories above it on the walk path.
    void walk(const fs::path& dir, uint64_t depth, std::vector<FolderId>& path, Found& out) {
        if (progress_.is_cancelled()) return;
        if (options_.max_depth != 0 && depth > options_.max_depth) return;
        UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (depth == 0 && errno == ENOTDIR) {
                collect_location_file(dir, out);
            } else {
                // A directory cut from the scan must not pass for a clean one.
                skip(out, dir, SkipReason::CannotList, os_error(errno).message);
            }
            return;
        }
        struct stat self {};
        if (fstat(fd.get(), &self) == 0) {
            const FolderId id{self.st_dev, self.st_ino};
            // The program's own data: its signature tables are full of the bytes the rules
            // look for.
            if (std::find(never_enter_.begin(), never_enter_.end(), id) != never_enter_.end())
                return;
            // Already being walked further up: a cycle through a link.
            if (std::find(path.begin(), path.end(), id) != path.end()) return;
            path.push_back(id);
        } else {
            path.push_back({});
        }
        DIR* d = fdopendir(fd.get());
        if (!d) {
            path.pop_back();
            skip(out, dir, SkipReason::CannotList, os_error(errno).message);
            return;
        }
        fd.release();  // the stream owns it now
        // The listing is read whole and the directory closed before descending, so a deep
        // tree holds no descriptor per level (the common limit of 1024 would cut it).
        std::vector<Entry> entries = list(d, dir, out);
        closedir(d);
        const auto subdirectories = static_cast<size_t>(std::count_if(
            entries.begin(), entries.end(), [](const Entry& e) { return e.directory; }));
        if (parallel_ && subdirectories >= 2) {
            // Subdirectories side by side on the pool's free workers, their findings then put
            // in walk order.
            std::vector<const Entry*> subs;
            for (const Entry& e : entries)
                if (e.directory) subs.push_back(&e);
            std::vector<Found> found(subs.size());
            tbb::parallel_for(size_t{0}, subs.size(), [&](size_t k) {
                std::vector<FolderId> own_path = path;
                walk(subs[k]->path, depth + 1, own_path, found[k]);
            });
            size_t k = 0;
            for (Entry& e : entries) {
                if (e.directory) {
                    out.append(std::move(found[k++]));
                } else {
                    add(out, std::move(e.path), e.size);
                }
            }
        } else {
            for (Entry& e : entries) {
                if (progress_.is_cancelled()) break;
                if (e.directory) {
                    walk(e.path, depth + 1, path, out);
                } else {
                    add(out, std::move(e.path), e.size);
                }
            }
        }
        path.pop_back();
    }

  private:
    enum class Kind { Skip, Directory, File };

    struct Entry {
        fs::path path;
        bool directory;
        uint64_t size = 0;  // of a file
    };

    static Kind kind_of_mode(mode_t m) {
        if (S_ISDIR(m)) return Kind::Directory;
        if (S_ISREG(m)) return Kind::File;
        return Kind::Skip;
    }

    void skip(Found& out, const fs::path& path, SkipReason reason, std::string detail) {
        progress_.add_error();
        out.skipped.push_back(SkippedItem{path, reason, std::move(detail)});
    }

    void skip_too_large(Found& out, const fs::path& path) {
        skip(out, path, SkipReason::TooLarge, size_limit_text(options_.max_file_size));
    }

    // The accepted entries of an open directory, in listing order.
    std::vector<Entry> list(DIR* d, const fs::path& dir, Found& out) {
        std::vector<Entry> entries;
        const int dfd = dirfd(d);
        std::string base = dir.native();
        if (!base.empty() && base.back() != '/') base.push_back('/');
        while (true) {
            errno = 0;
            const dirent* e = readdir(d);
            if (!e) break;  // the end, or an entry that cannot be read: nothing more to list
            if (progress_.is_cancelled()) break;
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat st {};
            bool have_stat = false;
            Kind kind = Kind::Skip;
            switch (e->d_type) {
                case DT_DIR:
                    kind = Kind::Directory;
                    break;
                case DT_REG:
                    kind = Kind::File;
                    break;
                case DT_LNK:
                    if (!options_.follow_symlinks || fstatat(dfd, name, &st, 0) != 0) continue;
                    have_stat = true;
                    kind = kind_of_mode(st.st_mode);
                    break;
                case DT_UNKNOWN:
                    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    if (S_ISLNK(st.st_mode)) {
                        if (!options_.follow_symlinks || fstatat(dfd, name, &st, 0) != 0) continue;
                    }
                    have_stat = true;
                    kind = kind_of_mode(st.st_mode);
                    break;
                default:
                    continue;  // pipes, devices, sockets
            }
            fs::path path(base + name);
            const PathFilter* user = options_.user_exclusions.get();
            if (kind == Kind::Directory) {
                const std::string& text = path.native();
                if (is_valid_utf8(text) && is_excluded(text, options_.excluded_paths)) continue;
                if (user && user->excludes_folder(text)) continue;
                entries.push_back({std::move(path), true});
            } else if (kind == Kind::File) {
                if (user && user->excludes_file(path.native())) continue;
                // The size of the entry itself: a followed link was already resolved above.
                if (!have_stat && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT)
                        skip(out, path, SkipReason::Vanished, {});
                    else
                        skip(out, path, SkipReason::CannotRead, os_error(errno).message);
                    continue;
                }
                if (static_cast<uint64_t>(st.st_size) > options_.max_file_size) {
                    skip_too_large(out, path);
                    continue;
                }
                entries.push_back({std::move(path), false, static_cast<uint64_t>(st.st_size)});
            }
        }
        return entries;
    }

    // A location that is a regular file: collected like a file found in a directory.
    void collect_location_file(const fs::path& file, Found& out) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) {
            skip(out, file, SkipReason::CannotList, os_error(errno).message);
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            skip(out, file, SkipReason::CannotList, "not a directory or regular file");
            return;
        }
        if (static_cast<uint64_t>(st.st_size) > options_.max_file_size) {
            skip_too_large(out, file);
            return;
        }
        add(out, file, static_cast<uint64_t>(st.st_size));
    }

    static void add(Found& out, fs::path file, uint64_t size) {
        out.files.push_back(std::move(file));
        out.sizes.push_back(size);
    }

    const ScanOptions& options_;
    ScanProgress& progress_;
    std::span<const FolderId> never_enter_;
    bool parallel_;
};

}  // namespace

void collect_files(const ScanOptions& options, const fs::path& dir, uint64_t depth,
                   ScanProgress& progress, std::vector<fs::path>& out, const SkipSink& skipped,
                   std::span<const FolderId> never_enter, std::vector<uint64_t>* sizes,
                   bool parallel) {
    Walker::Found found;
    std::vector<FolderId> path;
    Walker(options, progress, never_enter, parallel).walk(dir, depth, path, found);
    if (skipped)
        for (SkippedItem& item : found.skipped)
            skipped(std::move(item));
    if (sizes) append_moved(*sizes, found.sizes);
    append_moved(out, found.files);
}

}  // namespace halvorne
