// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace halvorne::testing {

// Answers HTTP requests from one background thread, and probes whether loopback connections work
// at all. The HttpServer constructor binds and listens before it starts the thread, so base_url()
// is usable and clients can connect as soon as it returns. For each connection serve() reads up to
// the blank line, looks the path up in routes_, cuts out a requested range and writes the reply.
// The test's thread and the server's share stop_ and the two counters, which are atomic; routes_
// is left unchanged once the thread runs. The destructor raises stop_, joins and then closes the
// listening socket.
bool loopback_available() {
    // Binding can succeed where nothing can connect (a network namespace whose loopback
    // device is down): only a real connection tells.
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: bind with port 0 lets the kernel choose a port, and getsockname reads it
    // back into addr for connect. No accept is needed, as the kernel completes the connection into
    // the listen queue.
    const bool ok = server >= 0 && client >= 0 &&
                    bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    listen(server, 1) == 0 &&
                    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
                    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (server >= 0) close(server);
    if (client >= 0) close(client);
    return ok;
}

HttpServer::HttpServer(std::map<std::string, Reply> routes, bool ranges)
    : routes_(std::move(routes)), ranges_(ranges) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, so servers in parallel tests don't collide;
    // getsockname below finds out which it was.
    addr.sin_port = 0;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket straight away.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    // Joined before the close, so serve() cannot poll or accept on a closed descriptor.
    thread_.join();
    close(listen_fd_);
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets an idle loop notice stop_ soon; without it the destructor's join
        // could wait for ever.
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buf[4096];
        // The blank line may arrive split over two reads, so the whole text so far is searched.
        // End of input or a read error ends the loop with what has come in.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // In "GET /a HTTP/1.0" the first space is at 3, so start is 4; the next is at 6, which
        // leaves the two characters "/a". Without a space, npos + 1 wraps to 0 and the whole text
        // is looked up as the path.
        const size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        auto it = routes_.find(path);
        Reply reply = it == routes_.end() ? Reply{404, "not found"} : it->second;
        std::string range_line;
        unsigned long long first = 0, last = 0;
        const size_t range_at = request.find("\r\nRange: bytes=");
        // Both ends of the range must be given: "bytes=5-" converts one number, and the full body
        // goes out with 200. So it does when the range starts past the end of the body.
        if (ranges_ && reply.status == 200 && range_at != std::string::npos &&
            std::sscanf(request.c_str() + range_at, "\r\nRange: bytes=%llu-%llu", &first, &last) ==
                2 &&
            first <= last && first < reply.body.size()) {
            const uint64_t total = reply.body.size();
            // With a 10-byte body, "bytes=4-99" has last cut to 9, sends 9 - 4 + 1 = 6 bytes and
            // reports "4-9/10".
            last = std::min<unsigned long long>(last, total - 1);
            reply = Reply{206, reply.body.substr(first, last - first + 1)};
            range_line = "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                         std::to_string(last) + "/" + std::to_string(total);
        }
        const std::string head = "HTTP/1.0 " + std::to_string(reply.status) +
                                 (reply.status / 100 == 2 ? " OK" : " Error") + range_line +
                                 "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        body_bytes_ += reply.body.size();
        const std::string whole = head + reply.body;
        size_t done = 0;
        while (done < whole.size()) {
            // write may take just part of the data, so the next one goes on from done.
            const ssize_t n = write(c, whole.data() + done, whole.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(c);
        ++requests_;
    }
}

}  // namespace halvorne::testing
