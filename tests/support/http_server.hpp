// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A tiny HTTP/1.0 server on 127.0.0.1 for tests: answers GET requests from a fixed table of
// paths, 404 for anything else, one connection at a time, until destroyed. A request with a
// "Range: bytes=A-B" header gets that part of a 200 reply's body (206, with its Content-Range)
// unless ranges are turned off.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace halvorne::testing {

class HttpServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    explicit HttpServer(std::map<std::string, Reply> routes, bool ranges = true);
    ~HttpServer();

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // How many requests were answered.
    int requests() const { return requests_; }
    // How many bytes of bodies were sent.
    uint64_t body_bytes() const { return body_bytes_; }

  private:
    void serve();
    std::map<std::string, Reply> routes_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<uint64_t> body_bytes_{0};
    bool ranges_ = true;
    std::thread thread_;
};

// Whether a server can listen on 127.0.0.1 here: a package build may run without a network.
bool loopback_available();

}  // namespace halvorne::testing

// Skips the current test, with the reason, where no loopback server can listen.
#define HALVORNE_SKIP_WITHOUT_LOOPBACK()                        \
    if (!::halvorne::testing::loopback_available()) {           \
        GTEST_SKIP() << "no loopback network to serve on here"; \
    }
