// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The real executable's window under a private X server, driven by real input (xdotool) at
// the positions its snapshot reports, checked through the snapshot and the record store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "support/background.hpp"
#include "support/http_server.hpp"
#include "support/snapshot_view.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Background;
using testing::SnapshotView;

// Whether display n is free: no lock, or the lock of a server that no longer runs (then its
// lock and socket are removed, as a server starting there would).
bool display_free(int n) {
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!fs::exists(lock)) return !fs::exists(socket);
    pid_t pid = 0;
    std::ifstream(lock) >> pid;
    if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) return false;
    std::error_code ignored;
    fs::remove(lock, ignored);
    fs::remove(socket, ignored);
    return !fs::exists(lock) && !fs::exists(socket);
}

// An X server of our own on a free display number, stopped so that it removes its lock.
class XServer {
  public:
    explicit XServer(const fs::path& log) {
        for (int n = 70 + getpid() % 50; n < 200 && !server_; ++n) {
            if (!display_free(n)) continue;
            display_ = ":" + std::to_string(n);
            server_ = std::make_unique<Background>(
                std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1280x800x24",
                                         "-nolisten", "tcp", "-ac", "-noreset"},
                testing::environment_with({}), log);
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(50ms);
        }
    }
    ~XServer() {
        if (server_ && server_->signal(SIGTERM)) server_->wait(5s);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }

  private:
    std::string display_;
    std::unique_ptr<Background> server_;
};

std::string asan_options_without_leaks() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return std::string(given ? given : "") + (given && *given ? ":" : "") + "detect_leaks=0";
}

class LiveWindow {
  public:
    // With the demo's data directory, or (`fresh`) with an empty one, as on a first start.
    // `mirrors`: where its updates download from.
    explicit LiveWindow(bool fresh = false, std::string mirrors = "http://127.0.0.1:9")
        : fresh_(fresh) {
        auto demo = run_process({HALVORNE_DEMO_DB, (tmp / "demo").native()});
        EXPECT_TRUE(demo && demo->success());
        fs::create_directories(tmp / "home");
        x = std::make_unique<XServer>(tmp / "x.log");
        env = testing::environment_with(
            {"DISPLAY=" + x->display(), "HALVORNE_HOME=" + data().native(),
             "HOME=" + (tmp / "home").native(), "XDG_CONFIG_HOME=" + (tmp / "config").native(),
             "HALVORNE_MIRRORS=" + mirrors, "HALVORNE_UI_SNAPSHOT=" + snapshot_file().native(),
             // Under AddressSanitizer: the system's OpenGL stack (Mesa, dlopen'ed) keeps a few
             // bytes to the end; leaks of our own code are checked by the headless UI tests.
             "ASAN_OPTIONS=" + asan_options_without_leaks()});
        start();
    }

    // Starts the window (again, after `close`).
    void start() {
        app = std::make_unique<Background>(std::vector<std::string>{HALVORNE_EXECUTABLE}, env,
                                           tmp / "window.log");
        // A fresh snapshot: nothing of the last run passes for this one's frames.
        fs::remove(snapshot_file());
    }

    // The first frame's snapshot (the dashboard) once the signatures are loaded.
    SnapshotView wait_first_frame() {
        return wait_for(
            [](const SnapshotView& s) {
                return s.item("tile.custom").has_value() && s.header("signatures") == "ready";
            },
            "first frame with the signatures loaded");
    }

    // Closes the window as a window manager does; its exit status (none: still running).
    std::optional<int> close() {
        auto closed = run_process({HALVORNE_XCLOSE, "Halvorne"}, env);
        EXPECT_TRUE(closed && closed->success());
        return app->wait(10s);
    }

    testing::TempDir tmp;
    std::unique_ptr<XServer> x;
    std::vector<std::string> env;
    std::unique_ptr<Background> app;

    fs::path data() const { return fresh_ ? tmp / "fresh" : tmp / "demo/data"; }
    fs::path samples() const { return tmp / "demo/samples"; }
    fs::path snapshot_file() const { return tmp / "snapshot.txt"; }
    std::string log() const { return testing::read_file(tmp / "window.log"); }

    // The newest snapshot that satisfies `done`, waiting up to 20 s for it.
    SnapshotView wait_for(const std::function<bool(const SnapshotView&)>& done,
                          const std::string& what) {
        // After one wait in vain the rest of the test cannot go well: do not wait again.
        const auto give_up = std::chrono::steady_clock::now() + (failed_ ? 0s : 20s);
        SnapshotView v;
        while (std::chrono::steady_clock::now() < give_up) {
            v = SnapshotView::parse(testing::read_file(snapshot_file()));
            if (!v.header("frame").empty() && done(v)) return v;
            std::this_thread::sleep_for(50ms);
        }
        failed_ = true;
        ADD_FAILURE() << "waited in vain for " << what << "\n"
                      << testing::read_file(snapshot_file()) << "\n"
                      << log();
        return v;
    }

    void xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_process(argv, env);
        ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
    }

    // Moves the pointer onto the item, lets the window see it there, then clicks with the
    // button held for a moment, as a hand does.
    void click(const std::string& key) {
        // A hand waits for a button to be usable (the tiles, while the signatures load).
        const SnapshotView v = wait_for(
            [&](const SnapshotView& s) { return s.item(key) && s.item(key)->enabled; }, key);
        const auto item = v.item(key);
        ASSERT_TRUE(item) << key;
        xdotool({"mousemove", std::to_string(int(item->cx())), std::to_string(int(item->cy()))});
        std::this_thread::sleep_for(150ms);
        xdotool({"mousedown", "1"});
        std::this_thread::sleep_for(100ms);
        xdotool({"mouseup", "1"});
        std::this_thread::sleep_for(150ms);
    }

    // From the dashboard: the Custom tile, `path` typed into the path field as a user types
    // it, and Scan path clicked.
    void scan_path(const fs::path& path) {
        click("tile.custom");
        wait_for([](const SnapshotView& s) { return s.header("view") == "Scan"; }, "Scan view");
        click("scan.path");
        // Whatever the field held before is selected, and replaced by what is typed.
        xdotool({"keydown", "ctrl"});
        std::this_thread::sleep_for(100ms);
        xdotool({"key", "a"});
        std::this_thread::sleep_for(100ms);
        xdotool({"keyup", "ctrl"});
        xdotool({"type", "--delay", "15", path.native()});
        wait_for(
            [&](const SnapshotView& s) {
                return s.item("scan.path") && s.item("scan.path")->value == path.native();
            },
            "the typed path");
        click("scan.start");
    }

  private:
    bool fresh_ = false;
    bool failed_ = false;
};

std::function<bool(const SnapshotView&)> status_is(const std::string& s) {
    return [s](const SnapshotView& v) { return v.header("status") == s; };
}

// A first start without databases and without a network: the window is there at once and
// says why nothing can be scanned; an import through the folder chooser loads the databases
// of the folder chosen, and after a restart Retry picks up files put in place by hand.
TEST(WindowEndToEnd, AFirstStartOfflineOpensAtOnceAndCanImportOrRetry) {
    LiveWindow w(true);
    ASSERT_FALSE(w.x->display().empty());
    // How soon it is there is measured by bench/run_window.sh, not here.
    auto v = w.wait_for([](const SnapshotView& s) { return s.item("tile.custom").has_value(); },
                        "the first frame");
    v = w.wait_for([](const SnapshotView& s) { return s.header("signatures") == "missing"; },
                   "the reason there are no signatures");
    EXPECT_EQ(v.header("card"),
              "No signature database yet|Scanning needs one. It could not be got: the download "
              "server did not answer.");
    EXPECT_EQ(v.header("chip"), "No signatures");
    EXPECT_FALSE(v.item("tile.quick")->enabled);

    // The user's copy of the databases, in a folder of their home.
    fs::create_directories(w.tmp / "home/usb-stick");
    fs::copy_file(w.tmp / "demo/data/signatures/demo.cvd", w.tmp / "home/usb-stick/demo.cvd");
    w.click("dashboard.import");
    v = w.wait_for([](const SnapshotView& s) { return s.item("chooser.folder.0").has_value(); },
                   "the folder chooser");
    EXPECT_EQ(v.text("chooser.path")->value, (w.tmp / "home").native());
    EXPECT_EQ(v.item("chooser.folder.0")->value, "\u25b8 usb-stick");
    w.click("chooser.folder.0");
    w.wait_for(
        [&](const SnapshotView& s) {
            return s.text("chooser.path") &&
                   s.text("chooser.path")->value == (w.tmp / "home/usb-stick").native();
        },
        "the folder opened");
    w.click("chooser.choose");
    v = w.wait_for([](const SnapshotView& s) { return s.header("signatures") == "ready"; },
                   "the imported signatures");
    EXPECT_EQ(v.header("status"), "Ready");
    EXPECT_EQ(v.header("chip"), "Ready");
    EXPECT_TRUE(fs::exists(w.data() / "signatures/demo.cvd"));
    ASSERT_EQ(w.close(), 0) << w.log();

    // Gone again; the window restarts without them, and Retry finds them once put back.
    fs::remove(w.data() / "signatures/demo.cvd");
    w.start();
    w.wait_for([](const SnapshotView& s) { return s.header("signatures") == "missing"; },
               "no signatures after the restart");
    fs::copy_file(w.tmp / "home/usb-stick/demo.cvd", w.data() / "signatures/demo.cvd");
    w.click("dashboard.retry");
    w.wait_for([](const SnapshotView& s) { return s.header("signatures") == "ready"; },
               "the signatures after Retry");
    w.scan_path(w.samples());
    w.wait_for(status_is("Scan complete. 4 threat(s) found."), "the scan");
    ASSERT_EQ(w.close(), 0) << w.log();
}

TEST(WindowEndToEnd, ScanQuarantineRestoreEmptyAndHistoryThroughRealInput) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    auto v = w.wait_first_frame();
    EXPECT_EQ(v.header("view"), "Dashboard");
    EXPECT_EQ(v.header("chip"), "Ready");
    EXPECT_EQ(v.header("card"), "Ready to scan|Run a scan to check your files");

    w.scan_path(w.samples());
    v = w.wait_for(status_is("Scan complete. 4 threat(s) found."), "the scan");
    EXPECT_EQ(v.header("chip"), "Threats found");
    EXPECT_EQ(v.header("card"), "Threats detected|4 item(s) need attention");

    w.click("nav.Threats");
    w.click("threats.quarantine_all");
    w.wait_for(status_is("Quarantined 4 item(s)"), "quarantine all");
    EXPECT_FALSE(fs::exists(w.samples() / "installer.sh"));
    EXPECT_TRUE(fs::exists(w.samples() / "notes.txt"));

    w.click("nav.Quarantine");
    v = w.wait_for([](const SnapshotView& s) { return s.item("quarantine.empty").has_value(); },
                   "entries");
    std::string restore_key, restored_path;
    for (const auto& [key, item] : v.items)
        if (key.ends_with(".restore")) {
            restore_key = key;
            restored_path = v.text(key.substr(0, key.size() - 8) + ".path")->value;
            break;
        }
    ASSERT_FALSE(restore_key.empty());
    w.click(restore_key);
    w.wait_for(status_is("Restored " + restored_path), "the restore");
    EXPECT_TRUE(fs::exists(restored_path));

    w.click("quarantine.empty");
    v = w.wait_for([](const SnapshotView& s) { return s.item("quarantine.confirm").has_value(); },
                   "question");
    EXPECT_EQ(v.text("quarantine.confirm_text")->value,
              "Delete all 3 quarantined file(s) for good? They cannot be restored afterwards.");
    w.click("quarantine.confirm");
    w.wait_for(status_is("Emptied quarantine (3 items)"), "the empty");

    w.click("nav.History");
    v = w.wait_for([](const SnapshotView& s) { return s.text("history.0.threats").has_value(); },
                   "history");
    EXPECT_EQ(v.text("history.0.type")->value, "Custom scan");
    EXPECT_EQ(v.text("history.0.threats")->value, "4");
    EXPECT_EQ(v.text("history.0.files")->value, "5");

    // Closed as a window manager closes it: a clean exit.
    EXPECT_EQ(w.close(), 0) << w.log();

    const fs::path db = w.data() / "halvorne.sqlite3";
    EXPECT_EQ(testing::sql_rows(db, "SELECT scan_type, files_scanned, threats_found FROM scans"),
              "Custom scan|5|4\n");
    EXPECT_EQ(testing::sql_rows(db, "SELECT count(*) FROM quarantine"), "0\n");
    EXPECT_EQ(testing::sql_rows(db, "SELECT status, count(*) FROM threats GROUP BY status"),
              "quarantined|3\nrestored|1\n");  // emptying leaves the threat rows
}

// A false positive dismissed as a user does it: Ignore, the question answered, and the next
// scan keeps the file back with a trace; the allow-list row is in the record store.
TEST(WindowEndToEnd, IgnoreAThreatThroughRealInputAndTheNextScanKeepsItBack) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    w.wait_first_frame();
    w.scan_path(w.samples());
    w.wait_for(status_is("Scan complete. 4 threat(s) found."), "the scan");

    w.click("nav.Threats");
    w.click("card.0.ignore");
    auto v = w.wait_for([](const SnapshotView& s) { return s.item("ignore.confirm").has_value(); },
                        "the question");
    const std::string rule = v.text("card.0.name")->value;
    EXPECT_EQ(v.text("ignore.question")->value, "Stop reporting " + rule + " for this file?");
    w.click("ignore.confirm");
    w.wait_for(status_is("Ignored " + rule + ": not reported again while the file is unchanged"),
               "the ignore");

    w.click("nav.Scan");
    w.click("scan.start");
    w.wait_for(status_is("Scan complete. 3 threat(s) found. 1 detection(s) allowed."),
               "the second scan");
    w.click("nav.Settings");
    v = w.wait_for(
        [](const SnapshotView& s) { return s.text("settings.allow.1.rule").has_value(); },
        "the allow-list");
    EXPECT_EQ(v.text("settings.allow.1.rule")->value, rule);

    EXPECT_EQ(w.close(), 0) << w.log();
    const fs::path db = w.data() / "halvorne.sqlite3";
    EXPECT_EQ(testing::sql_rows(db, "SELECT signature FROM allow_list"), rule + "\n");
    EXPECT_EQ(testing::sql_rows(db, "SELECT threats_found FROM scans ORDER BY id"), "4\n3\n");
}

// What a user relies on: a threat is still listed after a restart and a clean scan elsewhere;
// a quarantine can be undone; two copies of one file are both quarantined and both restored.
TEST(WindowEndToEnd, ThreatsOutliveRestartsAndCleanScansAndQuarantinesCanBeUndone) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    w.wait_first_frame();
    w.scan_path(w.samples());
    w.wait_for(status_is("Scan complete. 4 threat(s) found."), "the scan");
    ASSERT_EQ(w.close(), 0) << w.log();

    w.start();
    auto v = w.wait_first_frame();
    EXPECT_EQ(v.header("chip"), "Threats found");
    EXPECT_EQ(v.header("card"), "Threats detected|4 item(s) need attention");
    fs::create_directories(w.tmp / "clean");
    testing::write_file(w.tmp / "clean/letter.txt", "Dear Sir or Madam,\n");
    w.scan_path(w.tmp / "clean");
    v = w.wait_for(status_is("Scan complete. No threats found."), "the clean scan");
    EXPECT_EQ(v.header("chip"), "Threats found");
    EXPECT_EQ(v.header("card"), "Threats detected|4 item(s) need attention");

    w.click("nav.Threats");
    v = w.wait_for([](const SnapshotView& s) { return s.text("card.3.path").has_value(); },
                   "four cards");
    const std::string first = v.text("card.0.path")->value;
    w.click("card.0.quarantine");
    v = w.wait_for([](const SnapshotView& s) { return !s.text("card.3.path"); }, "three cards");
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(v.text("nav.Threats.label")->value, "Threats  (3)");
    w.click("status.undo");
    w.wait_for(status_is("Restored " + first), "the undo");
    EXPECT_TRUE(fs::exists(first));

    // Two copies of the test file.
    for (const char* copy : {"copies/a/test-file.com", "copies/b/test-file.com"}) {
        fs::create_directories((w.tmp / copy).parent_path());
        fs::copy_file(w.samples() / "test-file.com", w.tmp / copy);
    }
    w.click("nav.Dashboard");
    w.scan_path(w.tmp / "copies");
    w.wait_for(status_is("Scan complete. 2 threat(s) found."), "the copies' scan");
    w.click("nav.Threats");
    w.click("threats.quarantine_all");
    w.wait_for(status_is("Quarantined 6 item(s)"), "quarantine all");
    w.click("nav.Quarantine");
    for (const char* copy : {"copies/a/test-file.com", "copies/b/test-file.com"}) {
        const std::string path = (w.tmp / copy).native();
        v = w.wait_for(
            [&](const SnapshotView& s) {
                for (const auto& [key, text] : s.texts)
                    if (text.value == path) return true;
                return false;
            },
            path + " in the quarantine");
        std::string restore;
        for (const auto& [key, text] : v.texts)
            if (text.value == path) restore = key.substr(0, key.size() - 5) + ".restore";
        w.click(restore);
        w.wait_for(status_is("Restored " + path), "the restore of " + path);
        EXPECT_TRUE(fs::exists(path));
    }
    ASSERT_EQ(w.close(), 0) << w.log();
    const fs::path db = w.data() / "halvorne.sqlite3";
    EXPECT_EQ(testing::sql_rows(db, "SELECT count(DISTINCT vault_name) FROM quarantine"), "4\n");
}

// Offline, "Update signatures" says that it failed and why, and can be tried again.
TEST(WindowEndToEnd, AFailedUpdateSaysSoAndCanBeRetried) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    w.wait_first_frame();
    w.click("nav.Settings");
    w.click("settings.update");
    auto v = w.wait_for(
        [](const SnapshotView& s) { return s.header("status").starts_with("Update failed: "); },
        "the update's failure");
    EXPECT_EQ(v.header("status"), "Update failed: the download server did not answer");
    w.wait_for(
        [](const SnapshotView& s) {
            return s.item("settings.update") && s.item("settings.update")->enabled;
        },
        "the button enabled again");
    ASSERT_EQ(w.close(), 0) << w.log();
}

// A successful update is put to use at once: the new database's rules count from the next scan
// on, without a restart.
TEST(WindowEndToEnd, ASuccessfulUpdateIsLoadedWithoutARestart) {
    HALVORNE_SKIP_WITHOUT_LOOPBACK();
    testing::TempDir source;
    auto demo = run_process({HALVORNE_DEMO_DB, source.path().native()});
    ASSERT_TRUE(demo && demo->success());
    testing::HttpServer mirror(
        {{"/daily.cvd", {200, testing::read_file(source / "data/signatures/demo.cvd")}}});
    LiveWindow w(false, mirror.base_url());
    ASSERT_FALSE(w.x->display().empty());
    w.wait_first_frame();
    w.click("nav.Settings");
    auto v = w.wait_for([](const SnapshotView& s) { return s.text("settings.total").has_value(); },
                        "the signature card");
    const std::string before = v.text("settings.total")->value;
    EXPECT_EQ(v.text("settings.databases")->value.find("daily"), std::string::npos);
    w.click("settings.update");
    v = w.wait_for(status_is("Updated: daily.cvd"), "the update");
    v = w.wait_for(
        [&](const SnapshotView& s) {
            return s.text("settings.total") && s.text("settings.total")->value != before;
        },
        "the new rule count");
    EXPECT_NE(v.text("settings.databases")->value.find("daily"), std::string::npos);
    EXPECT_TRUE(v.item("settings.update")->enabled);
    EXPECT_TRUE(fs::exists(w.data() / "signatures/daily.cvd"));
    ASSERT_EQ(w.close(), 0) << w.log();
}

// Results are listed as they are found: with large files still to read, the first detections
// are on screen while the scan runs, and the scan then ends with all of them recorded.
TEST(WindowEndToEnd, ResultsAppearWhileTheScanStillRuns) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    const fs::path tree = w.tmp / "tree";
    fs::create_directories(tree);
    // Whatever order the directory lists them in, some of the many small detected files are
    // read before the last of the large clean ones.
    for (int i = 0; i < 30; ++i)
        fs::copy_file(w.samples() / "installer.sh", tree / ("drop-" + std::to_string(i) + ".sh"));
    // Large files are scanned on every free core at once: enough of them that reading them
    // takes a while on a machine of many.
    for (int i = 0; i < 12; ++i) {
        const fs::path big = tree / ("big-" + std::to_string(i) + ".bin");
        testing::write_file(big, "");
        fs::resize_file(big, 128u << 20);
    }

    w.scan_path(tree);
    auto v = w.wait_for(
        [](const SnapshotView& s) {
            return s.header("scanning") == "1" && s.text("card.0.name").has_value();
        },
        "a result while the scan runs");
    EXPECT_EQ(v.header("status"), "Custom scan in progress...");
    ASSERT_TRUE(v.text("card.0.name"));
    EXPECT_EQ(v.text("card.0.name")->value, "Demo.Dropper.Pattern-1");
    w.wait_for(status_is("Scan complete. 30 threat(s) found."), "the end of the scan");

    EXPECT_EQ(w.close(), 0) << w.log();
    const fs::path db = w.data() / "halvorne.sqlite3";
    EXPECT_EQ(testing::sql_rows(db, "SELECT files_scanned, threats_found FROM scans"), "42|30\n");
    EXPECT_EQ(testing::sql_rows(db, "SELECT count(*) FROM threats"), "30\n");
}

// The window's size and place, as the user left them, at the next start.
TEST(WindowEndToEnd, TheWindowComesBackWhereItWasLeft) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    w.wait_first_frame();
    auto id = run_process({"xdotool", "search", "--class", "Halvorne"}, w.env);
    ASSERT_TRUE(id && id->success());
    const std::string window = id->out.substr(0, id->out.find('\n'));
    w.xdotool({"windowsize", window, "1000", "700"});
    w.xdotool({"windowmove", window, "30", "40"});
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(w.close(), 0) << w.log();
    EXPECT_EQ(testing::read_file(w.data() / "window-geometry"), "30 40 1000 700\n");
    w.start();
    w.wait_first_frame();
    id = run_process({"xdotool", "search", "--class", "Halvorne"}, w.env);
    ASSERT_TRUE(id && id->success());
    auto geometry =
        run_process({"xdotool", "getwindowgeometry", id->out.substr(0, id->out.find('\n'))}, w.env);
    ASSERT_TRUE(geometry);
    EXPECT_NE(geometry->out.find("Position: 30,40"), std::string::npos) << geometry->out;
    EXPECT_NE(geometry->out.find("Geometry: 1000x700"), std::string::npos) << geometry->out;
    ASSERT_EQ(w.close(), 0) << w.log();
}

// On a display of twice the usual density the window is twice as large, its layout the same
// in its own units, and a click lands where the item is drawn.
TEST(WindowEndToEnd, ItScalesWithTheDisplaysContentScale) {
    LiveWindow w;
    ASSERT_FALSE(w.x->display().empty());
    w.wait_first_frame();
    auto closed = w.close();  // started before the density was set
    ASSERT_EQ(closed, 0) << w.log();
    auto set = run_process({"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set",
                            "RESOURCE_MANAGER", "Xft.dpi:\t192\n"},
                           w.env);
    if (!set || !set->success()) GTEST_SKIP() << "xprop cannot set the display's density";
    fs::remove(w.data() / "window-geometry");
    w.start();
    auto v = w.wait_first_frame();
    auto id = run_process({"xdotool", "search", "--class", "Halvorne"}, w.env);
    ASSERT_TRUE(id && id->success());
    auto geometry =
        run_process({"xdotool", "getwindowgeometry", id->out.substr(0, id->out.find('\n'))}, w.env);
    ASSERT_TRUE(geometry);
    EXPECT_NE(geometry->out.find("Geometry: 2360x1520"), std::string::npos) << geometry->out;
    // The snapshot is in the window's units: each is two pixels of the screen.
    const auto item = v.item("nav.Settings");
    ASSERT_TRUE(item);
    EXPECT_LT(item->cy(), 400);
    w.xdotool(
        {"mousemove", std::to_string(int(item->cx() * 2)), std::to_string(int(item->cy() * 2))});
    std::this_thread::sleep_for(150ms);
    w.xdotool({"click", "1"});
    w.wait_for([](const SnapshotView& s) { return s.header("view") == "Settings"; },
               "the Settings view, clicked at twice its coordinates");
    ASSERT_EQ(w.close(), 0) << w.log();
}

TEST(WindowEndToEnd, WithoutADisplayItFailsWithTheToolkitsWords) {
    testing::TempDir tmp;
    auto demo = run_process({HALVORNE_DEMO_DB, tmp.path().native()});
    ASSERT_TRUE(demo && demo->success());
    std::vector<std::string> env;
    for (const auto& e : testing::environment_with({"HALVORNE_HOME=" + (tmp / "data").native()}))
        if (!e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY=")) env.push_back(e);
    auto r = run_process({HALVORNE_EXECUTABLE}, env);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_TRUE(
        r->err.ends_with("Error: could not start the user interface: X11: The DISPLAY "
                         "environment variable is missing\n"))
        << r->err;
}

}  // namespace
}  // namespace halvorne
