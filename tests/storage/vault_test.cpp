// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.hpp"
#include "engine/digest.hpp"
#include "storage/vault.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "vault_fixture.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::Vault;

TEST(VaultTransform, XorWithTheWholeKeyLength) {
    // Zero data makes the output show the key stream itself. With 40 key bytes valued 1 to 40,
    // out[32] is key[32] = 33, and a transform that stopped at 32 bytes would give 1 there;
    // out[40] wraps round to key[0] = 1.
    const std::vector<uint8_t> data(100, 0);
    std::vector<uint8_t> key(40);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i + 1);
    const auto out = vault_transform(data, key);
    EXPECT_EQ(out[32], 33);  // key byte 32, not key byte 0
    EXPECT_EQ(out[40], 1);
    // XOR undoes itself, so a second pass with the same key returns the input. An empty key must
    // leave the data as it is, with no division by a zero key length.
    EXPECT_EQ(vault_transform(out, key), data);
    EXPECT_EQ(vault_transform(data, {}), data);
}

TEST(VaultName, PrefixNameAndProcess) {
    // The first 16 of the 64 hash characters are kept. Space, slash, colon and backslash turn into
    // underscores, while the dot and the hyphen stay, and the process id comes last.
    EXPECT_EQ(vault_name_for(std::string(64, 'a'), "Win.Trojan x/y:z\\w-1", 42),
              "aaaaaaaaaaaaaaaa_Win.Trojan_x_y_z_w-1_42");
    // A hash shorter than 16 characters is used whole, and bytes outside ASCII pass through
    // unchanged.
    EXPECT_EQ(vault_name_for("abc", "\xC3\xA9", 7), "abc_\xC3\xA9_7");
}

TEST(Quarantine, RoundTrips) {
    const struct {
        const char* what;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"plain file", "malicious bytes\n", 0640},
        {"empty file", "", 0600},
        {"no permission bits", "x", 0},
        {"set-id bits (restored without them)", "y", 04755},
        {"large file", std::string(3 << 20, 'z'), 0644},
    };
    for (const auto& c : cases) {
        // Only root reads a file with no permission bits.
        if (c.mode == 0 && geteuid() != 0) continue;
        // A fresh vault for each case, so that the key file and the rows checked below come from
        // this one quarantine.
        Vault v;
        const fs::path file = v.tmp / "docs/sub/evil.bin";
        write_file(file, c.content);
        // The mode is set after writing, because the mode a new file gets depends on the umask.
        chmod(file.c_str(), c.mode);
        auto entry = quarantine_file(v.store, v.detection(file));
        ASSERT_TRUE(entry) << c.what << ": " << entry.error().message;
        EXPECT_FALSE(fs::exists(file)) << c.what;
        const fs::path blob = v.dir.quarantine / entry->vault_name;
        // XOR keeps the length, so the blob is as long as the original, and an empty file still
        // gets a blob of zero bytes.
        EXPECT_EQ(fs::file_size(blob), c.content.size());
        // The blob is private to its owner whatever the original allowed; the original mode has to
        // come back from the entry.
        EXPECT_EQ(v.mode_of(blob), 0600u) << c.what;
        EXPECT_EQ(v.mode_of(v.dir.vault_key), 0600u);
        EXPECT_EQ(fs::file_size(v.dir.vault_key), 32u);
        // The recorded hash is that of the original bytes, not of the scrambled blob.
        EXPECT_EQ(entry->sha256,
                  hex_lower(sha256_of(
                      {reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size()})));
        EXPECT_EQ(entry->size, c.content.size());
        // Scrambled (a one-byte file may meet a zero key byte, so only longer ones tell).
        if (c.content.size() >= 16) {
            EXPECT_NE(read_file(blob), c.content);
        }
        fs::remove_all(v.tmp / "docs");  // restore recreates the directory chain
        auto restored = restore_entry(v.store, entry->id);
        ASSERT_TRUE(restored) << c.what << ": " << restored.error().message;
        EXPECT_EQ(*restored, file);
        EXPECT_EQ(read_file(file), c.content) << c.what;
        // The mask drops the set-id bits: 04755 comes back as 0755. The other modes in the table
        // come back unchanged.
        EXPECT_EQ(v.mode_of(file), c.mode & 0777) << c.what;
        EXPECT_FALSE(fs::exists(blob));
        EXPECT_TRUE(v.store.list_quarantine()->empty());
    }
}

// A row whose mode cannot be read (out of range, edited by hand): the restored file gets what
// creating it would give, and the process-wide umask, which other threads read, is never
// changed on the way.
// Copies of one infected file, quarantined by one process: each gets its own blob and goes
// back to its own place.
TEST(Quarantine, CopiesOfOneFileEachGetTheirOwnBlob) {
    Vault v;
    std::vector<fs::path> files;
    std::vector<int64_t> ids;
    for (const char* name : {"a/evil.bin", "b/evil.bin", "c/copy.bin"}) {
        files.push_back(v.tmp / name);
        write_file(files.back(), "the same malicious bytes\n");
        auto entry = quarantine_file(v.store, v.detection(files.back()));
        ASSERT_TRUE(entry) << name << ": " << entry.error().message;
        EXPECT_FALSE(fs::exists(files.back()));
        ids.push_back(entry->id);
    }
    // The copies share content and process id, so neither the hash nor the process part of a blob
    // name can tell them apart. Three files in the directory show that no blob replaced another.
    EXPECT_EQ(std::distance(fs::directory_iterator(v.dir.quarantine), {}), 3);
    for (size_t i = 0; i < ids.size(); ++i) {
        auto restored = restore_entry(v.store, ids[i]);
        ASSERT_TRUE(restored) << restored.error().message;
        // The returned path is checked against the one quarantined under that id, since swapped
        // entries would not show in the content, which is the same for the three.
        EXPECT_EQ(*restored, files[i]);
        EXPECT_EQ(read_file(files[i]), "the same malicious bytes\n");
    }
}

TEST(Quarantine, AnEntryWithoutAUsableModeGetsWhatACreationGives) {
    Vault v;
    const fs::path file = v.tmp / "old/evil.bin";
    write_file(file, "bytes");
    auto entry = quarantine_file(v.store, v.detection(file));
    ASSERT_TRUE(entry);
    // -1 is no valid mode, so the restore has to fall back on the creation default, which under
    // the umask below is 0666 & ~027 = 0640.
    ASSERT_TRUE(testing::sql_exec(v.dir.database, "UPDATE quarantine SET mode = -1"));
    const mode_t before = umask(027);
    auto restored = restore_entry(v.store, entry->id);
    // umask can be read only by setting it, so this one call both puts the old mask back and
    // returns the one the restore left behind. It comes before the assertions because a failing
    // ASSERT returns at once and would leave 027 in force for later tests.
    const mode_t during = umask(before);
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(during, 027u);
    EXPECT_EQ(v.mode_of(file), 0640u);
    EXPECT_EQ(read_file(file), "bytes");
}

TEST(Quarantine, RowAndThreatStatus) {
    Vault v;
    const fs::path file = v.tmp / "a.exe";
    write_file(file, "abc");
    chmod(file.c_str(), 0644);
    // The threat row has to exist before the quarantine, as the status checks below follow this
    // row. It is stored as Suspicious while the quarantine row reads Malicious, so the quarantine
    // row does not take its severity from here.
    ASSERT_TRUE(v.store.upsert_threat(Detection{.path = file,
                                                .virus_name = "Sig",
                                                .kind = DetectionKind::HashMatch,
                                                .severity = Severity::Suspicious,
                                                .size = 3},
                                      1, 1));
    // The SHA-256 of "abc", the content written above. Its first 16 digits open the vault name
    // checked below.
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    auto entry = quarantine_file(v.store, v.detection(file, "Sig", sha));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->vault_name, "ba7816bf8f01cfea_Sig_" + std::to_string(getpid()));
    // The mode column holds the file type bits as well as the permissions: 0100644, which the
    // query prints in decimal as 33188.
    EXPECT_EQ(v.sql("SELECT original_path, virus_name, sha256, size, vault_name, severity, mode "
                    "FROM quarantine"),
              file.native() + "|Sig|" + sha + "|3|" + entry->vault_name + "|Malicious|" +
                  std::to_string(0100644) + "\n");
    EXPECT_EQ(v.sql("SELECT status FROM threats"), "quarantined\n");
    ASSERT_TRUE(restore_entry(v.store, entry->id));
    EXPECT_EQ(v.sql("SELECT status FROM threats"), "restored\n");
    // The restore put the file back, so it can be quarantined a second time. Deleting that entry
    // must remove the blob too, which leaves the directory empty.
    entry = quarantine_file(v.store, v.detection(file, "Sig"));
    ASSERT_TRUE(entry);
    ASSERT_TRUE(delete_entry(v.store, entry->id));
    EXPECT_EQ(v.sql("SELECT status FROM threats"), "deleted\n");
    EXPECT_TRUE(fs::is_empty(v.dir.quarantine));
}

TEST(Quarantine, KeysOfTheKeyFile) {
    Vault v;
    // The key bytes run from 0x80 to 0xA7, all different and none zero, so each position can be
    // recognised in the blob.
    std::string long_key(40, '\0');
    for (int i = 0; i < 40; ++i)
        long_key[i] = static_cast<char>(0x80 + i);
    write_file(v.dir.vault_key, long_key);
    write_file(v.tmp / "f", std::string(41, '\0'));
    auto entry = quarantine_file(v.store, v.detection(v.tmp / "f"));
    ASSERT_TRUE(entry);
    // 41 zero bytes scrambled with a 40-byte key give the key followed by its first byte. A key
    // cut to 32 bytes would start repeating at offset 32.
    EXPECT_EQ(read_file(v.dir.quarantine / entry->vault_name), long_key + long_key.substr(0, 1));
    // A short key is replaced by a new 32-byte key on the next quarantine.
    ASSERT_TRUE(restore_entry(v.store, entry->id));
    // The key is overwritten only after the restore, because a blob can be turned back only with
    // the key that scrambled it.
    write_file(v.dir.vault_key, "short");
    ASSERT_TRUE(quarantine_file(v.store, v.detection(v.tmp / "f")));
    EXPECT_EQ(fs::file_size(v.dir.vault_key), 32u);
}

TEST(Quarantine, SymlinkDetectionMovesTheTargetsBytesAndRemovesTheLink) {
    Vault v;
    write_file(v.tmp / "real", "payload");
    fs::create_symlink(v.tmp / "real", v.tmp / "link");
    auto entry = quarantine_file(v.store, v.detection(v.tmp / "link"));
    ASSERT_TRUE(entry);
    // symlink_status looks at the link itself. A check that follows links would ask about the
    // target, which stays where it was.
    EXPECT_FALSE(fs::exists(fs::symlink_status(v.tmp / "link")));
    EXPECT_TRUE(fs::exists(v.tmp / "real"));
    ASSERT_TRUE(restore_entry(v.store, entry->id));
    // What comes back at the link's path is a regular file with the target's bytes, not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(v.tmp / "link")));
    EXPECT_EQ(read_file(v.tmp / "link"), "payload");
}

TEST(QuarantineFailures, OriginalStaysWheneverSomethingFails) {
    {
        Vault v;
        auto r = quarantine_file(v.store, v.detection(v.tmp / "gone"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "file no longer exists: " + (v.tmp / "gone").native());
    }
    {  // The vault directory is not a directory: no blob can be written.
        Vault v;
        write_file(v.tmp / "f", "data");
        // The directory is still empty here, so a plain remove is enough to free its name for the
        // regular file that blocks the blob.
        fs::remove(v.dir.quarantine);
        write_file(v.dir.quarantine, "in the way");
        auto r = quarantine_file(v.store, v.detection(v.tmp / "f"));
        ASSERT_FALSE(r);
        // Only the 23 characters of the fixed opening are compared, leaving whatever follows them
        // open.
        EXPECT_EQ(r.error().message.substr(0, 23), "writing quarantine blob");
        EXPECT_EQ(read_file(v.tmp / "f"), "data");
    }
    {  // The row cannot be written: the blob goes again, the original stays.
        Vault v;
        write_file(v.tmp / "f", "data");
        // Dropping the table makes recording the entry fail while the file and the vault directory
        // stay usable.
        v.sql("DROP TABLE quarantine");
        auto r = quarantine_file(v.store, v.detection(v.tmp / "f"));
        ASSERT_FALSE(r);
        EXPECT_EQ(read_file(v.tmp / "f"), "data");
        EXPECT_TRUE(fs::is_empty(v.dir.quarantine));
    }
    {  // The original cannot be removed: a directory cannot be unlinked (and cannot be read
       // as a file either, so this stops before any blob is written).
        Vault v;
        fs::create_directories(v.tmp / "dir");
        auto r = quarantine_file(v.store, v.detection(v.tmp / "dir"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(fs::is_directory(v.tmp / "dir"));
        EXPECT_TRUE(v.store.list_quarantine()->empty());
        EXPECT_TRUE(fs::is_empty(v.dir.quarantine));
    }
}

TEST(QuarantineFailures, OriginalThatCannotBeRemovedStaysAndNothingIsRecorded) {
    Vault v;
    write_file(v.tmp / "locked/f", "data");
    // An immutable directory: its files can be read but not removed (needs root and ext4).
    auto locked = run_process({"chattr", "+i", (v.tmp / "locked").native()});
    if (!locked || !locked->success()) GTEST_SKIP() << "cannot make a directory immutable here";
    auto r = quarantine_file(v.store, v.detection(v.tmp / "locked/f"));
    // The flag is cleared before the first assertion: a failing ASSERT returns at once, and the
    // temporary directory could not be removed while part of it is immutable.
    run_process({"chattr", "-i", (v.tmp / "locked").native()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "removing original file failed: Operation not permitted (os error 1)");
    EXPECT_EQ(read_file(v.tmp / "locked/f"), "data");
    // Neither a row nor a blob may outlive the failed removal, or the vault would list a file that
    // is still in its place.
    EXPECT_TRUE(v.store.list_quarantine()->empty());
    EXPECT_TRUE(fs::is_empty(v.dir.quarantine));
}

TEST(RestoreFailures, EntryAndBlobAreKept) {
    Vault v;
    write_file(v.tmp / "f", "data");
    auto entry = quarantine_file(v.store, v.detection(v.tmp / "f"));
    ASSERT_TRUE(entry);
    const fs::path blob = v.dir.quarantine / entry->vault_name;

    // The vault holds a single entry, so 999 names none. Restore and delete must report this with
    // the same message.
    auto r = restore_entry(v.store, 999);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no quarantine entry with id 999");
    EXPECT_EQ(delete_entry(v.store, 999).error().message, "no quarantine entry with id 999");

    // Something already at the original path (a file, or a link) is never overwritten.
    write_file(v.tmp / "f", "new file");
    r = restore_entry(v.store, entry->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "restoring to " + (v.tmp / "f").native());
    EXPECT_EQ(read_file(v.tmp / "f"), "new file");
    fs::remove(v.tmp / "f");
    // The link dangles, so a check that follows it would find the path free, and a plain create
    // would write through it to "elsewhere". The restore must refuse, and the target must still be
    // missing afterwards.
    fs::create_symlink(v.tmp / "elsewhere", v.tmp / "f");
    EXPECT_FALSE(restore_entry(v.store, entry->id));
    EXPECT_FALSE(fs::exists(v.tmp / "elsewhere"));
    fs::remove(v.tmp / "f");

    // Without its key the blob cannot be decrypted: no new key is made.
    const std::string key = read_file(v.dir.vault_key);
    fs::remove(v.dir.vault_key);
    r = restore_entry(v.store, entry->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no usable vault key at " + v.dir.vault_key.native());
    EXPECT_FALSE(fs::exists(v.dir.vault_key));
    // 31 bytes is one short of the minimum of 32, so this key is refused just like a missing one.
    write_file(v.dir.vault_key, key.substr(0, 31));
    EXPECT_FALSE(restore_entry(v.store, entry->id));
    // The exact old key goes back, since the successful restore at the end depends on it.
    write_file(v.dir.vault_key, key);

    EXPECT_TRUE(fs::exists(blob));
    EXPECT_EQ(v.store.list_quarantine()->size(), 1u);
    // The bytes are kept so that the blob can be put back. The last restore then shows that the
    // failures before it left the entry usable.
    const std::string blob_bytes = read_file(blob);
    fs::remove(blob);
    r = restore_entry(v.store, entry->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reading quarantine blob " + blob.native());
    write_file(blob, blob_bytes);
    ASSERT_TRUE(restore_entry(v.store, entry->id));
    EXPECT_EQ(read_file(v.tmp / "f"), "data");
}

TEST(EmptyQuarantine, RemovesNamedBlobsOnly) {
    Vault v;
    // Emptying an empty quarantine is a success with a count of 0, not an error.
    EXPECT_EQ(empty_quarantine(v.store).value(), 0u);
    write_file(v.tmp / "a", "a");
    write_file(v.tmp / "b", "b");
    ASSERT_TRUE(quarantine_file(v.store, v.detection(v.tmp / "a")));
    ASSERT_TRUE(quarantine_file(v.store, v.detection(v.tmp / "b")));
    // No row names this file, so it is not counted among the 2 removed and is the one file left in
    // the directory.
    write_file(v.dir.quarantine / "stray", "s");
    EXPECT_EQ(empty_quarantine(v.store).value(), 2u);
    EXPECT_TRUE(v.store.list_quarantine()->empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(v.dir.quarantine), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace halvorne
