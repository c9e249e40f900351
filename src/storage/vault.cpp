#include "storage/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/digest.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeySize = 32;

int64_t now_seconds() {
    return epoch_seconds(std::chrono::system_clock::now());
}

Result<std::vector<uint8_t>> read_file_bytes(const fs::path& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(os_error(errno));
    std::vector<uint8_t> data;
    struct stat st {};
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[1 << 16];
    while (true) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(os_error(errno));
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    return data;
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
Status write_new_private_file(const fs::path& path, std::span<const uint8_t> data) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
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

// The key file's bytes when it holds a usable key, nothing when it is absent or short.
Result<std::optional<std::vector<uint8_t>>> read_key(const fs::path& key_path) {
    struct stat st {};
    if (stat(key_path.c_str(), &st) != 0) return std::optional<std::vector<uint8_t>>();
    auto bytes = read_file_bytes(key_path);
    if (!bytes) return unexpected(bytes.error());
    if (bytes->size() < kKeySize) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(std::move(*bytes));
}

Result<QuarantineEntry> find_entry(Store& store, int64_t id) {
    auto entries = store.list_quarantine();
    if (!entries) return unexpected(entries.error());
    for (auto& e : *entries)
        if (e.id == id) return std::move(e);
    return unexpected(Error{fmt::format("no quarantine entry with id {}", id), {}});
}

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

    // The key decrypts every blob: it is readable by its owner only.
    UniqueFd fd(open(dir.vault_key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return unexpected(os_error(errno));
    int err = fchmod(fd.get(), 0600) == 0 ? 0 : errno;
    if (err == 0) err = write_all_synced(fd.get(), key);
    if (fd.close() != 0 && err == 0) err = errno;
    if (err != 0) return unexpected(os_error(err));
    return key;
}

Result<QuarantineEntry> quarantine_file(Store& store, const Detection& d) {
    const std::string shown = display_path(d.path);
    struct stat st {};
    if (stat(d.path.c_str(), &st) != 0)
        return unexpected(Error{"file no longer exists: " + shown, {}});
    std::string sha = d.sha256;
    auto original = read_file_bytes(d.path);
    if (!original) return unexpected(original.error());
    if (sha.empty()) sha = hex_lower(sha256_of(*original));

    const std::string vault_name = vault_name_for(sha, d.virus_name, static_cast<long>(getpid()));
    const fs::path blob = store.data_dir().quarantine / vault_name;
    auto key = load_or_create_vault_key(store);
    if (!key) return unexpected(key.error());

    // Blob first, then the row, and only then is the original removed: whatever fails, either
    // the original is still in place or a row names a blob that restores it.
    if (auto written = write_new_private_file(blob, vault_transform(*original, *key)); !written)
        return unexpected(wrap("writing quarantine blob " + display_path(blob), written.error()));
    QuarantineEntry entry{.id = 0,
                          .original_path = shown,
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
    if (unlink(d.path.c_str()) != 0) {
        const Error cause = os_error(errno);
        (void)store.delete_quarantine_row(*id);
        unlink(blob.c_str());
        return unexpected(Error{"removing original file failed: " + cause.message, {}});
    }
    if (auto marked = store.mark_quarantined(shown, d.virus_name); !marked)
        return unexpected(marked.error());
    entry.id = *id;
    return entry;
}

Result<fs::path> restore_entry(Store& store, int64_t id) {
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

    const fs::path target(entry->original_path);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    const std::string restoring = "restoring to " + entry->original_path;
    struct stat existing {};
    if (lstat(target.c_str(), &existing) == 0)
        return unexpected(Error{restoring, {"a file already exists at that path"}});
    UniqueFd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return unexpected(os_error(restoring, errno));
    if (const int err = write_all_synced(fd.get(), bytes); err != 0) {
        fd.reset();
        unlink(target.c_str());
        return unexpected(os_error(restoring, err));
    }
    auto mode = store.read_quarantine_mode(id);
    mode_t apply;
    if (mode && *mode) {
        apply = static_cast<mode_t>(**mode) & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        apply = 0666 & ~mask;  // what an ordinary creation would have given
    }
    if (fchmod(fd.get(), apply) != 0)
        return unexpected(os_error("setting permissions on " + entry->original_path, errno));
    fd.reset();
    unlink(blob.c_str());
    if (auto r = store.delete_quarantine_row(id); !r) return unexpected(r.error());
    if (auto r = store.mark_restored(entry->original_path, entry->virus_name); !r)
        return unexpected(r.error());
    return target;
}

Status delete_entry(Store& store, int64_t id) {
    auto entry = find_entry(store, id);
    if (!entry) return unexpected(entry.error());
    unlink((store.data_dir().quarantine / entry->vault_name).c_str());
    if (auto r = store.delete_quarantine_row(id); !r) return r;
    return store.mark_deleted(entry->original_path, entry->virus_name);
}

Result<size_t> empty_quarantine(Store& store) {
    auto entries = store.list_quarantine();
    if (!entries) return unexpected(entries.error());
    for (const auto& e : *entries)
        unlink((store.data_dir().quarantine / e.vault_name).c_str());
    if (auto r = store.clear_quarantine(); !r) return unexpected(r.error());
    return entries->size();
}

}  // namespace halvorne
