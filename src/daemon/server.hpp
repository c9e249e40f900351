// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The resident scanning daemon: listens on UNIX sockets, TCP addresses (loopback unless told
// otherwise) or the sockets systemd hands it, and answers the line protocol of protocol.hpp
// with the one signature set it keeps loaded (mapped read-only, so that instances share it).
// Every connection runs on a thread of its own, up to a bound; the rest wait to be accepted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/cvd.hpp"
#include "engine/scan_types.hpp"
#include "engine/signature_set.hpp"

namespace halvorne::daemon {

struct ServeSettings {
    std::vector<std::filesystem::path> unix_sockets;
    std::vector<std::string> tcp;  // "HOST:PORT", "[V6]:PORT" or "PORT" (then 127.0.0.1)
    mode_t socket_mode = 0666;     // who may connect to a UNIX socket (path scans are checked)
    uint64_t stream_max = uint64_t{100} << 20;
    unsigned max_connections = 128;
    std::chrono::milliseconds read_timeout{30000};  // a client silent this long is closed
    std::chrono::milliseconds stop_grace{5000};     // for answers under way at SIGTERM
};

// A loaded signature set with what VERSION says of it, and the options scans with it use (the
// user's exclusions and allow-list as they were when it was loaded).
struct LoadedSet {
    SignatureSetHandle set;
    std::string database_version;  // "27480/Mon Jan  4 10:00:00 2027"
    ScanOptions options;
};

struct ServeContext {
    std::filesystem::path data_root;  // never scanned
    // Loads the signatures and options (at start, on RELOAD and on SIGHUP; then on a thread of
    // its own, while the loaded ones go on serving).
    std::function<Result<LoadedSet>()> load;
};

// "VERSION/DATE" of the newest database among `infos` (daily's when there is one), the date
// as the C library writes it, in UTC; "0/unknown" without any.
std::string database_version_text(const std::vector<CvdInfo>& infos);

// Loads the set, opens every listener, says it is ready (on standard error, and to systemd
// when it started the daemon) and serves until SIGTERM or SIGINT; SIGHUP reloads the set. Then
// it stops accepting, gives the answers under way `stop_grace`, removes the UNIX sockets it
// made and returns. Fails when the set cannot be loaded or a listener cannot be opened (a
// socket path that another daemon answers on, or that is not a socket, is left alone).
Status serve(const ServeSettings& settings, ServeContext context);

}  // namespace halvorne::daemon
