// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// `halvorne serve` through its real sockets: every command of the line protocol, the bad input
// a daemon meets, a thousand clients at once, a reload during a stream, SIGTERM with clients
// connected, and path scans for clients of another user.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/cvd_writer.hpp"
#include "support/archives.hpp"
#include "support/background.hpp"
#include "support/http_server.hpp"
#include "support/run_halvorne.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// A client of the daemon: a UNIX socket (or TCP on 127.0.0.1 with a port).
class Client {
  public:
    explicit Client(const fs::path& socket_path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) reset();
    }
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) reset();
    }
    ~Client() { reset(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Everything until the daemon closes the connection, or `timeout` passes.
    std::string read_all(std::chrono::milliseconds timeout = 10s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Whether the daemon closed the connection during the last read_all.
    bool closed() const { return closed_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool closed_ = false;
};

std::string chunk(std::string_view bytes) {
    const uint32_t n = htonl(static_cast<uint32_t>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(&n), 4) + std::string(bytes);
}
std::string stream(std::string_view bytes) {
    return "zINSTREAM" + std::string(1, '\0') + chunk(bytes) + chunk("");
}
std::string z(std::string_view command) {
    return "z" + std::string(command) + std::string(1, '\0');
}

const std::string kEvil = "HALVORNE-EVIL-PATTERN";

// A data directory with a byte-pattern rule, a daemon on a UNIX socket in it, and its log.
struct Daemon : testing::DataHome {
    fs::path socket = tmp / "s.sock";
    fs::path log = tmp / "serve.log";
    std::unique_ptr<testing::Background> process;

    explicit Daemon(std::vector<std::string> extra = {})
        : DataHome(std::vector<CvdMember>{
              {"main.ndb", "Evil.Pattern-1:0:*:48414c564f524e452d4556494c2d5041545445524e\n"}}) {
        start(std::move(extra));
    }
    void start(std::vector<std::string> extra) {
        std::vector<std::string> argv{testing::halvorne_executable(), "serve", "--socket",
                                      socket.native()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> set;
        for (const auto& [k, v] : env)
            set.push_back(k + "=" + v);
        process = std::make_unique<testing::Background>(argv, testing::environment_with(set), log);
        EXPECT_TRUE(ready()) << read_file(log);
    }
    // Whether it answers PING within a few seconds.
    bool ready() {
        for (int i = 0; i < 100; ++i) {
            Client c(socket);
            if (c.connected() && c.send(z("PING")) && c.read_all(2s) == z("PONG").substr(1))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::string ask(std::string_view bytes) {
        Client c(socket);
        EXPECT_TRUE(c.connected());
        c.send(bytes);
        return c.read_all();
    }
};

std::string nul(std::string_view line) {
    return std::string(line) + std::string(1, '\0');
}

TEST(Serve, EveryCommandThroughTheSocket) {
    Daemon d;
    write_file(d.tmp / "files/clean.txt", "nothing to see");
    write_file(d.tmp / "files/a-evil.txt", "x" + kEvil);
    write_file(d.tmp / "files/b-evil.txt", "y" + kEvil);
    const std::string files = (d.tmp / "files").native();
    const struct {
        std::string sent, answer;
    } cases[] = {
        {z("PING"), nul("PONG")},
        {"nPING\n", "PONG\n"},
        {"PING\n", "PONG\n"},     // old clients send no prefix
        {"nPING\r\n", "PONG\n"},  // nor mind a CR
        {z("VERSION"), nul("Halvorne 0.1.0/1/Sun Dec 13 10:00:00 2026")},
        {z("PONG"), nul("UNKNOWN COMMAND")},
        {"nSCAN\n", "UNKNOWN COMMAND\n"},
        {z("SCAN " + files + "/clean.txt"), nul(files + "/clean.txt: OK")},
        {z("SCAN " + files + "/a-evil.txt"), nul(files + "/a-evil.txt: Evil.Pattern-1 FOUND")},
        {"nCONTSCAN " + files + "/missing\n",
         files + "/missing: No such file or directory. ERROR\n"},
        {z("SCAN relative/path"), nul("relative/path: the path is not absolute ERROR")},
        {stream("clean bytes"), nul("stream: OK")},
        {stream("prefix " + kEvil + " suffix"), nul("stream: Evil.Pattern-1 FOUND")},
        {z("INSTREAM") + chunk("HALVORNE-EVIL") + chunk("-PATTERN") + chunk(""),
         nul("stream: Evil.Pattern-1 FOUND")},  // a pattern across two chunks
        {z("IDSESSION") + z("PING") + z("VERSION") + stream(kEvil) + z("BOGUS") + z("END"),
         nul("1: PONG") + nul("2: Halvorne 0.1.0/1/Sun Dec 13 10:00:00 2026") +
             nul("3: stream: Evil.Pattern-1 FOUND") + nul("4: UNKNOWN COMMAND")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d.ask(c.sent), c.answer) << c.sent;

    // SCAN stops at the first file found; CONTSCAN names every one, and a clean folder is OK.
    const std::string first = d.ask(z("SCAN " + files));
    EXPECT_TRUE(first == nul(files + "/a-evil.txt: Evil.Pattern-1 FOUND") ||
                first == nul(files + "/b-evil.txt: Evil.Pattern-1 FOUND"))
        << first;
    const std::string all = d.ask("nCONTSCAN " + files + "\n");
    EXPECT_NE(all.find(files + "/a-evil.txt: Evil.Pattern-1 FOUND\n"), std::string::npos) << all;
    EXPECT_NE(all.find(files + "/b-evil.txt: Evil.Pattern-1 FOUND\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("clean.txt"), std::string::npos) << all;
    fs::create_directories(d.tmp / "empty");
    EXPECT_EQ(d.ask(z("CONTSCAN " + (d.tmp / "empty").native())),
              nul((d.tmp / "empty").native() + ": OK"));
    // An archive's member is found too.
    write_file(d.tmp / "files/att.zip",
               testing::make_archive({.format = "zip"}, {{"inv.exe", kEvil}}));
    EXPECT_EQ(d.ask(z("SCAN " + files + "/att.zip")),
              nul(files + "/att.zip: Evil.Pattern-1 FOUND"));
}

TEST(Serve, BadInputNeverHurtsTheDaemon) {
    Daemon d({"--stream-max-mib", "1", "--read-timeout", "1"});
    const std::string limit = nul("INSTREAM size limit exceeded. ERROR");
    // A chunk announced as 4 GiB, and a stream over the limit in small chunks.
    EXPECT_EQ(d.ask(z("INSTREAM") + std::string("\xff\xff\xff\xff", 4)), limit);
    std::string over = z("INSTREAM");
    for (int i = 0; i < 20; ++i)
        over += chunk(std::string(64 * 1024, 'a'));
    EXPECT_EQ(d.ask(over + chunk("")), limit);
    // Binary garbage, and a command line of 1 MiB without its end.
    EXPECT_EQ(d.ask(std::string("\x01\x02\xff\xfe garbage\n", 14)), "UNKNOWN COMMAND\n");
    {
        Client c(d.socket);
        c.send("n" + std::string(1 << 20, 'A'));  // may be cut short when the daemon closes
        EXPECT_EQ(c.read_all(), "Command too long. ERROR\n");
        EXPECT_TRUE(c.closed());
    }
    // A client that sends half a chunk and stalls is closed after the read timeout; another
    // is served meanwhile.
    {
        Client stalled(d.socket);
        stalled.send(z("INSTREAM") + chunk("abcdefgh").substr(0, 8));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(d.ask(z("PING")), nul("PONG"));
        EXPECT_EQ(stalled.read_all(5s), "");
        EXPECT_TRUE(stalled.closed());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
    // A client that goes away in the middle of its answer.
    for (int i = 0; i < 200; ++i)
        write_file(d.tmp / fmt::format("many/{}.txt", i), kEvil);
    for (int i = 0; i < 5; ++i) {
        Client gone(d.socket);
        gone.send(z("CONTSCAN " + (d.tmp / "many").native()));
        gone.reset();
    }
    EXPECT_EQ(d.ask(z("PING")), nul("PONG"));
    const std::string all = d.ask(z("CONTSCAN " + (d.tmp / "many").native()));
    EXPECT_EQ(std::count(all.begin(), all.end(), '\0'), 200) << all.substr(0, 200);
    EXPECT_FALSE(d.process->wait(0ms)) << read_file(d.log);
}

TEST(Serve, AThousandClientsAtOnceWaitTheirTurn) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 1200) GTEST_SKIP() << "only " << files.rlim_max << " open files allowed";
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    Daemon d({"--max-connections", "16"});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<Client>(d.socket));
        ASSERT_TRUE(clients.back()->connected()) << i;
        clients.back()->send("nPING\n");
    }
    int answered = 0;
    for (auto& c : clients)
        answered += c->read_all(20s) == "PONG\n";
    EXPECT_EQ(answered, 1000);
    EXPECT_EQ(d.ask(z("PING")), nul("PONG"));
}

TEST(Serve, AReloadDuringAStreamTakesEffectAfterIt) {
    Daemon d;
    const std::string newer = "HALVORNE-NEWER-RULE";
    Client streaming(d.socket);
    streaming.send(z("INSTREAM") + chunk(newer));
    // Meanwhile a new database arrives and a reload is asked for.
    ASSERT_TRUE(
        write_cvd(d.home / "signatures/daily.cvd",
                  {{"daily.ndb", "Newer.Rule-1:0:*:48414c564f524e452d4e455745522d52554c45\n"}}));
    EXPECT_EQ(d.ask(z("RELOAD")), nul("RELOADING"));
    streaming.send(chunk(""));
    const std::string during = streaming.read_all();
    EXPECT_TRUE(during == nul("stream: OK") || during == nul("stream: Newer.Rule-1 FOUND"))
        << during;
    // Once the new set is in, it is used.
    std::string after;
    for (int i = 0; i < 100 && after != nul("stream: Newer.Rule-1 FOUND"); ++i) {
        after = d.ask(stream(newer));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after, nul("stream: Newer.Rule-1 FOUND")) << read_file(d.log);
    EXPECT_EQ(d.ask(stream(kEvil)), nul("stream: Evil.Pattern-1 FOUND"));
}

TEST(Serve, SigtermWithClientsConnectedEndsCleanly) {
    Daemon d;
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(d.socket));
        idle.back()->send(z("IDSESSION") + z("PING"));
    }
    for (auto& c : idle)
        EXPECT_EQ(c->read_all(300ms), nul("1: PONG"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(d.process->signal(SIGTERM));
    EXPECT_EQ(d.process->wait(10s), 0) << read_file(d.log);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    for (auto& c : idle) {
        c->read_all(1s);
        EXPECT_TRUE(c->closed());
    }
    EXPECT_FALSE(fs::exists(d.socket));  // its socket is taken away with it
}

TEST(Serve, ASocketPathItDidNotMakeIsLeftAlone) {
    Daemon d;
    // Another daemon on the same socket is refused; so is a path that is a user's file.
    auto twice = testing::run_halvorne({"serve", "--socket", d.socket.native()}, d.env);
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_NE(twice.err.find("another daemon is listening on " + d.socket.native()),
              std::string::npos)
        << twice.err;
    write_file(d.tmp / "precious", "data");
    auto file = testing::run_halvorne({"serve", "--socket", (d.tmp / "precious").native()}, d.env);
    EXPECT_EQ(file.exit_code, 1);
    EXPECT_NE(file.err.find("exists and is not a socket"), std::string::npos) << file.err;
    EXPECT_EQ(read_file(d.tmp / "precious"), "data");
    // Nothing to listen on is said plainly.
    auto none = testing::run_halvorne({"serve"}, d.env);
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("nothing to listen on"), std::string::npos) << none.err;
}

// Started by systemd's socket activation (its test tool plays systemd), the daemon answers on
// the socket it was handed.
TEST(Serve, SocketActivation) {
    if (access("/usr/bin/systemd-socket-activate", X_OK) != 0)
        GTEST_SKIP() << "systemd-socket-activate is not installed";
    testing::DataHome h(std::vector<CvdMember>{
        {"main.ndb", "Evil.Pattern-1:0:*:" + std::string("48414c564f524e45") +
                         "2d4556494c2d5041545445524e\n"}});
    const fs::path socket = h.tmp / "activated.sock";
    std::vector<std::string> argv{"/usr/bin/systemd-socket-activate", "-l", socket.native()};
    for (const auto& [k, v] : h.env)
        argv.push_back("--setenv=" + k + "=" + v);
    argv.push_back(testing::halvorne_executable());
    argv.push_back("serve");
    testing::Background activator(argv, testing::environment_with({}), h.tmp / "log");
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        Client c(socket);
        if (c.connected() && c.send(stream(kEvil))) answer = c.read_all(5s);
    }
    EXPECT_EQ(answer, nul("stream: Evil.Pattern-1 FOUND")) << read_file(h.tmp / "log");
}

// A TCP client is nobody in particular: streams are scanned, paths only where anyone could
// read them.
TEST(Serve, TcpOnLoopback) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    int port = 0;
    {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        close(probe);
    }
    Daemon d({"--tcp", std::to_string(port)});
    fs::permissions(d.tmp.path(), fs::perms(0700));
    write_file(d.tmp / "private.txt", kEvil);
    auto over_tcp = [&](const std::string& bytes) {
        Client c(port);
        EXPECT_TRUE(c.connected());
        c.send(bytes);
        return c.read_all();
    };
    EXPECT_EQ(over_tcp("nPING\n"), "PONG\n");
    EXPECT_EQ(over_tcp(stream(kEvil)), nul("stream: Evil.Pattern-1 FOUND"));
    EXPECT_EQ(over_tcp(z("SCAN " + (d.tmp / "private.txt").native())),
              nul((d.tmp / "private.txt").native() + ": Access denied. ERROR"));
}

// Run as root, the daemon answers a client of another user only about what that user could
// read: a file of its own, not a root-only one, and nothing of a folder it cannot enter.
TEST(Serve, PathScansForAnotherUserStayWithinItsRights) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be asked by another user";
    Daemon d;
    fs::permissions(d.tmp.path(), fs::perms(0755));
    write_file(d.tmp / "public/evil.txt", kEvil);
    write_file(d.tmp / "public/secret.txt", kEvil);
    fs::permissions(d.tmp / "public/secret.txt", fs::perms(0600));
    write_file(d.tmp / "closed/evil.txt", kEvil);
    fs::permissions(d.tmp / "closed", fs::perms(0700));
    fs::permissions(d.tmp / "public", fs::perms(0755));
    // The socket's folder must be reachable by the other user.
    fs::permissions(d.tmp.path(), fs::perms(0755));
    const uid_t nobody = 65534;
    auto as_nobody = [&](const std::string& bytes) {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
            Client c(d.socket);
            c.send(bytes);
            const std::string got = c.connected() ? c.read_all() : "not connected";
            (void)!write(pipe_fds[1], got.data(), got.size());
            _exit(0);
        }
        close(pipe_fds[1]);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(pipe_fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return out;
    };
    const std::string pub = (d.tmp / "public").native();
    EXPECT_EQ(as_nobody(z("SCAN " + pub + "/evil.txt")),
              nul(pub + "/evil.txt: Evil.Pattern-1 FOUND"));
    EXPECT_EQ(as_nobody(z("SCAN " + pub + "/secret.txt")),
              nul(pub + "/secret.txt: Access denied. ERROR"));
    const std::string all = as_nobody(z("CONTSCAN " + pub));
    EXPECT_NE(all.find(pub + "/evil.txt: Evil.Pattern-1 FOUND"), std::string::npos) << all;
    EXPECT_NE(all.find(pub + "/secret.txt: permission denied ERROR"), std::string::npos) << all;
    const std::string closed = (d.tmp / "closed").native();
    EXPECT_EQ(as_nobody(z("SCAN " + closed + "/evil.txt")),
              nul(closed + "/evil.txt: Access denied. ERROR"));
    EXPECT_EQ(as_nobody(z("CONTSCAN " + closed)), nul(closed + ": Access denied. ERROR"));
    // Root itself is answered about everything.
    EXPECT_EQ(d.ask(z("SCAN " + pub + "/secret.txt")),
              nul(pub + "/secret.txt: Evil.Pattern-1 FOUND"));
}

}  // namespace
}  // namespace halvorne
