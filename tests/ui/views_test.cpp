// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The Scan, Threats, Quarantine, History and Settings views, through their drawn items.
#include <gtest/gtest.h>

#include "support/archives.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "ui_driver.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::UiDriver;

// Clicks and types through the views and checks both what was drawn and what changed in the
// application's state, files and database. Each test makes an AppHarness first and a UiDriver on
// it afterwards, since the driver keeps a reference to the harness. The driver's actions run
// frames before they return, so the snapshot can be checked straight after them; a change made
// directly to the state needs a frame of its own. Files containing "EVIL" serve as the threats.
// selected() needs its item to be drawn, because it reads the value without a check.
bool selected(const UiDriver& ui, const std::string& key) {
    return ui.item(key)->value.ends_with(" [selected]");
}

TEST(ScanView, PresetsFollowTheSwitchesAndRestoreTheDefaults) {
    AppHarness h;
    UiDriver ui(h);
    ui.click("nav.Scan");
    EXPECT_TRUE(selected(ui, "scan.preset.full"));
    EXPECT_FALSE(selected(ui, "scan.preset.quick"));
    EXPECT_EQ(ui.item("scan.check.file_hashes")->value, "File hashes [x]");
    EXPECT_EQ(ui.item("scan.check.follow_symlinks")->value, "Follow symlinks");

    // Changed behind the view's back: the preset has to reset these two as well as the switches it
    // shows.
    h.app->options.excluded_paths.push_back("/mine");
    h.app->options.max_depth = 3;
    ui.click("scan.check.follow_symlinks");
    EXPECT_TRUE(h.app->options.follow_symlinks);
    ui.click("scan.preset.quick");
    ScanOptions quick = default_scan_options();
    // Quick is the defaults with these two checks off, so the expected values are derived from
    // default_scan_options.
    quick.section_hashes = quick.logical_rules = false;
    EXPECT_EQ(h.app->options.excluded_paths, quick.excluded_paths);
    EXPECT_EQ(h.app->options.max_depth, 0u);
    EXPECT_FALSE(h.app->options.follow_symlinks);
    EXPECT_FALSE(h.app->options.section_hashes || h.app->options.logical_rules);
    EXPECT_TRUE(selected(ui, "scan.preset.quick"));
    EXPECT_FALSE(selected(ui, "scan.preset.full"));

    // Section hashes back on with file hashes off: neither preset.
    ui.click("scan.check.section_hashes");
    ui.click("scan.check.file_hashes");
    // Neither mark is a stored choice: each has to follow the switches as they stand now.
    EXPECT_FALSE(selected(ui, "scan.preset.full"));
    EXPECT_FALSE(selected(ui, "scan.preset.quick"));
    ui.click("scan.preset.full");
    EXPECT_TRUE(h.app->options.file_hashes && h.app->options.section_hashes &&
                h.app->options.logical_rules);
}

TEST(ScanView, TheCheckBoxesWrapIntoRowsThatFit) {
    AppHarness h;
    UiDriver ui(h);
    ui.click("nav.Scan");
    const auto first = ui.item("scan.check.file_hashes"),
               last = ui.item("scan.check.follow_symlinks");
    // 1180 is the display width UiDriver sets, so a box whose right edge is beyond it would be cut
    // off.
    for (const char* k : {"scan.check.section_hashes", "scan.check.byte_patterns",
                          "scan.check.logical_rules", "scan.check.name_rules"})
        EXPECT_LT(ui.item(k)->x1, 1180) << k;
    // y grows downwards; equal values are allowed, for when the boxes fit in one row.
    EXPECT_LE(first->y0, last->y0);
}

TEST(ScanView, ThePathFieldIsTrimmedAndABlankOneDoesNothing) {
    AppHarness h;
    const fs::path dir = h.tmp / "some dir";
    h.file("some dir/e.txt", "EVIL");
    UiDriver ui(h);
    ui.click("nav.Scan");
    ui.type("scan.path", "  \t ");
    ui.click("scan.start");
    // A blank path must not start a scan, nor leave a history entry or a message.
    EXPECT_FALSE(h.app->scanning);
    EXPECT_TRUE(h.app->history.empty());
    EXPECT_EQ(h.app->status, "Ready");

    // The field takes no tab from the keyboard; a pasted one arrives like this.
    h.app->custom_path = "  " + dir.native() + "\t";
    ui.frame();
    EXPECT_EQ(ui.item("scan.path")->value, "  " + dir.native() + "\t");
    ui.click("scan.start");
    h.finish();
    // The scan gets the trimmed path, with the inner space of "some dir" kept.
    EXPECT_EQ(h.app->locations, std::vector<fs::path>{dir});
    EXPECT_EQ(h.app->custom_path, "  " + dir.native() + "\t");  // left as typed
    ui.frames(3);
    // One result: one card and "Quarantine all" in both headers.
    EXPECT_TRUE(ui.text("card.0.name"));
    EXPECT_FALSE(ui.text("card.1.name"));
    EXPECT_TRUE(ui.item("results.quarantine_all"));
    ui.click("nav.Threats");
    EXPECT_TRUE(ui.item("card.0.quarantine"));
    EXPECT_TRUE(ui.item("threats.quarantine_all"));
    // This was the sole result, so the list falls back to its empty title and the navigation label
    // gains the count.
    ui.click("threats.quarantine_all");
    EXPECT_EQ(h.app->status, "Quarantined 1 item(s)");
    EXPECT_EQ(ui.text("empty.title")->value, "No threats detected");
    EXPECT_EQ(ui.text("nav.Quarantine.label")->value, "Quarantine  (1)");
}

// Files and folders dropped onto the window are scanned at once; "~" in the field is the home.
TEST(ScanView, DroppedPathsAreScannedAndATildeIsTheHome) {
    AppHarness h;
    const fs::path a = h.file("in/a.txt", "EVIL");
    h.file("other/b.txt", "EVIL too");
    UiDriver ui(h);
    // Stands in for a drop on the window: the next frame picks the paths up and starts the scan
    // without a click.
    ui.ui.dropped = {a.native(), (h.tmp / "other").native()};
    ui.frame();
    h.finish();
    EXPECT_EQ(h.app->locations, (std::vector<fs::path>{a, h.tmp / "other"}));
    EXPECT_EQ(h.app->status, "Scan complete. 2 threat(s) found.");
    ui.frame();
    // The driver never left the first view by a click, so the drop itself must have led to the
    // Scan view.
    EXPECT_EQ(ui.header("view"), "Scan");

    // HOME points at the "in" folder, so the expansion can be checked without touching the user's
    // real home.
    testing::ScopedEnv home("HOME", (h.tmp / "in").native());
    ui.type("scan.path", "~");
    ui.click("scan.start");
    h.finish();
    EXPECT_EQ(h.app->locations, std::vector<fs::path>{h.tmp / "in"});
}

TEST(ScanView, QuarantineFromACardActsOnThatResult) {
    AppHarness h;
    const fs::path a = h.file("t/a.txt", "EVIL a"), b = h.file("t/b.txt", "EVIL b");
    h.scan({h.tmp / "t"});
    UiDriver ui(h);
    ui.click("nav.Threats");
    // Newest first: the second card is the first result.
    const std::string second = h.app->results[0].path.native();
    // Cards run opposite to the results: with two of them, card 1 is results[0]. Its path was
    // copied beforehand because the click removes that result.
    ui.click("card.1.quarantine");
    EXPECT_FALSE(fs::exists(second));
    // Which file was scanned first is not assumed; whichever was not on the card must still be
    // there.
    EXPECT_TRUE(fs::exists(second == a.native() ? b : a));
    EXPECT_EQ(h.app->results.size(), 1u);  // the card leaves at once
    EXPECT_FALSE(ui.item("card.1.quarantine"));
    EXPECT_EQ(ui.text("nav.Threats.label")->value, "Threats  (1)");
    // Undo puts it back, file and card.
    ui.click("status.undo");
    EXPECT_TRUE(fs::exists(second));
    EXPECT_EQ(h.app->results.size(), 2u);
    EXPECT_FALSE(ui.item("status.undo"));
    // The offer lasts a few seconds.
    ui.click("card.0.quarantine");
    ASSERT_TRUE(ui.item("status.undo"));
    // Moves the driver's clock on by nine seconds, past the end of the offer, so the test needn't
    // sleep.
    ui.now += 9;
    ui.frames(2);
    EXPECT_FALSE(ui.item("status.undo"));
    // The expired offer is gone from the application's state too, not just from the screen.
    EXPECT_FALSE(h.app->undo);
}

// A quarantine that fails says so on the card, in plain words, and in the status line.
TEST(ScanView, AFailedQuarantineIsShownOnTheCard) {
    AppHarness h;
    const fs::path a = h.file("t/a.txt", "EVIL a");
    h.scan({h.tmp / "t"});
    UiDriver ui(h);
    ui.click("nav.Threats");
    // The content now differs from what was scanned, and that makes the quarantine refuse the
    // file.
    testing::write_file(a, "EVIL a, changed");
    ui.click("card.0.quarantine");
    EXPECT_EQ(ui.text("card.0.error")->value,
              "Could not quarantine this file: file changed since it was scanned: " + a.native());
    // The status line has the bare file name before the reason, while the card says "this file".
    EXPECT_EQ(ui.header("status"),
              "Could not quarantine a.txt: file changed since it was scanned: " + a.native());
}

TEST(QuarantineView, RestoreDeleteAndAConfirmedEmpty) {
    AppHarness h;
    const fs::path a = h.file("t/a.txt", "EVIL a"), b = h.file("t/b.txt", "EVIL b"),
                   c = h.file("t/c.txt", "EVIL c");
    h.scan({h.tmp / "t"});
    quarantine_all(*h.app);
    ASSERT_EQ(h.app->quarantine.size(), 3u);
    UiDriver ui(h);
    ui.click("nav.Quarantine");
    // A copy, because restoring takes the entry out of the list while its path and id are still
    // needed.
    const QuarantineEntry first = h.app->quarantine[0];
    // Rows are keyed by the entry's id, so the key still means the same entry after others have
    // gone.
    const std::string k = "quarantine." + std::to_string(first.id);
    EXPECT_EQ(ui.text(k + ".name")->value, "Test.Pattern-1");
    EXPECT_EQ(ui.text(k + ".path")->value, first.original_path);
    // "EVIL a" is six bytes long; what follows the bullet is not checked.
    EXPECT_TRUE(ui.text(k + ".detail")->value.starts_with("6 B \u2022 "));

    // Restoring onto a file that is back in place fails and keeps the entry.
    testing::write_file(first.original_path, "new");
    ui.click(k + ".restore");
    EXPECT_TRUE(h.log_lines().back().starts_with("error: restore failed: restoring to " +
                                                 first.original_path))
        << h.log_lines().back();
    EXPECT_TRUE(ui.item(k + ".restore"));
    // Said where it happened, in plain words.
    EXPECT_EQ(ui.text(k + ".error")->value,
              "Could not restore this file: a file already exists at that path");
    EXPECT_EQ(h.app->status, "Could not restore " +
                                 fs::path(first.original_path).filename().native() +
                                 ": a file already exists at that path");
    // With the obstacle gone the same button works, and the success must also clear the error kept
    // for this entry.
    fs::remove(first.original_path);
    ui.click(k + ".restore");
    EXPECT_EQ(h.log_lines().back(), "info: restored " + first.original_path);
    EXPECT_FALSE(h.app->entry_errors.contains(first.id));
    EXPECT_FALSE(ui.item(k + ".restore"));
    EXPECT_EQ(ui.text("nav.Quarantine.label")->value, "Quarantine  (2)");

    // The list has moved up by now, so index 0 is one of the two entries left.
    const std::string second = "quarantine." + std::to_string(h.app->quarantine[0].id);
    ui.click(second + ".delete");
    EXPECT_EQ(h.app->status, "Quarantine entry deleted");
    ASSERT_EQ(h.app->quarantine.size(), 1u);

    // Empty asks first; Cancel keeps everything.
    ui.click("quarantine.empty");
    EXPECT_EQ(h.app->quarantine.size(), 1u);
    // One entry is left of three, after one restore and one deletion.
    EXPECT_EQ(ui.text("quarantine.confirm_text")->value,
              "Delete all 1 quarantined file(s) for good? They cannot be restored afterwards.");
    ui.click("quarantine.cancel");
    EXPECT_FALSE(ui.item("quarantine.confirm"));
    EXPECT_EQ(h.app->quarantine.size(), 1u);
    // From the keyboard: Enter alone destroys nothing, Escape cancels.
    ui.click("quarantine.empty");
    // Enter must neither confirm nor close the question; Escape then closes it, and the count
    // below shows that the entry survived both.
    ui.press(ImGuiKey_Enter);
    EXPECT_TRUE(ui.item("quarantine.confirm"));
    ui.press(ImGuiKey_Escape);
    EXPECT_FALSE(ui.item("quarantine.confirm"));
    EXPECT_EQ(h.app->quarantine.size(), 1u);
    ui.click("quarantine.empty");
    ui.click("quarantine.confirm");
    EXPECT_EQ(h.log_lines().back(), "info: emptied quarantine (1 items)");
    EXPECT_EQ(ui.text("empty.title")->value, "Quarantine is empty");
    EXPECT_EQ(ui.text("nav.Quarantine.label")->value, "Quarantine");
    EXPECT_FALSE(ui.item("quarantine.empty"));
}

TEST(HistoryView, NewestFiftyWithColouredThreatCountsAndDurations) {
    AppHarness h;
    {
        // The records go straight into the store, so its mutex is held for the whole loop; the
        // block lets go of it before the lists are read again.
        std::lock_guard lock(h.slot->mutex);
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(h.slot->store->insert_scan(
                ScanRecord{.started_at = WallTime(std::chrono::seconds(1700000000 + 60 * i)),
                           .scan_type = "Custom scan",
                           .files_scanned = uint64_t(i),
                           .bytes_scanned = 1536,
                           .threats_found = uint64_t(i % 3),
                           .duration_secs = i == 59 ? 75.4 : 4.26}));
    }
    // The inserts bypassed the application, and its history list is stale until this reads it
    // again.
    refresh_lists(*h.app);
    UiDriver ui(h);
    ui.click("nav.History");
    EXPECT_EQ(ui.text("heading")->value, "Scan history");
    // Row 0 is the last record, i = 59: it starts 59 minutes after the first, at 23:12 where the
    // first has 22:13.
    EXPECT_EQ(ui.text("history.0.when")->value, "2023-11-14 23:12");
    EXPECT_EQ(ui.text("history.0.type")->value, "Custom scan");
    EXPECT_EQ(ui.text("history.0.files")->value, "59");
    // 1536 bytes are 1.5 times 1024.
    EXPECT_EQ(ui.text("history.0.data")->value, "1.5 KB");
    // 59 % 3 is 2.
    EXPECT_EQ(ui.text("history.0.threats")->value, "2");
    // 75.4 seconds are shown as whole minutes and seconds, while the 4.26 of the next row is below
    // a minute and keeps one decimal.
    EXPECT_EQ(ui.text("history.0.duration")->value, "1m 15s");
    EXPECT_EQ(ui.text("history.1.duration")->value, "4.3s");
    EXPECT_EQ(h.app->history.size(), 50u);
    // Scrolling down reaches the 50th and last row.
    ASSERT_TRUE(ui.scroll_to(600, 400, "history.49.files"));
    // The newest fifty of the sixty are i = 59 down to 10, so row 49 shows 10 files.
    EXPECT_EQ(ui.text("history.49.files")->value, "10");
    EXPECT_FALSE(ui.text("history.50.files"));
}

TEST(SettingsView, SignatureCardOneUpdateAndTheNewest200LogLines) {
    AppHarness h;
    UiDriver ui(h);
    ui.click("nav.Settings");
    EXPECT_EQ(ui.text("settings.databases")->value, "main 1");
    // The rest of the text is the age, which changes with the day the test runs, so the start
    // alone is compared.
    EXPECT_TRUE(ui.text("settings.age")->value.starts_with("Signatures from 13 Dec 2026, "))
        << ui.text("settings.age")->value;
    EXPECT_EQ(ui.text("settings.total")->value, "4");
    EXPECT_EQ(ui.text("settings.hash_section")->value, "1 / 0");
    EXPECT_EQ(ui.text("settings.patterns_logical")->value, "1 / 1");
    EXPECT_TRUE(ui.text("settings.load_time")->value.ends_with("s"));
    EXPECT_TRUE(ui.item("settings.update")->enabled);
    ui.click("settings.update");
    EXPECT_FALSE(ui.item("settings.update")->enabled);
    // A second click while the button is disabled must not queue another job; the count below
    // stays at one.
    ui.click("settings.update");
    EXPECT_EQ(h.jobs.size(), 1u);
    EXPECT_EQ(ui.text("log.0")->value, " info  signature update requested");

    for (int i = 0; i < 300; ++i)
        log_activity(*h.app, i % 2 ? ActivityLevel::Warn : ActivityLevel::Error,
                     "line " + std::to_string(i));
    ui.frames(2);
    EXPECT_EQ(ui.text("log.0")->value, " warn  line 299");
    // The page first, down to the log below the settings, then the log itself.
    ImGui::GetIO().MousePos = ImVec2(600, 150);
    // The wheel scrolls what lies under the pointer: here the page, with the pointer near its top.
    for (int i = 0; i < 30; ++i) {
        ImGui::GetIO().MouseWheel = -5;
        ui.frame();
    }
    // The log's first line must be inside the 760-pixel window before the pointer can be put over
    // the log.
    ASSERT_LT(ui.text("log.0")->y0, 700);
    EXPECT_EQ(ui.text("log.1")->value, "error  line 298");
    // The pointer goes 40 pixels below the first line, so from here the wheel moves the log and
    // not the page.
    ASSERT_TRUE(ui.scroll_to(600, ui.text("log.0")->y0 + 40, "log.199"));
    // 299 - 199 is 100, an even number and so an error; an entry 200 would be one more than the
    // view shows.
    EXPECT_EQ(ui.text("log.199")->value, "error  line 100");
    EXPECT_FALSE(ui.text("log.200"));
}

// Ignore asks first, naming the rule and the file; once confirmed the file is on the
// allow-list and the next scan keeps it back, with a trace; Remove in Settings undoes it.
TEST(ThreatsView, IgnoreAsksThenAllowsTheFileUntilRemovedInSettings) {
    AppHarness h;
    const fs::path evil = h.file("t/evil.txt", "xxEVILxx");
    h.scan({h.tmp / "t"});
    UiDriver ui(h);
    ui.click("nav.Threats");
    ASSERT_TRUE(ui.item("card.0.ignore"));
    // Cancelled: nothing changes.
    ui.click("card.0.ignore");
    EXPECT_EQ(ui.text("ignore.question")->value, "Stop reporting Test.Pattern-1 for this file?");
    EXPECT_EQ(ui.text("ignore.path")->value, evil.native());
    ui.click("ignore.cancel");
    EXPECT_FALSE(ui.text("ignore.question"));
    EXPECT_EQ(h.app->results.size(), 1u);
    // Cancelling must leave the database alone too, not just the list on the screen.
    EXPECT_EQ(h.sql("SELECT COUNT(*) FROM allow_list"), "0\n");

    ui.click("card.0.ignore");
    ui.click("ignore.confirm");
    EXPECT_FALSE(ui.text("ignore.question"));
    EXPECT_TRUE(h.app->results.empty());
    EXPECT_EQ(h.sql("SELECT signature, path FROM allow_list"),
              "Test.Pattern-1|" + evil.native() + "\n");
    EXPECT_EQ(ui.header("status"),
              "Ignored Test.Pattern-1: not reported again while the file is unchanged");

    // The file is the same and unchanged, so the detection is counted as allowed and not listed.
    h.scan({h.tmp / "t"});
    EXPECT_TRUE(h.app->results.empty());
    EXPECT_EQ(h.app->status, "Scan complete. No threats found. 1 detection(s) allowed.");

    ui.click("nav.Settings");
    EXPECT_EQ(ui.text("settings.allow.1.rule")->value, "Test.Pattern-1");
    EXPECT_EQ(ui.text("settings.allow.1.path")->value, evil.native());
    ui.click("settings.allow.1.remove");
    EXPECT_FALSE(ui.text("settings.allow.1.rule"));
    EXPECT_TRUE(ui.text("settings.allow.empty"));
    // The file was never touched, so its return to the results comes from the removal alone.
    h.scan({h.tmp / "t"});
    EXPECT_EQ(h.app->results.size(), 1u);
}

// The exclusion fields show the saved patterns, save to the configuration file, and keep a bad
// pattern's text for the user to mend.
TEST(SettingsView, ExclusionsAreEditedSavedAndApplied) {
    AppHarness h;
    h.file("t/a.txt", "EVIL");
    h.file("t/skip/b.txt", "EVIL");
    h.file("t/c.log", "EVIL");
    UiDriver ui(h);
    ui.click("nav.Settings");
    EXPECT_EQ(ui.item("settings.exclude_files")->value, "");
    // The button stays disabled until the fields differ from what is saved.
    EXPECT_FALSE(ui.item("settings.save_exclusions")->enabled);

    // The "[" opens a set that is never closed, which makes the pattern invalid.
    ui.type("settings.exclude_files", "[oops");
    ui.click("settings.save_exclusions");
    EXPECT_TRUE(
        ui.header("status").starts_with("Exclusions not saved: exclusion pattern \"[oops\""))
        << ui.header("status");
    EXPECT_EQ(ui.item("settings.exclude_files")->value, "[oops");
    // A refused save must not create the file, not even with the valid parts.
    EXPECT_FALSE(fs::exists(h.app->config_file));

    // Mended by typing on: the set closed, and a second pattern on a line of its own.
    ui.type("settings.exclude_files", "]\n*.log\n\n  ");
    ui.type("settings.exclude_folders", "skip");
    ui.click("settings.save_exclusions");
    EXPECT_EQ(ui.header("status"), "Exclusions saved");
    // Typing went on after "[oops", so the first line is now "[oops]"; the blank lines after
    // "*.log" are no patterns.
    EXPECT_EQ(h.app->config, (UserConfig{{"[oops]", "*.log"}, {"skip"}}));
    // After the save the field shows the patterns as stored, one to a line, without the blank
    // lines. The snapshot writes a newline as a backslash and an n.
    EXPECT_EQ(ui.item("settings.exclude_files")->value, "[oops]\\n*.log\\n");  // as recorded
    EXPECT_FALSE(ui.item("settings.save_exclusions")->enabled);
    std::vector<std::string> warnings;
    // Reading the file back shows that what was saved is what the application now uses.
    EXPECT_EQ(*read_config(h.app->config_file, warnings), h.app->config);

    h.scan({h.tmp / "t"});
    ASSERT_EQ(h.app->results.size(), 1u);
    EXPECT_EQ(h.app->results[0].path, h.tmp / "t/a.txt");
    // Of the three files, c.log falls to the file pattern and skip/b.txt to the folder one. A
    // count of 1 shows they were not scanned at all, rather than scanned and then hidden.
    EXPECT_EQ(h.app->live.files_scanned, 1u);
}

// A threat inside an archive: the card names the member chain; "Inside archives" turns it off.
TEST(ThreatsView, ACardNamesTheMemberInsideAnArchive) {
    AppHarness h;
    // The member's name has a newline in it, to see how the card and the database each treat it.
    h.file("t/mail.zip", testing::make_archive({"zip"}, {{"att/run\n.txt", "an EVIL one"}}));
    UiDriver ui(h);
    ui.click("nav.Scan");
    EXPECT_EQ(ui.item("scan.check.archives")->value, "Inside archives [x]");
    h.scan({h.tmp / "t"});
    ui.click("nav.Threats");
    EXPECT_EQ(ui.text("card.0.path")->value, (h.tmp / "t/mail.zip").native());
    EXPECT_EQ(ui.text("card.0.member")->value, "\u2192 att/run\\\\n.txt");  // as recorded
    // The database keeps the name with its real newline; the escaping belongs to the display.
    EXPECT_EQ(h.sql("SELECT path, member FROM threats"),
              (h.tmp / "t/mail.zip").native() + "|att/run\n.txt\n");
    ui.click("nav.Scan");
    ui.click("scan.check.archives");
    EXPECT_FALSE(h.app->options.archives);
    // The archive is the single file here, so with the switch off this scan finds nothing.
    h.scan({h.tmp / "t"});
    EXPECT_EQ(h.app->status, "Scan complete. No threats found.");
    EXPECT_EQ(h.app->results.size(), 1u);  // found before, and still there
}

}  // namespace
}  // namespace halvorne
