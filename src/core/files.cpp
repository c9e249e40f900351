// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"

namespace halvorne {

// Opens and reads files with bounds, and lists folders, reporting failures as values. Opening
// yields a descriptor with its status, or an OpenFailure whose zero errnum marks something that is
// not a regular file.
Error OpenFailure::error() const {
    return not_regular() ? Error{"not a regular file", {}} : os_error(errnum);
}

expected<OpenedFile, OpenFailure> open_regular_file(const std::filesystem::path& path,
                                                    bool follow_links) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    OpenedFile f{UniqueFd(open(path.c_str(), flags)), {}};
    if (!f.fd) return unexpected(OpenFailure{errno});
    // The status comes from the open descriptor, not the path, so a file swapped in at that path
    // afterwards cannot change what was checked.
    if (fstat(f.fd.get(), &f.status) != 0) return unexpected(OpenFailure{errno});
    if (!S_ISREG(f.status.st_mode)) return unexpected(OpenFailure{0});
    return f;
}

Result<std::vector<uint8_t>> read_up_to(int fd, uint64_t limit) {
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    while (data.size() < limit) {
        // With a limit of 100000, the first read asks for 65536 bytes and, if that is filled, the
        // next for 34464.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - data.size()));
        const ssize_t n = read(fd, buf, want);
        // A signal interrupted the read before any data came, so it is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(os_error(errno));
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

Result<std::vector<std::string>> list_subfolders(const std::filesystem::path& dir, size_t limit) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    std::vector<std::string> out;
    for (; !ec && it != end && out.size() < limit; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with('.')) continue;
        // A separate code makes an entry whose type cannot be read drop out without failing the
        // whole listing.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) out.push_back(name);
    }
    if (ec) return unexpected(wrap("reading " + display_path(dir), os_error(ec)));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace halvorne
