// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The console's undo for --quarantine: `halvorne quarantine list|restore|delete|empty`, the
// stored path that lets a restore started anywhere put a file back in its place, and what a
// restore, delete or empty refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "core/process.hpp"
#include "support/background.hpp"
#include "support/run_halvorne.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_halvorne;
using testing::write_file;

struct Home : testing::DataHome {
    Home() : DataHome(std::vector<CvdMember>{{"main.ndb", "Evil.Pattern-1:0:*:4556494c\n"}}) {}

    // halvorne run from the directory `cwd`.
    ProcessResult run_in(const fs::path& cwd, const std::vector<std::string>& args) {
        return testing::run_halvorne_under({"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.native()},
                                           args, env);
    }
    // Quarantines `file` (written with `content` first); its entry id.
    std::string quarantine(const fs::path& file, const std::string& content) {
        write_file(file, content);
        auto scan = run_halvorne({"scan", "--quarantine", file.native()}, env);
        EXPECT_EQ(scan.exit_code, 0) << scan.err;
        EXPECT_FALSE(fs::exists(file));
        std::smatch m;
        const std::string list = run_halvorne({"quarantine", "list"}, env).out;
        EXPECT_TRUE(std::regex_search(list, m, std::regex("^([0-9]+)  Evil"))) << list;
        return m[1];
    }
    // The one blob in the vault.
    fs::path blob() const {
        for (const auto& e : fs::directory_iterator(home / "quarantine"))
            return e.path();
        return {};
    }
    bool listed() const {
        return run_halvorne({"quarantine", "list"}, env).out != "Quarantine is empty.\n";
    }
};

TEST(QuarantineCommand, UndoOnTheConsoleFromAnotherDirectory) {
    Home h;
    EXPECT_EQ(run_halvorne({"quarantine", "list"}, h.env).out, "Quarantine is empty.\n");
    write_file(h.tmp / "work/docs/evil.txt", "xxEVILxx");
    write_file(h.tmp / "work/docs/other.txt", "EVIL too");
    // Quarantined by a relative path: the report shows it as given, the row absolutely.
    auto scan = h.run_in(h.tmp / "work", {"scan", "--quarantine", "docs"});
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    EXPECT_NE(scan.out.find("  quarantined docs/evil.txt\n"), std::string::npos) << scan.out;
    auto list = run_halvorne({"quarantine", "list"}, h.env);
    EXPECT_EQ(list.exit_code, 0);
    const std::regex block("([0-9]+)  Evil.Pattern-1\n      path      " +
                           (h.tmp / "work/docs/").native() +
                           "(evil|other)\\.txt\n      severity  Malicious\n      size      8 B\n"
                           "      time      [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, block)) << list.out;
    const std::string first_id = m[1];
    const fs::path first = h.tmp / ("work/docs/" + std::string(m[2]) + ".txt");

    auto restored = h.run_in("/", {"quarantine", "restore", first_id});
    EXPECT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored " + first.native() + "\n");
    EXPECT_EQ(fs::file_size(first), 8u);

    // Failures are error reports with status 1; nothing changes.
    auto again = run_halvorne({"quarantine", "delete", first_id}, h.env);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "Error: no quarantine entry with id " + first_id + "\n");
    auto list2 = run_halvorne({"quarantine", "list"}, h.env);
    ASSERT_TRUE(std::regex_search(list2.out, m, block)) << list2.out;
    const std::string second_id = m[1];
    const fs::path second = h.tmp / ("work/docs/" + std::string(m[2]) + ".txt");
    write_file(second, "a new file in its place");
    auto onto = run_halvorne({"quarantine", "restore", second_id}, h.env);
    EXPECT_EQ(onto.exit_code, 1);
    EXPECT_TRUE(onto.err.starts_with("Error: restoring to " + second.native() + "\n")) << onto.err;
    EXPECT_EQ(read_file(second), "a new file in its place");

    auto del = run_halvorne({"quarantine", "delete", second_id}, h.env);
    EXPECT_EQ(del.exit_code, 0) << del.err;
    EXPECT_EQ(del.out, "deleted quarantine entry " + second_id + "\n");
    write_file(h.tmp / "work/third.txt", "EVIL");
    EXPECT_EQ(run_halvorne({"scan", "--quarantine", (h.tmp / "work/third.txt").native()}, h.env)
                  .exit_code,
              0);
    auto empty = run_halvorne({"quarantine", "empty", "--yes"}, h.env);
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.out, "emptied quarantine (1 items)\n");
    EXPECT_EQ(run_halvorne({"quarantine", "list"}, h.env).out, "Quarantine is empty.\n");
}

// Emptying destroys for good: on a terminal it asks, and only "y" or "yes" goes on; without a
// terminal it takes --yes. Every refusal leaves the vault as it was.
TEST(QuarantineCommand, EmptyingAsksFirst) {
    Home h;
    h.quarantine(h.tmp / "evil.txt", "EVIL");
    auto piped = run_halvorne({"quarantine", "empty"}, h.env);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_EQ(piped.err,
              "Error: emptying the quarantine destroys every file in it for good: confirm with "
              "--yes\n");
    EXPECT_TRUE(h.listed());
    // A real terminal (script's pseudo-terminal) with the answer typed at the question.
    auto on_terminal = [&](const std::string& answer) {
        return testing::run_halvorne_under(
            {"sh", "-c", "printf '%s\\n' \"$0\" | script -qec \"$*\" /dev/null", answer},
            {"quarantine", "empty"}, h.env);
    };
    for (const char* refusal : {"", "n", "no", "maybe"}) {
        auto r = on_terminal(refusal);
        EXPECT_EQ(r.exit_code, 1) << refusal;
        EXPECT_NE(r.out.find("Destroy the 1 quarantined file for good? [y/N] "), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Error: the quarantine was not emptied"), std::string::npos) << r.out;
        EXPECT_TRUE(h.listed()) << refusal;
    }
    auto yes = on_terminal("Yes");
    EXPECT_EQ(yes.exit_code, 0) << yes.out;
    EXPECT_NE(yes.out.find("emptied quarantine (1 items)"), std::string::npos) << yes.out;
    EXPECT_FALSE(h.listed());
    EXPECT_FALSE(fs::exists(h.tmp / "evil.txt"));
}

TEST(QuarantineCommand, ArgumentsThatDoNotParse) {
    Home h;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"quarantine"},
                                                 {"quarantine", "restore"},
                                                 {"quarantine", "restore", "abc"},
                                                 {"quarantine", "shred"}}) {
        auto r = run_halvorne(args, h.env);
        EXPECT_EQ(r.exit_code, 2) << args.back() << "\n" << r.err;
    }
}

// A file name that carries a line break and a copy of the listing's layout forges nothing: the
// scan report, the listing and the restore line each show it on its own line, escaped.
TEST(QuarantineCommand, ANameWithLineBreaksCannotForgeAnEntry) {
    Home h;
    const fs::path file = h.tmp / "in\n\n99  Clean.File\n      path      /etc/x\x1b[2K";
    write_file(file, "EVIL");
    auto scan = run_halvorne({"scan", "--quarantine", file.native()}, h.env);
    EXPECT_EQ(scan.exit_code, 0) << scan.err;
    const std::string shown =
        (h.tmp / "in").native() + "\\n\\n99  Clean.File\\n      path      /etc/x\\x1b[2K";
    EXPECT_NE(scan.out.find("      path  " + shown + "\n"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("  quarantined " + shown + "\n"), std::string::npos) << scan.out;
    const std::string list = run_halvorne({"quarantine", "list"}, h.env).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(list, m,
                                 std::regex("([0-9]+)  Evil.Pattern-1\n      path      ([^\n]*)\n"
                                            "      severity  Malicious\n      size      4 B\n"
                                            "      time      [-0-9: ]+\n")))
        << list;
    EXPECT_EQ(m[2], shown);
    auto restored = run_halvorne({"quarantine", "restore", m[1]}, h.env);
    EXPECT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored " + shown + "\n");
    EXPECT_EQ(read_file(file), "EVIL");
}

TEST(UpdateDbCommand, AnInterruptedUpdateLeavesNoDownloadRunning) {
    testing::TempDir tmp;
    // A download that takes its time: the stand-in curl records its pid and waits.
    write_file(tmp / "bin/curl", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n");
    fs::permissions(tmp / "bin/curl", fs::perms(0755));
    testing::Background update(
        {testing::halvorne_executable(), "update-db"},
        testing::environment_with({"HALVORNE_HOME=" + (tmp / "home").native(),
                                   "PATH=" + (tmp / "bin").native() + ":/usr/bin:/bin",
                                   "HALVORNE_MIRRORS=https://mirror.invalid"}),
        tmp / "update.log");
    pid_t curl = 0;
    for (int i = 0; i < 200 && curl == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string text = read_file(tmp / "bin/curl.pid");
        if (!text.empty()) curl = std::stoi(text);
    }
    ASSERT_GT(curl, 0) << read_file(tmp / "update.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(update.signal(SIGINT));
    EXPECT_EQ(update.wait(std::chrono::seconds(10)), 128 + SIGINT);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = kill(curl, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the download " << curl << " outlived the command";
    if (!gone) kill(curl, SIGKILL);
}

// Restoring when the way back or the vault itself is not what it was: a folder on the path
// replaced by a link, a damaged blob, another key, a kill half-way, a race, a locked store;
// and entry ids as typed.

TEST(RestoreUnderAttack, AFolderOnThePathReplacedByALinkIsNeverWrittenThrough) {
    for (const char* replaced : {"up/docs", "up"}) {
        SCOPED_TRACE(replaced);
        Home h;
        const fs::path file = h.tmp / "up/docs/evil.txt";
        const std::string id = h.quarantine(file, "xxEVILxx");
        // Whoever owns the folder puts a link to somewhere else in its place.
        fs::rename(h.tmp / replaced, h.tmp / "moved-away");
        fs::create_directories(h.tmp / "elsewhere/docs");
        fs::create_directory_symlink(
            std::string(replaced) == "up" ? h.tmp / "elsewhere" : h.tmp / "elsewhere/docs",
            h.tmp / replaced);
        auto r = run_halvorne({"quarantine", "restore", id}, h.env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: restoring to " + file.native() +
                             "\n\nCaused by:\n    a folder on the path is a symbolic link\n");
        EXPECT_FALSE(fs::exists(h.tmp / "elsewhere/docs/evil.txt"));
        EXPECT_TRUE(fs::exists(h.blob()));
        EXPECT_TRUE(h.listed());
        // With the folder back, the restore goes through, creating what is missing.
        fs::remove(h.tmp / replaced);
        fs::remove_all(h.tmp / "moved-away");
        auto again = run_halvorne({"quarantine", "restore", id}, h.env);
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(read_file(file), "xxEVILxx");
        EXPECT_FALSE(h.listed());
    }
}

TEST(RestoreUnderAttack, ADamagedBlobOrAnotherKeyNeverPassesForTheFile) {
    const struct {
        const char* what;
        std::function<void(const fs::path& blob, const fs::path& key)> damage;
    } cases[] = {
        {"cut short", [](const fs::path& b, const fs::path&) { fs::resize_file(b, 3); }},
        {"a byte flipped",
         [](const fs::path& b, const fs::path&) {
             std::string s = read_file(b);
             s[2] = static_cast<char>(s[2] ^ 1);
             write_file(b, s);
         }},
        {"a byte appended",
         [](const fs::path& b, const fs::path&) { write_file(b, read_file(b) + "x"); }},
        {"another key",
         [](const fs::path&, const fs::path& k) { write_file(k, std::string(32, 'k')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        const fs::path file = h.tmp / "docs/evil.txt";
        const std::string id = h.quarantine(file, "xxEVILxx and more");
        const fs::path blob = h.blob(), key = h.home / "vault.key";
        const std::string blob_bytes = read_file(blob), key_bytes = read_file(key);
        c.damage(blob, key);
        const std::string damaged_blob = read_file(blob), damaged_key = read_file(key);
        auto r = run_halvorne({"quarantine", "restore", id}, h.env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: restoring " + file.native() +
                             ": the quarantined data does not match its record (wrong vault.key "
                             "or damaged blob)\n");
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(blob), damaged_blob);
        EXPECT_EQ(read_file(key), damaged_key);
        EXPECT_TRUE(h.listed());
        // Put right, it restores.
        write_file(blob, blob_bytes);
        write_file(key, key_bytes);
        EXPECT_EQ(run_halvorne({"quarantine", "restore", id}, h.env).exit_code, 0);
        EXPECT_EQ(read_file(file), "xxEVILxx and more");
    }
}

// A restore killed at any moment leaves either the whole file in place (and the entry, if it was
// not forgotten yet, refuses to write over it) or nothing there, and the entry restores.
TEST(RestoreUnderAttack, ARestoreKilledHalfWayLeavesNothingThatPassesForTheFile) {
    const std::string content = "EVIL" + std::string(32u << 20, 'x');
    for (const int after_ms : {30, 90, 200}) {
        SCOPED_TRACE(after_ms);
        Home h;
        const fs::path file = h.tmp / "docs/big.bin";
        const std::string id = h.quarantine(file, content);
        {
            testing::Background restore(
                {testing::halvorne_executable(), "quarantine", "restore", id},
                testing::environment_with({"HALVORNE_HOME=" + h.home.native()}),
                h.tmp / "restore.log");
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
            restore.signal(SIGKILL);
            restore.wait(std::chrono::seconds(10));
        }
        if (fs::exists(file)) {
            EXPECT_EQ(fs::file_size(file), content.size());
            EXPECT_TRUE(read_file(file) == content);
        } else {
            EXPECT_TRUE(h.listed());
            auto retry = run_halvorne({"quarantine", "restore", id}, h.env);
            EXPECT_EQ(retry.exit_code, 0) << retry.err;
            EXPECT_TRUE(read_file(file) == content);
        }
        // Nothing left behind in the folder but the file itself.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(h.tmp / "docs"))
            ++entries;
        EXPECT_EQ(entries, 1u);
    }
}

// A blob that cannot be removed (immutable here) keeps its entry: `delete` and `empty` say so
// and fail, instead of forgetting an encrypted copy that nothing would name any more.
TEST(RestoreUnderAttack, ABlobThatCannotBeRemovedKeepsItsEntry) {
    Home h;
    const std::string first = h.quarantine(h.tmp / "a.txt", "EVIL one");
    const fs::path stuck = h.blob();
    auto chattr = run_process({"chattr", "+i", stuck.native()});
    if (!chattr || !chattr->success())
        GTEST_SKIP() << "cannot make a file immutable here: "
                     << (chattr ? chattr->err : chattr.error().message);
    // Whatever fails below, the temporary folder can still be removed afterwards.
    struct Mutable {
        fs::path file;
        ~Mutable() { (void)run_process({"chattr", "-i", file.native()}); }
    } undo{stuck};
    const std::string second = h.quarantine(h.tmp / "b.txt", "EVIL two");

    auto del = run_halvorne({"quarantine", "delete", first}, h.env);
    EXPECT_EQ(del.exit_code, 1);
    EXPECT_TRUE(del.err.starts_with("Error: removing quarantine blob " + stuck.native()))
        << del.err;
    auto empty = run_halvorne({"quarantine", "empty", "--yes"}, h.env);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_TRUE(empty.err.starts_with(
        "Error: emptied 1 of 2 quarantine entries; these could not be removed\n"))
        << empty.err;
    EXPECT_NE(empty.err.find("entry " + first + " ("), std::string::npos) << empty.err;
    const std::string list = run_halvorne({"quarantine", "list"}, h.env).out;
    EXPECT_TRUE(list.starts_with(first + "  Evil.Pattern-1\n")) << list;
    EXPECT_EQ(list.find(second + "  Evil"), std::string::npos) << list;

    ASSERT_TRUE(run_process({"chattr", "-i", stuck.native()}));
    auto again = run_halvorne({"quarantine", "empty", "--yes"}, h.env);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "emptied quarantine (1 items)\n");
    EXPECT_FALSE(fs::exists(stuck));
}

// A restore and a delete of one entry started together: one of them wins, the other is told
// there is no such entry; never are both told they succeeded.
TEST(RestoreUnderAttack, ARestoreRacingADeleteHasOneWinner) {
    Home h;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const fs::path file = h.tmp / "race/evil.bin";
        const std::string id = h.quarantine(file, "EVIL" + std::string(4u << 20, 'x'));
        const auto env = testing::environment_with({"HALVORNE_HOME=" + h.home.native()});
        const std::string exe = testing::halvorne_executable();
        std::optional<int> restored, deleted;
        {
            testing::Background restore({exe, "quarantine", "restore", id}, env,
                                        h.tmp / "restore.log");
            testing::Background del({exe, "quarantine", "delete", id}, env, h.tmp / "delete.log");
            restored = restore.wait(std::chrono::seconds(30));
            deleted = del.wait(std::chrono::seconds(30));
        }
        ASSERT_TRUE(restored && deleted);
        EXPECT_EQ(*restored + *deleted, 1)
            << read_file(h.tmp / "restore.log") << read_file(h.tmp / "delete.log");
        EXPECT_EQ(fs::exists(file), *restored == 0);
        EXPECT_FALSE(h.listed());
        fs::remove(file);
    }
}

// With the store locked by another writer (or not writable), restore, delete and empty fail
// before they touch a blob.
TEST(RestoreUnderAttack, ALockedStoreIsFoundOutBeforeABlobIsTouched) {
    Home h;
    const std::string id = h.quarantine(h.tmp / "evil.txt", "EVIL");
    const fs::path blob = h.blob();
    const std::string before = read_file(blob);
    testing::SqlLock lock(h.home / "halvorne.sqlite3");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"quarantine", "empty", "--yes"},
          {"quarantine", "delete", id},
          {"quarantine", "restore", id}}) {
        auto r = run_halvorne(args, h.env);
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_NE(r.err.find("locked"), std::string::npos) << args[1] << ": " << r.err;
        EXPECT_EQ(read_file(blob), before) << args[1];
        EXPECT_FALSE(fs::exists(h.tmp / "evil.txt")) << args[1];
    }
}

TEST(QuarantineIds, DecimalOnlyAndWithinRange) {
    Home h;
    const std::string id = h.quarantine(h.tmp / "evil.txt", "EVIL");
    ASSERT_EQ(id, "1");
    const struct {
        const char* typed;
        int status;
        const char* err;  // start of the error report, when the command ran
    } cases[] = {
        {"0x1", 2, nullptr},
        {"1e0", 2, nullptr},
        {"9223372036854775808", 2, nullptr},
        {"-9223372036854775809", 2, nullptr},
        {"010", 1, "Error: no quarantine entry with id 10\n"},  // not octal 8
        {"9223372036854775807", 1, "Error: no quarantine entry with id 9223372036854775807\n"},
    };
    for (const auto& c : cases) {
        auto r = run_halvorne({"quarantine", "delete", c.typed}, h.env);
        EXPECT_EQ(r.exit_code, c.status) << c.typed << "\n" << r.err;
        if (c.err) {
            EXPECT_EQ(r.err, c.err) << c.typed;
        }
        EXPECT_TRUE(h.listed()) << c.typed;
    }
    auto r = run_halvorne({"quarantine", "delete", "0001"}, h.env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "deleted quarantine entry 1\n");
}

}  // namespace
}  // namespace halvorne
