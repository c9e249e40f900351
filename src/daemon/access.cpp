// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "daemon/access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace halvorne::daemon {

namespace fs = std::filesystem;

Peer unix_peer(int fd) {
    Peer peer;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return peer;
    peer.uid = cred.uid;
    peer.trusted = cred.uid == 0 || cred.uid == geteuid();
    peer.groups.push_back(cred.gid);
    // The user's supplementary groups, as a login of theirs would have them.
    std::string buffer(16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(cred.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, cred.gid, groups.data(), &count) < 0 && count > 64) {
            groups.resize(static_cast<size_t>(count));
            getgrouplist(pw.pw_name, cred.gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(std::max(count, 0)));
        for (gid_t g : groups)
            if (std::find(peer.groups.begin(), peer.groups.end(), g) == peer.groups.end())
                peer.groups.push_back(g);
    }
    return peer;
}

Peer anonymous_peer() {
    return Peer{};
}

bool permits(const Peer& peer, const struct stat& st, unsigned want) {
    if (peer.trusted) return true;
    unsigned bits = st.st_mode & 07;  // others
    if (peer.uid && *peer.uid == st.st_uid) {
        bits = (st.st_mode >> 6) & 07;
    } else if (std::find(peer.groups.begin(), peer.groups.end(), st.st_gid) != peer.groups.end()) {
        bits = (st.st_mode >> 3) & 07;
    }
    return (bits & want) == want;
}

namespace {

// Every folder from the root down to (not including) `path` searchable by `peer`.
bool ancestors_searchable(const Peer& peer, const fs::path& path) {
    fs::path at = path.root_path();
    const fs::path relative = path.relative_path();
    auto it = relative.begin();
    if (it == relative.end()) return true;
    auto last = std::prev(relative.end());
    for (; it != last; ++it) {
        struct stat st {};
        if (stat(at.c_str(), &st) != 0 || !permits(peer, st, 1)) return false;
        at /= *it;
    }
    struct stat st {};
    return stat(at.c_str(), &st) == 0 && permits(peer, st, 1);
}

// `path` absolute, without "." and "..", links resolved: the file the peer would reach.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

bool may_read(const Peer& peer, const fs::path& path) {
    if (peer.trusted) return true;
    // The path as given must be walkable by the peer, and so must the file it leads to.
    const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    if (!ancestors_searchable(peer, absolute.lexically_normal())) return false;
    const auto real = resolved(absolute);
    if (!real || !ancestors_searchable(peer, *real)) return false;
    struct stat st {};
    if (stat(real->c_str(), &st) != 0) return false;
    return permits(peer, st, S_ISDIR(st.st_mode) ? 5 : 4);
}

bool may_list_parent(const Peer& peer, const fs::path& path) {
    if (peer.trusted) return true;
    const fs::path parent = path.parent_path();
    return !parent.empty() && may_read(peer, parent);
}

}  // namespace halvorne::daemon
