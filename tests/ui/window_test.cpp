// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The frame, its panels and the dashboard, driven through their drawn items.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "sigset/signature_store.hpp"
#include "support/scoped_env.hpp"
#include "ui/format.hpp"
#include "ui/views.hpp"
#include "ui_driver.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::UiDriver;

Detection result(std::string path, std::string name, Severity s = Severity::Malicious) {
    return Detection{.path = std::move(path),
                     .virus_name = std::move(name),
                     .kind = DetectionKind::Pattern,
                     .severity = s,
                     .sha256 = std::string(64, 'c'),
                     .size = 1536};
}

void add_results(AppState& app, int n) {
    for (int i = 0; i < n; ++i) {
        Detection d = result("/r/" + std::to_string(i), "Sig-" + std::to_string(i));
        app.result_keys.insert(result_key(d));
        app.results.push_back(std::move(d));
    }
}

// The chip and the card follow the threats still unresolved first, then a scan in progress,
// then how the last scan ended.
TEST(Window, ChipAndStatusCardFollowWhereTheUserStands) {
    struct Case {
        bool scanning;
        int unresolved;
        std::optional<ScanOutcome> outcome;
        bool failed;
        const char* chip;
        const char* card;
    };
    const Case cases[] = {
        {false, 0, std::nullopt, false, "Ready", "Ready to scan|Run a scan to check your files"},
        {false, 0, ScanOutcome::Clean, false, "Protected",
         "No threats found|Your last scan came back clean"},
        {false, 3, ScanOutcome::ThreatsFound, false, "Threats found",
         "Threats detected|3 item(s) need attention"},
        // A clean scan of another folder does not make earlier threats go away.
        {false, 3, ScanOutcome::Clean, false, "Threats found",
         "Threats detected|3 item(s) need attention"},
        {false, 0, ScanOutcome::ThreatsFound, false, "Protected",
         "All threats dealt with|Nothing found needs attention any more"},
        {false, 0, ScanOutcome::Cancelled, false, "Scan cancelled",
         "Scan cancelled|The last scan was stopped before it finished"},
        {false, 0, ScanOutcome::Cancelled, true, "Scan failed",
         "Scan failed|The last scan did not complete"},
        {true, 0, std::nullopt, false, "Scanning",
         "Scan in progress|Results appear here as they are found"},
        {true, 2, ScanOutcome::Clean, false, "Scanning",
         "Threats detected|2 item(s) need attention"},
    };
    AppHarness h;
    UiDriver ui(h);
    for (const Case& c : cases) {
        h.app->results.clear();
        h.app->result_keys.clear();
        add_results(*h.app, c.unresolved);
        h.app->scanning = c.scanning;
        h.app->last_outcome = c.outcome;
        h.app->last_failed = c.failed;
        ui.frame();
        EXPECT_EQ(ui.header("chip"), c.chip) << c.card;
        EXPECT_EQ(ui.header("card"), c.card);
        const std::string card(c.card);
        EXPECT_EQ(ui.text("dashboard.card.title")->value, card.substr(0, card.find('|')));
    }
    h.app->scanning = false;
}

TEST(Window, NavigationLabelsCountAndSwitchViews) {
    AppHarness h;
    UiDriver ui(h);
    EXPECT_EQ(ui.text("nav.Threats.label")->value, "Threats");
    EXPECT_EQ(ui.text("nav.Quarantine.label")->value, "Quarantine");
    add_results(*h.app, 3);
    ui.frame();
    EXPECT_EQ(ui.text("nav.Threats.label")->value, "Threats  (3)");
    EXPECT_EQ(ui.header("view"), "Dashboard");
    for (const char* view : {"Scan", "Threats", "Quarantine", "History", "Settings", "Dashboard"}) {
        ui.click(std::string("nav.") + view);
        EXPECT_EQ(ui.header("view"), view);
    }
    // The dashboard's tiles and "View all" ask for their views.
    ui.click("tile.custom");
    EXPECT_EQ(ui.header("view"), "Scan");
    ui.click("nav.Dashboard");
    ui.click("tile.quarantine");
    EXPECT_EQ(ui.header("view"), "Quarantine");
    ui.click("nav.Dashboard");
    ui.click("dashboard.view_all");
    EXPECT_EQ(ui.header("view"), "Threats");
}

TEST(Window, RecentDetectionsAreTheNewestFiveNewestFirst) {
    AppHarness h;
    add_results(*h.app, 7);
    UiDriver ui(h);
    ui.frames(2);
    // Rows from the top: the newest (Sig-6) first, five of them at most.
    for (int row : {5, 6})
        EXPECT_FALSE(ui.text("card." + std::to_string(row) + ".name"));
    float last_y = -1;
    for (int row = 0; row < 5; ++row) {
        const auto name = ui.text("card." + std::to_string(row) + ".name");
        if (!name) continue;  // below the capped area's visible part
        EXPECT_EQ(name->value, "Sig-" + std::to_string(6 - row));
        EXPECT_GT(name->y0, last_y);
        last_y = name->y0;
    }
    ASSERT_TRUE(ui.text("card.0.detail"));
    EXPECT_EQ(ui.text("card.0.detail")->value,
              "Pattern \u2022 1.5 KB \u2022 sha256 cccccccccccccccc");
    // The capped area is at most 220 high.
    const auto top = ui.text("card.0.name"), bottom = ui.text("card.4.name");
    if (bottom) {
        EXPECT_LT(bottom->y0 - top->y0, 220);
    }
}

TEST(Window, WhileScanningTheTilesAreDisabledAndTheProgressCardShowsTheTotals) {
    std::atomic<bool> release{false};
    const std::filesystem::path reading = "/home/user/Downloads/setup.exe";
    AppHarness h([&](AppServices& s) {
        s.scan = [&](const ScanRequest&, const SignatureSet&, ScanObserver&,
                     ScanProgress& p) -> Status {
            p.add_file(3 << 20);
            p.current = &reading;
            while (!release)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            return {};
        };
    });
    std::filesystem::create_directories(h.tmp / "t");
    UiDriver ui(h);
    ui.click("tile.quick");
    EXPECT_EQ(ui.header("scanning"), "1");
    EXPECT_EQ(ui.header("status"), "Quick scan in progress...");
    for (const char* key : {"tile.quick", "tile.custom", "tile.quarantine"})
        EXPECT_FALSE(ui.item(key)->enabled) << key;
    EXPECT_EQ(ui.item("topbar.action")->value, "Cancel");
    while (h.app->live.files_scanned == 0)
        ui.frame();
    EXPECT_EQ(ui.text("progress.files")->value, "1");
    EXPECT_EQ(ui.text("progress.data")->value, "3.0 MB");
    EXPECT_TRUE(ui.text("progress.speed")->value.ends_with(" MB/s"));
    EXPECT_TRUE(ui.text("progress.targets")->value.starts_with("Targets: "));
    while (!ui.text("progress.folder"))
        ui.frame();
    EXPECT_EQ(ui.text("progress.folder")->value, "Now in /home/user/Downloads");
    release = true;
    while (h.app->scanning)
        ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.item("tile.quick")->enabled);
    EXPECT_FALSE(ui.text("progress.files"));
    EXPECT_EQ(ui.item("topbar.action")->value, "Quick scan");
}

TEST(Window, TheTopBarButtonIgnoresClicksRightAfterItsLabelChanges) {
    std::atomic<bool> release{false};
    AppHarness h([&](AppServices& s) {
        s.scan = [&](auto&&...) -> Status {
            while (!release)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            return {};
        };
    });
    UiDriver ui(h);
    ui.now += 1;
    ui.click("topbar.action");
    ASSERT_EQ(ui.item("topbar.action")->value, "Cancel");
    ui.click("topbar.action");  // a double click: the second half lands on "Cancel"
    EXPECT_EQ(h.app->status, "Quick scan in progress...");
    ui.now += ui::kRelabelGuard;
    ui.click("topbar.action");
    EXPECT_EQ(h.app->status, "Cancelling...");
    release = true;
    while (h.app->scanning)
        ui.frame();
    EXPECT_EQ(ui.header("chip"), "Scan cancelled");
}

// A scan over before the second half of a double click lands: still one scan.
TEST(Window, ADoubleClickStartsOneScanEvenWhenTheScanEndsBetweenTheClicks) {
    std::atomic<int> scans{0};
    AppHarness h([&](AppServices& s) {
        s.scan = [&](auto&&...) -> Status {
            ++scans;
            return {};
        };
    });
    UiDriver ui(h);
    ui.now += 1;
    const auto at = ui.item("topbar.action");
    ASSERT_TRUE(at);
    ImGuiIO& io = ImGui::GetIO();
    auto click_and_let_the_scan_end = [&](int expected) {
        io.MousePos = ImVec2(at->cx(), at->cy());
        ui.frame();
        io.MouseDown[0] = true;
        ui.frame();
        io.MouseDown[0] = false;
        ui.frame();  // the scan starts here, and is over before the next frame
        while (scans < expected || h.app->scanning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            drain_scan_events(*h.app);
        }
        ui.frame();
        EXPECT_EQ(ui.item("topbar.action")->value, "Quick scan");
    };
    click_and_let_the_scan_end(1);
    click_and_let_the_scan_end(1);  // the double click's second half
    EXPECT_EQ(scans, 1);
    ui.now += ui::kRelabelGuard;
    click_and_let_the_scan_end(2);  // a click of its own
    EXPECT_EQ(scans, 2);
}

// Every text colour is readable on every surface it is drawn on (at least 4.5:1).
TEST(Window, TextColoursAreReadable) {
    using namespace ui::color;
    for (const uint32_t surface : {kPanel, kWindow, kCard, kTile})
        for (const uint32_t text : {kBright, kMuted, kGreen, kRed, kAmber, kBlue, kEmptyTitle})
            EXPECT_GE(ui::contrast_ratio(text, surface), 4.5)
                << std::hex << text << " on " << surface;
    // Filled buttons and the selected navigation entry.
    EXPECT_GE(ui::contrast_ratio(kButtonText, kPrimary), 4.5);
    EXPECT_GE(ui::contrast_ratio(kBright, kSelected), 4.5);
    EXPECT_NEAR(ui::contrast_ratio(0xffffff, 0x000000), 21.0, 1e-9);
}

TEST(Window, TextFromFilesIsShownLiterally) {
    AppHarness h;
    Detection d = result(std::string("/in/x%s%n\nline\xff.pdf.exe"), "Evil.%s%n%x##id");
    h.app->results.push_back(d);
    h.app->last_outcome = ScanOutcome::ThreatsFound;
    h.app->status = "Quarantined Evil.%s%n%x##id";
    UiDriver ui(h);
    EXPECT_EQ(ui.text("card.0.name")->value, "Evil.%s%n%x##id");
    EXPECT_EQ(ui.text("card.0.path")->value, "/in/x%s%n\\\\nline\ufffd.pdf.exe");
    EXPECT_EQ(ui.header("status"), "Quarantined Evil.%s%n%x##id");
    ui.click("nav.Threats");
    ASSERT_TRUE(ui.item("card.0.quarantine"));
}

TEST(Formats, DurationsTimesSpeedsAndCounts) {
    const std::pair<double, const char*> durations[] = {
        {0, "0.0s"},   {4.26, "4.3s"},   {59.96, "60.0s"}, {60, "1m 0s"},
        {61, "1m 1s"}, {75.4, "1m 15s"}, {119.7, "2m 0s"}, {3600.2, "60m 0s"}};
    for (auto [s, text] : durations)
        EXPECT_EQ(ui::duration_text(s), text) << s;
    EXPECT_EQ(utc_minutes_text(WallTime(std::chrono::seconds(1700000059))), "2023-11-14 22:14");
    EXPECT_EQ(utc_minutes_text(WallTime{}), "1970-01-01 00:00");
    {
        testing::ScopedEnv zone("TZ", "XYZ-2");  // two hours east of UTC, no zone files needed
        tzset();
        EXPECT_EQ(ui::local_minutes_text(WallTime(std::chrono::seconds(1700000059))),
                  "2023-11-15 00:14");
    }
    tzset();
    for (auto [n, text] : {std::pair<uint64_t, const char*>{0, "0"},
                           {999, "999"},
                           {1000, "1,000"},
                           {12453, "12,453"},
                           {1234567, "1,234,567"}})
        EXPECT_EQ(ui::grouped(n), text);
    EXPECT_EQ(ui::speed_text(10 << 20, 0), "0.0 MB/s");
    EXPECT_EQ(ui::speed_text(10 << 20, 4), "2.5 MB/s");
    EXPECT_EQ(ui::counted_label("Threats", 0), "Threats");
    EXPECT_EQ(ui::counted_label("Quarantine", 12), "Quarantine  (12)");
}

// The signatures' age from the newest database, in the user's time zone; a week is the limit.
TEST(Formats, SignatureAgeAndVersions) {
    auto zone = std::make_unique<testing::ScopedEnv>("TZ", "XYZ-2");
    tzset();
    const int64_t built = 1765706400;  // 14 Dec 2025 10:00 UTC
    const auto at = [](int64_t s) { return std::chrono::sys_seconds(std::chrono::seconds(s)); };
    const std::vector<CvdInfo> dbs = {{"main.cvd", 62, built - 90 * 86400},
                                      {"daily.cvd", 27480, built},
                                      {"bytecode.cvd", 0, std::nullopt}};
    const std::pair<int64_t, std::pair<const char*, bool>> cases[] = {
        {built + 3600, {"Signatures from 14 Dec 2025, less than a day old", false}},
        {built + 86400, {"Signatures from 14 Dec 2025, 1 day old", false}},
        {built + 7 * 86400 + 5, {"Signatures from 14 Dec 2025, 7 days old", false}},
        {built + 8 * 86400, {"Signatures from 14 Dec 2025, 8 days old", true}},
        {built - 500, {"Signatures from 14 Dec 2025, less than a day old", false}},  // clock behind
    };
    for (const auto& [now, expected] : cases) {
        const auto age = ui::signature_age(dbs, at(now));
        ASSERT_TRUE(age);
        EXPECT_EQ(age->text, expected.first);
        EXPECT_EQ(age->stale, expected.second) << expected.first;
    }
    EXPECT_FALSE(ui::signature_age({{"x.cvd", 1, std::nullopt}}, at(built)));
    zone.reset();
    tzset();
    EXPECT_EQ(ui::database_versions_text(dbs), "main 62, daily 27480, bytecode");
}

TEST(Formats, WindowGeometryReadsBackAndRejectsNonsense) {
    const ui::WindowGeometry g{-20, 40, 1400, 900};
    EXPECT_EQ(ui::parse_geometry(ui::geometry_text(g)), g);
    for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "0 0 100 900", "0 0 900 99999", "a b c d",
                            "1 2 1400 900x", "1.5 2 1400 900"})
        EXPECT_FALSE(ui::parse_geometry(bad)) << bad;
}

// Long texts are cut between characters to the width given, keeping what tells most.
TEST(Formats, ElidingAndWrappingFitTheWidth) {
    // One unit per byte, so a width is a number of bytes; "…" is three bytes.
    const ui::Measure bytes = [](std::string_view t) { return float(t.size()); };
    EXPECT_EQ(ui::elide_end("Scan complete.", 20, bytes), "Scan complete.");
    EXPECT_EQ(ui::elide_end("Scan complete. No threats found.", 13, bytes), "Scan compl\u2026");
    EXPECT_EQ(ui::elide_middle("/home/user/projects/deep/file.txt", 21, bytes),
              "/home/\u2026eep/file.txt");
    // A cut never splits a character: "ë" is two bytes.
    for (float w = 3; w < 20; ++w) {
        const std::string cut = ui::elide_middle("ëëëëëëëëëëëëëëëë", w, bytes);
        EXPECT_TRUE(is_valid_utf8(cut)) << w;
        EXPECT_LE(cut.size(), size_t(w));
    }
    EXPECT_EQ(ui::wrap_at_separators("/home/user/projects/file.txt", 12, bytes),
              "/home/user/\nprojects/\nfile.txt");
    EXPECT_EQ(ui::wrap_at_separators("/a-very-long-component/x", 8, bytes),
              "/\na-very-long-component/\nx");
    EXPECT_EQ(ui::wrap_at_separators("short", 80, bytes), "short");
}

// A window without signatures says why and offers Retry and an import; nothing can be
// scanned meanwhile.
// The dashboard claims protection only while real-time protection runs (its status file is
// fresh and its process alive); otherwise it says when the last scan was. What the guard finds
// joins the unresolved threats.
TEST(Window, TheDashboardSaysWhetherRealTimeProtectionRuns) {
    AppHarness h;
    const fs::path status_file = h.app->store.data_dir().root / kGuardStatusFile;
    const int64_t now = epoch_seconds(std::chrono::system_clock::now());
    GuardStatus running{.pid = getpid(),
                        .started_at = 1700000000,
                        .heartbeat = now,
                        .block = true,
                        .paths = "/home",
                        .files_scanned = 12345};
    ASSERT_TRUE(write_guard_status(status_file, running));
    EXPECT_TRUE(poll_guard(*h.app, now));
    UiDriver ui(h);
    EXPECT_EQ(ui.text("subtitle")->value,
              "Your system is protected by the ClamAV signature engine.");
    EXPECT_EQ(ui.text("dashboard.guard")->value.substr(0, 32), "Real-time protection on since 20");
    EXPECT_NE(ui.text("dashboard.guard")->value.find("blocking detected files \u2014 12,345 files"),
              std::string::npos)
        << ui.text("dashboard.guard")->value;
    EXPECT_FALSE(poll_guard(*h.app, now));  // nothing new
    // A detection of the guard's, recorded in the store, is listed.
    const fs::path found = h.tmp / "dl/evil.exe";
    testing::write_file(found, "evil");
    {
        std::lock_guard lock(h.app->store_mutex);
        ASSERT_TRUE(h.app->store.upsert_threat(
            Detection{.path = found, .virus_name = "Guard.Found-1"}, now, 1));
    }
    running.detections = 1;
    ASSERT_TRUE(write_guard_status(status_file, running));
    EXPECT_TRUE(poll_guard(*h.app, now));
    ASSERT_FALSE(h.app->results.empty());
    EXPECT_EQ(h.app->results.back().virus_name, "Guard.Found-1");
    // Stopped (or gone silent): no claim, and when the last scan was.
    {
        std::lock_guard lock(h.slot->mutex);
        ASSERT_TRUE(h.slot->store->insert_scan(ScanRecord{
            .started_at = WallTime(std::chrono::seconds(1700000000)), .scan_type = "Quick scan"}));
    }
    refresh_lists(*h.app);
    EXPECT_TRUE(poll_guard(*h.app, now + 60));  // its heartbeat is a minute old
    ui.frames(1);
    EXPECT_EQ(ui.text("subtitle")->value.substr(0, 52),
              "Real-time protection is off. The last scan was 2023-");
    EXPECT_FALSE(ui.text("dashboard.guard"));
}

TEST(Window, WithoutSignaturesTheDashboardSaysWhyAndOffersRetryAndImport) {
    AppHarness h;
    h.reopen(false);
    prepare_signatures(*h.app);
    UiDriver ui(h);
    EXPECT_EQ(ui.header("signatures"), "preparing");
    EXPECT_EQ(ui.header("chip"), "Starting");
    ASSERT_TRUE(
        h.job_events->send(SignatureStage{"Preparing signatures (first start only)\u2026"}));
    ui.frames(2);
    EXPECT_EQ(ui.header("card"),
              "Getting the signatures ready|Preparing signatures (first start only)\u2026");
    EXPECT_FALSE(ui.item("dashboard.retry"));
    for (const char* key : {"tile.quick", "tile.custom", "topbar.action"})
        EXPECT_FALSE(ui.item(key)->enabled) << key;
    EXPECT_EQ(ui.text("signatures.load")->value, "loading\u2026");

    ASSERT_TRUE(h.job_events->send(UpdateReport{
        std::vector<UpdateOutcome>{}, nullptr, Error{"no network connection", {}}, {}}));
    ui.frames(2);
    EXPECT_EQ(ui.header("signatures"), "missing");
    EXPECT_EQ(ui.header("chip"), "No signatures");
    EXPECT_EQ(ui.header("card"),
              "No signature database yet|Scanning needs one. It could not be got: no network "
              "connection.");
    ui.click("dashboard.retry");
    ASSERT_EQ(h.jobs.size(), 2u);
    EXPECT_EQ(h.jobs[1].kind, SignatureJobKind::Prepare);
    EXPECT_FALSE(ui.item("dashboard.retry"));  // while it runs
    ASSERT_TRUE(h.job_events->send(UpdateReport{
        std::vector<UpdateOutcome>{}, nullptr, Error{"no network connection", {}}, {}}));
    ui.frames(2);

    // Import: the chooser opens at home, goes into a folder and chooses it.
    const fs::path home = h.tmp / "home";
    fs::create_directories(home / "sigs");
    fs::create_directories(home / ".hidden");
    fs::create_directories(home / "a-folder");
    testing::ScopedEnv env("HOME", home.native());
    ui.click("dashboard.import");
    ASSERT_TRUE(ui.ui.chooser);
    EXPECT_EQ(ui.text("chooser.path")->value, home.native());
    EXPECT_EQ(ui.item("chooser.folder.0")->value, "\u25b8 a-folder");
    EXPECT_EQ(ui.item("chooser.folder.1")->value, "\u25b8 sigs");
    EXPECT_FALSE(ui.item("chooser.folder.2"));  // hidden folders are left out
    ui.click("chooser.folder.1");
    EXPECT_EQ(ui.text("chooser.path")->value, (home / "sigs").native());
    EXPECT_TRUE(ui.text("chooser.empty"));
    ui.click("chooser.choose");
    EXPECT_FALSE(ui.ui.chooser);
    ASSERT_EQ(h.jobs.size(), 3u);
    EXPECT_EQ(h.jobs[2].kind, SignatureJobKind::Import);
    EXPECT_EQ(h.jobs[2].import_from, home / "sigs");

    auto set = load_cvd_directory(h.dir.signatures);
    ASSERT_TRUE(set);
    ASSERT_TRUE(h.job_events->send(UpdateReport{std::vector<UpdateOutcome>{}, *set, std::nullopt,
                                                describe_databases(h.dir.signatures)}));
    ui.frames(2);
    EXPECT_EQ(ui.header("signatures"), "ready");
    EXPECT_EQ(ui.header("chip"), "Ready");
    EXPECT_TRUE(ui.item("tile.quick")->enabled);
    EXPECT_TRUE(ui.text("dashboard.age")->value.starts_with("Signatures from 13 Dec 2026"));
}

// The chooser of the Scan view starts at the folder typed, climbs up, shows why a folder
// cannot be opened, and puts the folder chosen into the path field; Cancel changes nothing.
TEST(Window, TheScanViewsFolderChooserFillsThePathField) {
    AppHarness h;
    fs::create_directories(h.tmp / "in/deeper");
    UiDriver ui(h);
    ui.click("nav.Scan");
    ui.type("scan.path", (h.tmp / "in").native());
    ui.click("scan.browse");
    EXPECT_EQ(ui.text("chooser.path")->value, (h.tmp / "in").native());
    ui.click("chooser.up");
    EXPECT_EQ(ui.text("chooser.path")->value, h.tmp.path().native());
    ui.click("chooser.cancel");
    EXPECT_FALSE(ui.ui.chooser);
    EXPECT_EQ(h.app->custom_path, (h.tmp / "in").native());

    ui.click("scan.browse");
    ui.click("chooser.folder.0");  // deeper
    EXPECT_EQ(ui.text("chooser.path")->value, (h.tmp / "in/deeper").native());
    ui.click("chooser.choose");
    EXPECT_EQ(h.app->custom_path, (h.tmp / "in/deeper").native());
    EXPECT_EQ(ui.item("scan.path")->value, (h.tmp / "in/deeper").native());

    ui.ui.chooser = ui::open_folder(ui::ChooserPurpose::ScanFolder, (h.tmp / "nowhere").native());
    ui.frames(2);
    EXPECT_TRUE(ui.text("chooser.error")->value.starts_with("This folder cannot be opened: "));
}

// Everything can be reached and used from the keyboard: Tab and Shift+Tab go round, the
// arrows move along a list, Enter and Space act, a dialog keeps the focus inside until Escape
// cancels it or Enter confirms it; the focus is seen, and a click hides it again.
TEST(Window, KeyboardOnlyNavigationThroughEveryView) {
    AppHarness h;
    fs::create_directories(h.tmp / "in/sub");
    UiDriver ui(h);
    EXPECT_EQ(ui.header("focus"), "");
    ui.press(ImGuiKey_Tab);
    EXPECT_EQ(ui.header("focus"), "topbar.action");
    ui.press(ImGuiKey_Tab);
    EXPECT_EQ(ui.header("focus"), "nav.Dashboard");
    ui.press(ImGuiKey_Tab, true);
    EXPECT_EQ(ui.header("focus"), "topbar.action");
    ui.press(ImGuiKey_Tab, true);  // round to the last item of the page
    EXPECT_NE(ui.header("focus"), "topbar.action");
    ui.press(ImGuiKey_Tab);
    ui.press(ImGuiKey_Tab);
    // Down the navigation list to each view, Enter opening it.
    for (const char* view : {"Scan", "Threats", "Quarantine", "History", "Settings"}) {
        ui.press(ImGuiKey_DownArrow);
        EXPECT_EQ(ui.header("focus"), std::string("nav.") + view);
        ui.press(ImGuiKey_Enter);
        EXPECT_EQ(ui.header("view"), view);
    }
    ui.press(ImGuiKey_UpArrow);
    ui.press(ImGuiKey_UpArrow);
    ui.press(ImGuiKey_UpArrow);
    ui.press(ImGuiKey_UpArrow);
    EXPECT_EQ(ui.header("focus"), "nav.Scan");
    ui.press(ImGuiKey_Space);
    EXPECT_EQ(ui.header("view"), "Scan");

    // Into the view: the scan switches, then the path field, which takes what is typed.
    while (ui.header("focus") != "scan.preset.quick")
        ui.press(ImGuiKey_Tab);
    ui.press(ImGuiKey_Space);
    EXPECT_FALSE(h.app->options.logical_rules);
    ui.press(ImGuiKey_Tab);
    EXPECT_EQ(ui.header("focus"), "scan.path");
    ImGui::GetIO().AddInputCharactersUTF8((h.tmp / "in").c_str());
    ui.frames(2);
    EXPECT_EQ(h.app->custom_path, (h.tmp / "in").native());
    ui.press(ImGuiKey_Enter);  // keys typed into the field press nothing
    EXPECT_FALSE(h.app->scanning);
    EXPECT_FALSE(ui.ui.chooser);
    ui.press(ImGuiKey_Tab);
    EXPECT_EQ(ui.header("focus"), "scan.browse");
    ui.press(ImGuiKey_Enter);
    ASSERT_TRUE(ui.ui.chooser);
    // In the dialog, Tab stays inside it.
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        ui.press(ImGuiKey_Tab);
        seen.insert(ui.header("focus"));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"chooser.up", "chooser.home", "chooser.folder.0",
                                           "chooser.choose", "chooser.cancel"}));
    ui.press(ImGuiKey_Escape);
    EXPECT_FALSE(ui.ui.chooser);
    ui.press(ImGuiKey_Enter);  // on Browse again
    ASSERT_TRUE(ui.ui.chooser);
    while (ui.header("focus") != "chooser.folder.0")
        ui.press(ImGuiKey_Tab);
    ui.press(ImGuiKey_Enter);
    EXPECT_EQ(ui.text("chooser.path")->value, (h.tmp / "in/sub").native());
    ui.press(ImGuiKey_Escape);
    ui.press(ImGuiKey_Tab);     // focus was in the dialog: the page starts again from its top
    ui.press(ImGuiKey_Escape);  // nothing to cancel
    ui.click("nav.Scan");
    EXPECT_EQ(ui.header("focus"), "");  // hidden by the click
    ui.press(ImGuiKey_Tab);
    EXPECT_NE(ui.header("focus"), "");
}

}  // namespace
}  // namespace halvorne
