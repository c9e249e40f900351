// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "storage/vault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/digest.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = 32;
constexpr uint64_t kKeyReadLimit = 4096;  // a key file is small; a pseudo-file must not be
// read without end
constexpr uint64_t kQuarantineSizeLimit = 536870912;  // the scan's default size limit

int64_t now_seconds() {
    return epoch_seconds(std::chrono::system_clock::now());
}

// The whole of a regular file, not following a link at `path`; FIFOs and devices are refused
// without blocking.
Result<std::vector<uint8_t>> read_file_bytes(const fs::path& path) {
    auto f = open_regular_file(path, false);
    if (!f) return unexpected(f.error().error());
    return read_up_to(f->fd.get(), static_cast<uint64_t>(f->status.st_size));
}

// Writes all of `data` to `fd` and flushes it to the disk; errno on failure, 0 on success.
int write_all_synced(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0 ? 0 : errno;
}

// Creates `path` exclusively with mode 0600 and writes `data`; on failure nothing is left.
// Writes `data` to a new private file at `path`, synced. `taken`, when given, is set when a
// file of that name already exists (and nothing was written).
Status write_new_private_file(const fs::path& path, std::span<const uint8_t> data,
                              bool* taken = nullptr) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (taken) *taken = errno == EEXIST;
        if (errno == EEXIST) return unexpected(Error{"a file of that name already exists", {}});
        return unexpected(os_error(errno));
    }
    const int err = write_all_synced(fd.get(), data);
    if (fd.close() != 0 || err != 0) {
        unlink(path.c_str());
        return unexpected(os_error(err ? err : EIO));
    }
    return {};
}

// Writes a blob under `base`, or `base_2`, `base_3`, ... when that name is taken (copies of
// one file quarantined by one process share a base name); the name used.
Result<std::string> write_new_blob(const fs::path& vault, const std::string& base,
                                   std::span<const uint8_t> data) {
    for (int n = 1;; ++n) {
        std::string name = n == 1 ? base : fmt::format("{}_{}", base, n);
        bool taken = false;
        auto written = write_new_private_file(vault / name, data, &taken);
        if (written) return name;
        if (!taken || n == 10000)
            return unexpected(
                wrap("writing quarantine blob " + display_path(vault / name), written.error()));
    }
}

// The key file's bytes when it holds a usable key, nothing when it is absent or short. A key
// file that is a link, a FIFO or a device is an error: it is never read through, truncated or
// replaced.
Result<std::optional<std::vector<uint8_t>>> read_key(const fs::path& key_path) {
    auto f = open_regular_file(key_path, false);
    if (!f) {
        if (f.error().missing()) return std::optional<std::vector<uint8_t>>();
        return unexpected(wrap("reading vault key " + display_path(key_path), f.error().error()));
    }
    auto bytes = read_up_to(f->fd.get(), kKeyReadLimit);
    if (!bytes)
        return unexpected(wrap("reading vault key " + display_path(key_path), bytes.error()));
    if (bytes->size() < kKeySize) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

// True when `path` lies inside `dir`, links resolved as far as they exist.
bool is_inside(const fs::path& path, const fs::path& dir) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *di) return false;
    }
    return true;
}

bool same_content_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether `path` still names the file open as `opened`, unchanged since it was read.
bool unchanged_since_read(const fs::path& path, int fd, const struct stat& opened) {
    struct stat now {};
    if (fstat(fd, &now) != 0 || !same_content_state(now, opened)) return false;
    struct stat at_path {};
    if (lstat(path.c_str(), &at_path) != 0) return false;
    if (S_ISLNK(at_path.st_mode) && stat(path.c_str(), &at_path) != 0) return false;
    return at_path.st_dev == opened.st_dev && at_path.st_ino == opened.st_ino;
}

Result<QuarantineEntry> find_entry(Store& store, int64_t id) {
    auto entries = store.list_quarantine();
    if (!entries) return unexpected(entries.error());
    for (auto& e : *entries)
        if (e.id == id) return std::move(e);
    return unexpected(Error{fmt::format("no quarantine entry with id {}", id), {}});
}

// A write transaction on the store, rolled back unless committed. Restore, delete and empty
// run inside one from the start: the entry is claimed before any file is touched (two of them
// racing on one entry cannot both succeed), and a store that cannot be written is found out
// before a blob is removed.
class WriteTransaction {
  public:
    explicit WriteTransaction(Store& store) : store_(store) {}
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction() {
        if (open_) store_.rollback();
    }
    Status begin() {
        if (auto r = store_.begin_immediate(); !r) return r;
        open_ = true;
        return {};
    }
    Status commit() {
        open_ = false;
        if (auto r = store_.commit(); !r) {
            store_.rollback();
            return r;
        }
        return {};
    }

  private:
    Store& store_;
    bool open_ = false;
};

// The folder that holds `target`, opened one component at a time from the root (or the working
// directory, for a relative path) without ever following a link, missing folders created on
// their parent's descriptor: a folder on the path that someone replaced by a link since the
// quarantine cannot redirect the restore. Fails with "a folder on the path is a symbolic link"
// or the OS error.
Result<UniqueFd> open_parent_without_links(const fs::path& target) {
    const std::string& text = target.native();
    UniqueFd dir(open(text.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return unexpected(os_error(errno));
    const fs::path parent = target.parent_path();
    for (const fs::path& piece : parent.relative_path()) {
        const std::string& name = piece.native();
        if (name.empty() || name == ".") continue;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(openat(dir.get(), name.c_str(), kFlags));
        int err = next ? 0 : errno;
        if (err == ENOENT) {
            if (mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return unexpected(os_error(errno));
            next.reset(openat(dir.get(), name.c_str(), kFlags));
            err = next ? 0 : errno;
        }
        if (err != 0) {
            struct stat st {};
            if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return unexpected(Error{"a folder on the path is a symbolic link", {}});
            return unexpected(os_error(err));
        }
        dir = std::move(next);
    }
    return dir;
}

// A new file in the folder `dir`, not yet linked under any name (a private name where the file
// system has no unnamed files); `link_as` gives it its name, never over an existing one.
class PendingRestore {
  public:
    // Fails with the OS error.
    static Result<PendingRestore> create(int dir, mode_t mode) {
        PendingRestore p;
        p.dir_ = dir;
        p.fd_.reset(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (!p.fd_) {
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return unexpected(os_error(errno));
            static std::atomic<uint64_t> counter{0};
            p.temporary_ = fmt::format(".halvorne-restore-{}-{}", getpid(), counter++);
            p.fd_.reset(openat(dir, p.temporary_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (!p.fd_) {
                p.temporary_.clear();
                return unexpected(os_error(errno));
            }
        }
        return p;
    }
    PendingRestore(PendingRestore&& o) noexcept
        : dir_(o.dir_), fd_(std::move(o.fd_)), temporary_(std::exchange(o.temporary_, {})) {}
    PendingRestore& operator=(PendingRestore&&) = delete;
    ~PendingRestore() {
        if (!temporary_.empty()) unlinkat(dir_, temporary_.c_str(), 0);
    }
    int fd() const { return fd_.get(); }

    // Links the file as `name` in its folder; the errno of a failure (EEXIST: a file is there).
    int link_as(const std::string& name) {
        int rc;
        if (temporary_.empty()) {
            const std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
            rc = linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            rc = linkat(dir_, temporary_.c_str(), dir_, name.c_str(), 0);
        }
        return rc == 0 ? 0 : errno;
    }

  private:
    PendingRestore() = default;
    int dir_ = -1;
    UniqueFd fd_;
    std::string temporary_;  // empty: an unnamed file
};

}  // namespace

std::vector<uint8_t> vault_transform(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    std::vector<uint8_t> out(data.begin(), data.end());
    if (key.empty()) return out;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] ^= key[i % key.size()];
    return out;
}

std::string vault_name_for(std::string_view sha256, std::string_view virus_name, long pid) {
    std::string name(virus_name);
    for (char& c : name)
        if (c == ' ' || c == '/' || c == ':' || c == '\\') c = '_';
    return fmt::format("{}_{}_{}", sha256.substr(0, 16), name, pid);
}

Result<std::vector<uint8_t>> load_or_create_vault_key(Store& store) {
    const DataDir& dir = store.data_dir();
    auto existing = read_key(dir.vault_key);
    if (!existing) return unexpected(existing.error());
    if (*existing) return std::move(**existing);

    // Creating or replacing the key happens under a lock, and the new key appears at once
    // (a private file renamed into place): two first quarantines at the same time agree on
    // one key, and neither encrypts with a key that is then overwritten.
    const fs::path lock_path = dir.root / ".vault.lock";
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return unexpected(os_error("locking " + display_path(lock_path), errno));
    while (flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return unexpected(os_error("locking " + display_path(lock_path), errno));
    existing = read_key(dir.vault_key);
    if (!existing) return unexpected(existing.error());
    if (*existing) return std::move(**existing);

    std::vector<uint8_t> seed(12);
    const auto secs = static_cast<uint64_t>(now_seconds());
    const auto pid = static_cast<uint32_t>(getpid());
    for (int i = 0; i < 8; ++i)
        seed[i] = static_cast<uint8_t>(secs >> (8 * i));
    for (int i = 0; i < 4; ++i)
        seed[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    const std::string vault_text = display_path(dir.quarantine);
    seed.insert(seed.end(), vault_text.begin(), vault_text.end());
    const Sha256 digest = sha256_of(seed);
    std::vector<uint8_t> key(digest.begin(), digest.end());

    // The key decrypts every blob: it is readable by its owner only. The rename replaces a
    // short key file (or a link planted in its place) without writing through it.
    const fs::path fresh = dir.root / fmt::format(".vault.key.{}.new", getpid());
    unlink(fresh.c_str());  // left by an earlier run of the same process id
    if (auto w = write_new_private_file(fresh, key); !w) return unexpected(w.error());
    if (rename(fresh.c_str(), dir.vault_key.c_str()) != 0) {
        const Error e = os_error(errno);
        unlink(fresh.c_str());
        return unexpected(e);
    }
    return key;
}

Result<QuarantineEntry> quarantine_file(Store& store, const Detection& d) {
    const std::string shown = display_path(d.path);
    const DataDir& dir = store.data_dir();
    // The vault, the key and the record store are never moved into the vault.
    if (is_inside(d.path, dir.root))
        return unexpected(
            Error{"refusing to quarantine a file of the data directory: " + shown, {}});
    auto opened = open_regular_file(d.path, true);
    if (!opened) {
        if (opened.error().missing())
            return unexpected(Error{"file no longer exists: " + shown, {}});
        if (opened.error().not_regular())
            return unexpected(Error{"not a regular file: " + shown, {}});
        return unexpected(opened.error().error());
    }
    const struct stat st = opened->status;
    if (static_cast<uint64_t>(st.st_size) > kQuarantineSizeLimit)
        return unexpected(Error{"file too large to quarantine: " + shown, {}});
    auto original = read_up_to(opened->fd.get(), static_cast<uint64_t>(st.st_size));
    if (!original) return unexpected(original.error());
    const std::string sha = hex_lower(sha256_of(*original));
    // What is quarantined is what was scanned: the path may name other content by now. A
    // detection inside an archive quarantines the archive, checked by the archive's digest.
    const std::string& scanned = d.members.empty() ? d.sha256 : d.container_sha256;
    if (!scanned.empty() && scanned != sha)
        return unexpected(Error{"file changed since it was scanned: " + shown, {}});

    auto key = load_or_create_vault_key(store);
    if (!key) return unexpected(key.error());

    // Blob first, then the row, and only then is the original removed: whatever fails, either
    // the original is still in place or a row names a blob that restores it.
    auto named = write_new_blob(dir.quarantine,
                                vault_name_for(sha, d.virus_name, static_cast<long>(getpid())),
                                vault_transform(*original, *key));
    if (!named) return unexpected(named.error());
    const std::string vault_name = std::move(*named);
    const fs::path blob = dir.quarantine / vault_name;
    // The row names the file absolutely (the working directory joined, no link resolved), so
    // a restore from anywhere puts it back in its place.
    std::error_code ec;
    const fs::path absolute = fs::absolute(d.path, ec);
    QuarantineEntry entry{.id = 0,
                          .original_path = display_path(ec ? d.path : absolute),
                          .virus_name = d.virus_name,
                          .sha256 = sha,
                          .vault_name = vault_name,
                          .quarantined_at = wall_seconds(std::chrono::system_clock::now()),
                          .size = static_cast<uint64_t>(st.st_size),
                          .severity = d.severity};
    auto id = store.insert_quarantine(entry, static_cast<uint32_t>(st.st_mode));
    if (!id) {
        unlink(blob.c_str());
        return unexpected(id.error());
    }
    auto undo = [&](Error e) -> Result<QuarantineEntry> {
        (void)store.delete_quarantine_row(*id);
        unlink(blob.c_str());
        return unexpected(std::move(e));
    };
    // The blob must decode with the key on disk, and hold all of the file as it is now.
    auto on_disk = read_key(dir.vault_key);
    if (!on_disk || !*on_disk || **on_disk != *key)
        return undo(Error{"the vault key changed during the quarantine of " + shown, {}});
    if (!unchanged_since_read(d.path, opened->fd.get(), st))
        return undo(Error{"file changed during quarantine: " + shown, {}});
    if (unlink(d.path.c_str()) != 0) {
        const Error cause = os_error(errno);
        return undo(Error{"removing original file failed: " + cause.message, {}});
    }
    if (auto marked = store.mark_quarantined(shown, d.virus_name); !marked)
        return unexpected(marked.error());
    entry.id = *id;
    return entry;
}

Result<fs::path> restore_entry(Store& store, int64_t id) {
    WriteTransaction transaction(store);
    if (auto r = transaction.begin(); !r) return unexpected(r.error());
    auto entry = find_entry(store, id);
    if (!entry) return unexpected(entry.error());
    const DataDir& dir = store.data_dir();
    const fs::path blob = dir.quarantine / entry->vault_name;
    auto data = read_file_bytes(blob);
    if (!data)
        return unexpected(wrap("reading quarantine blob " + display_path(blob), data.error()));
    // Restoring never makes a key: a new one could not decrypt the blob.
    auto key = read_key(dir.vault_key);
    if (!key) return unexpected(key.error());
    if (!*key) {
        return unexpected(Error{"no usable vault key at " + display_path(dir.vault_key),
                                {"the key file is missing or shorter than 32 bytes, so the "
                                 "quarantined file cannot be decrypted"}});
    }
    const std::vector<uint8_t> bytes = vault_transform(*data, **key);
    // Only the very bytes that were quarantined go back: a blob cut short or changed, or a key
    // that is not the one it was made with, would give another file, and the blob that the
    // right key could still decrypt would then be deleted.
    if (bytes.size() != entry->size || hex_lower(sha256_of(bytes)) != entry->sha256) {
        return unexpected(Error{fmt::format("restoring {}: the quarantined data does not match its "
                                            "record (wrong vault.key or damaged blob)",
                                            entry->original_path),
                                {}});
    }

    const fs::path target(entry->original_path);
    const std::string restoring = "restoring to " + entry->original_path;
    const std::string leaf = target.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..")
        return unexpected(Error{restoring, {"the path does not name a file"}});
    auto parent = open_parent_without_links(target);
    if (!parent) return unexpected(Error{restoring, {parent.error().message}});
    struct stat existing {};
    if (fstatat(parent->get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return unexpected(Error{restoring, {"a file already exists at that path"}});
    // With the recorded mode the file is created private and given that mode once written;
    // without one it gets what an ordinary creation gives (0666 less the umask, applied by the
    // kernel), and the process-wide umask is never touched while other threads run. It is
    // written whole under no name (or a private one) and only then linked at its place, so a
    // restore killed half-way leaves nothing there that passes for the file.
    auto mode = store.read_quarantine_mode(id);
    const bool known_mode = mode && *mode;
    auto pending = PendingRestore::create(parent->get(), known_mode ? 0600 : 0666);
    if (!pending) return unexpected(wrap(restoring, pending.error()));
    if (const int err = write_all_synced(pending->fd(), bytes); err != 0)
        return unexpected(os_error(restoring, err));
    if (known_mode) {
        const mode_t apply = static_cast<mode_t>(**mode) & 0777;  // never set-id or sticky bits
        if (fchmod(pending->fd(), apply) != 0)
            return unexpected(os_error("setting permissions on " + entry->original_path, errno));
    }
    if (const int err = pending->link_as(leaf); err != 0) {
        if (err == EEXIST)
            return unexpected(Error{restoring, {"a file already exists at that path"}});
        return unexpected(os_error(restoring, err));
    }
    if (auto r = store.delete_quarantine_row(id); !r) return unexpected(r.error());
    if (auto r = store.mark_restored(entry->original_path, entry->virus_name); !r)
        return unexpected(r.error());
    if (auto r = transaction.commit(); !r) return unexpected(r.error());
    unlink(blob.c_str());
    return target;
}

namespace {

// Removes an entry's blob; success when it is gone (or was already). The OS error otherwise:
// the row must then stay, or the encrypted copy would be left with nothing naming it.
Status remove_blob(const Store& store, const QuarantineEntry& e) {
    const fs::path blob = store.data_dir().quarantine / e.vault_name;
    if (unlink(blob.c_str()) != 0 && errno != ENOENT)
        return unexpected(os_error("removing quarantine blob " + display_path(blob), errno));
    return {};
}

}  // namespace

Status delete_entry(Store& store, int64_t id) {
    WriteTransaction transaction(store);
    if (auto r = transaction.begin(); !r) return r;
    auto entry = find_entry(store, id);
    if (!entry) return unexpected(entry.error());
    if (auto r = store.delete_quarantine_row(id); !r) return r;
    if (auto r = store.mark_deleted(entry->original_path, entry->virus_name); !r) return r;
    // Only once the blob is gone is the row's removal kept.
    if (auto removed = remove_blob(store, *entry); !removed) return removed;
    return transaction.commit();
}

Result<size_t> empty_quarantine(Store& store) {
    WriteTransaction transaction(store);
    if (auto r = transaction.begin(); !r) return unexpected(r.error());
    auto entries = store.list_quarantine();
    if (!entries) return unexpected(entries.error());
    size_t emptied = 0;
    std::vector<std::string> kept;
    for (const auto& e : *entries) {
        if (auto removed = remove_blob(store, e); !removed) {
            kept.push_back(
                fmt::format("entry {} ({}): {}", e.id, e.original_path,
                            removed.error().causes.empty()
                                ? removed.error().message
                                : removed.error().message + ": " + removed.error().causes.back()));
            continue;
        }
        if (auto r = store.delete_quarantine_row(e.id); !r) return unexpected(r.error());
        ++emptied;
    }
    if (auto r = transaction.commit(); !r) return unexpected(r.error());
    if (!kept.empty())
        return unexpected(
            Error{fmt::format("emptied {} of {} quarantine entries; these could not be removed",
                              emptied, entries->size()),
                  std::move(kept)});
    return emptied;
}

}  // namespace halvorne
