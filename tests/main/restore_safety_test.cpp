// Restoring from the vault when the way back or the vault itself is not what it was: a folder
// on the path replaced by a link, a damaged blob, another key; and entry ids as typed.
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
    auto empty = run_halvorne({"quarantine", "empty"}, h.env);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_TRUE(empty.err.starts_with(
        "Error: emptied 1 of 2 quarantine entries; these could not be removed\n"))
        << empty.err;
    EXPECT_NE(empty.err.find("entry " + first + " ("), std::string::npos) << empty.err;
    const std::string list = run_halvorne({"quarantine", "list"}, h.env).out;
    EXPECT_TRUE(list.starts_with(first + "  Evil.Pattern-1\n")) << list;
    EXPECT_EQ(list.find(second + "  Evil"), std::string::npos) << list;

    ASSERT_TRUE(run_process({"chattr", "-i", stuck.native()}));
    auto again = run_halvorne({"quarantine", "empty"}, h.env);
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
    for (const std::vector<std::string>& args : {std::vector<std::string>{"quarantine", "empty"},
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
