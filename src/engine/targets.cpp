// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/targets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/exclusions.hpp"

namespace halvorne {

namespace fs = std::filesystem;

std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    if (p.starts_with('/')) out.push_back("/");
    for (size_t at = 0; at <= p.size();) {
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
    for (auto& p : candidates)
        if (stat(p.c_str(), &st) == 0) out.push_back(std::move(p));
    auto less = [](const fs::path& a, const fs::path& b) {
        return path_components(a.native()) < path_components(b.native());
    };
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
        return text == e || (!e.empty() && e.front() == '/' && text.starts_with(e));
    });
}

std::optional<FolderId> folder_id(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

bool lies_inside(const fs::path& path, std::span<const FolderId> folders) {
    if (folders.empty()) return false;
    std::error_code ec;
    fs::path at = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    while (true) {
        if (const auto id = folder_id(at);
            id && std::find(folders.begin(), folders.end(), *id) != folders.end())
            return true;
        if (!at.has_relative_path()) return false;
        at = at.parent_path();
    }
}

namespace {

class Walker {
  public:
    Walker(const ScanOptions& o, ScanProgress& p, std::vector<fs::path>& out,
           std::vector<uint64_t>* sizes, const SkipSink& sink,
           std::span<const FolderId> never_enter)
        : options_(o),
          progress_(p),
          out_(out),
          sizes_(sizes),
          sink_(sink),
          never_enter_(never_enter) {}

    void walk(const fs::path& dir, uint64_t depth) {
        if (progress_.is_cancelled()) return;
        if (options_.max_depth != 0 && depth > options_.max_depth) return;
        UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (depth == 0 && errno == ENOTDIR) {
                collect_location_file(dir);
            } else {
                // A directory cut from the scan must not pass for a clean one.
                skip(dir, SkipReason::CannotList, os_error(errno).message);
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
            if (std::find(path_.begin(), path_.end(), id) != path_.end()) return;
            path_.push_back(id);
        } else {
            path_.push_back({});
        }
        DIR* d = fdopendir(fd.get());
        if (!d) {
            path_.pop_back();
            skip(dir, SkipReason::CannotList, os_error(errno).message);
            return;
        }
        fd.release();  // the stream owns it now
        // The listing is read whole and the directory closed before descending, so a deep
        // tree holds no descriptor per level (the common limit of 1024 would cut it).
        std::vector<Entry> entries = list(d, dir);
        closedir(d);
        for (Entry& e : entries) {
            if (progress_.is_cancelled()) break;
            if (e.directory) {
                walk(e.path, depth + 1);
            } else {
                add(std::move(e.path), e.size);
            }
        }
        path_.pop_back();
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

    void skip(const fs::path& path, SkipReason reason, std::string detail) {
        progress_.add_error();
        if (sink_) sink_(SkippedItem{path, reason, std::move(detail)});
    }

    void skip_too_large(const fs::path& path) {
        skip(path, SkipReason::TooLarge, size_limit_text(options_.max_file_size));
    }

    // The accepted entries of an open directory, in listing order.
    std::vector<Entry> list(DIR* d, const fs::path& dir) {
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
                        skip(path, SkipReason::Vanished, {});
                    else
                        skip(path, SkipReason::CannotRead, os_error(errno).message);
                    continue;
                }
                if (static_cast<uint64_t>(st.st_size) > options_.max_file_size) {
                    skip_too_large(path);
                    continue;
                }
                entries.push_back({std::move(path), false, static_cast<uint64_t>(st.st_size)});
            }
        }
        return entries;
    }

    // A location that is a regular file: collected like a file found in a directory.
    void collect_location_file(const fs::path& file) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) {
            skip(file, SkipReason::CannotList, os_error(errno).message);
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            skip(file, SkipReason::CannotList, "not a directory or regular file");
            return;
        }
        if (static_cast<uint64_t>(st.st_size) > options_.max_file_size) {
            skip_too_large(file);
            return;
        }
        add(file, static_cast<uint64_t>(st.st_size));
    }

    void add(fs::path file, uint64_t size) {
        out_.push_back(std::move(file));
        if (sizes_) sizes_->push_back(size);
    }

    const ScanOptions& options_;
    ScanProgress& progress_;
    std::vector<fs::path>& out_;
    std::vector<uint64_t>* sizes_;
    const SkipSink& sink_;
    std::span<const FolderId> never_enter_;
    std::vector<FolderId> path_;  // directories on the current walk path
};

}  // namespace

void collect_files(const ScanOptions& options, const fs::path& dir, uint64_t depth,
                   ScanProgress& progress, std::vector<fs::path>& out, const SkipSink& skipped,
                   std::span<const FolderId> never_enter, std::vector<uint64_t>* sizes) {
    Walker(options, progress, out, sizes, skipped, never_enter).walk(dir, depth);
}

}  // namespace halvorne
