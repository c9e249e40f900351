// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Who is asking the daemon to scan a path, and whether they could read it themselves: a path
// scan runs with the daemon's rights, so for a client of another user it must not reach (or
// tell of) files that user could not read. Decided from the files' owners and permission bits
// (access control lists are not read: where one grants more than the bits, a scan is refused).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace halvorne::daemon {

struct Peer {
    // The client's user and groups; nullopt: not known (a TCP client), treated as a user
    // who owns nothing and belongs to no group.
    std::optional<uid_t> uid;
    std::vector<gid_t> groups;  // primary first
    // The same user as the daemon's (or root): nothing is checked.
    bool trusted = false;
};

// The peer at the other end of the UNIX socket `fd` (SO_PEERCRED, its user's groups from the
// group database); an unknown peer when the credentials cannot be read.
Peer unix_peer(int fd);

// A client whose user is not known (TCP).
Peer anonymous_peer();

// What `peer` may do to a file of status `st`, from the permission bits that apply to it:
// `want` is 4 (read), 1 (search / execute) or their sum.
bool permits(const Peer& peer, const struct stat& st, unsigned want);

// Whether `peer` could open `path` for reading: every folder above it searchable, and the file
// itself readable (a folder: readable and searchable). Links are followed, each step checked.
bool may_read(const Peer& peer, const std::filesystem::path& path);

// Whether `peer` could list the folder holding `path` (and so learn that it exists).
bool may_list_parent(const Peer& peer, const std::filesystem::path& path);

}  // namespace halvorne::daemon
