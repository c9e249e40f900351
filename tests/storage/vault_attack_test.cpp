// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The vault against whatever sits at a path: FIFOs, devices, links, a changed file, its own
// data directory; nothing hangs, nothing is lost, nothing outside is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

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

// Each test puts something awkward at a path the vault will open, asks for a quarantine and then
// checks both the returned error and what is left on disk. A refusal must leave the detected file
// in place and add neither a row nor a blob. The hazards sit first at the detected path, then in
// the vault's own directory, then at the key file. The last test lets several handles race to
// create the key and decodes every blob with the one that remains.
std::string sha_of(std::string_view s) {
    return hex_lower(sha256_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

TEST(VaultUnderAttack, WhateverIsAtTheDetectedPathNothingHangsOrGrows) {
    struct Case {
        const char* what;
        // Creates the object at the given path, which must not exist yet.
        std::function<void(const fs::path&)> make;
        const char* message;  // after ": {path}"
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"a link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); },
         "not a regular file"},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
        {"a 64 GiB sparse file",
         [](const fs::path& p) {
             // Growing an empty file sets its length to 64 * 2^30 bytes without writing data, so
             // on a file system with sparse files the case costs almost no disk space.
             write_file(p, "");
             fs::resize_file(p, uint64_t{64} << 30);
         },
         "file too large to quarantine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new vault for each case, so the checks for an empty list and an empty directory speak
        // of this case alone.
        Vault v;
        const fs::path p = v.tmp / "detected";
        c.make(p);
        auto r = quarantine_file(v.store, v.detection(p));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, std::string(c.message) + ": " + p.native());
        // symlink_status looks at the link itself, so this proves that the link is still there and
        // not merely its target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
        EXPECT_TRUE(v.store.list_quarantine()->empty());
        EXPECT_TRUE(fs::is_empty(v.dir.quarantine));
    }
}

TEST(VaultUnderAttack, OnlyTheScannedContentIsQuarantined) {
    Vault v;
    const fs::path p = v.tmp / "doc.pdf.exe";
    write_file(p, "what the scan saw");
    // The digest is taken from the first content, and the file is then overwritten as if a user
    // had saved it between scan and quarantine.
    const std::string scanned = sha_of("what the scan saw");
    write_file(p, "the user's new document");
    auto r = quarantine_file(v.store, v.detection(p, "Sig", scanned));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "file changed since it was scanned: " + p.native());
    EXPECT_EQ(read_file(p), "the user's new document");
    EXPECT_TRUE(fs::is_empty(v.dir.quarantine));
    // With the old content back, the same detection goes through, so the refusal above was due to
    // the content alone.
    write_file(p, "what the scan saw");
    EXPECT_TRUE(quarantine_file(v.store, v.detection(p, "Sig", scanned)));
}

TEST(VaultUnderAttack, TheDataDirectoryIsNeverQuarantined) {
    Vault v;
    write_file(v.tmp / "f", "x");
    // A first quarantine creates the key file, so the loop below has a real key to aim at.
    ASSERT_TRUE(quarantine_file(v.store, v.detection(v.tmp / "f")));
    fs::create_symlink(v.dir.vault_key, v.tmp / "key-link");
    // The same directory is reached in different ways: directly, through "..", and through a link
    // that lies outside it. Comparing path text alone would miss the link.
    for (const fs::path& p : {v.dir.vault_key, v.dir.database,
                              v.dir.root / "signatures/../vault.key", v.tmp / "key-link"}) {
        auto r = quarantine_file(v.store, v.detection(p));
        ASSERT_FALSE(r) << p;
        // The message shows the path as it was passed in, not the resolved one.
        EXPECT_EQ(r.error().message,
                  "refusing to quarantine a file of the data directory: " + p.native());
    }
    EXPECT_EQ(fs::file_size(v.dir.vault_key), 32u);
    EXPECT_EQ(v.store.list_quarantine()->size(), 1u);
}

TEST(VaultUnderAttack, AKeyFileThatIsNotAFileIsNeitherReadNorWrittenThrough) {
    {  // A link to a short file elsewhere: the target is left alone.
        Vault v;
        write_file(v.tmp / "elsewhere", "short");
        // A readable mode is set on purpose: if the vault tightened permissions through the link,
        // the check for 0644 below would notice.
        chmod((v.tmp / "elsewhere").c_str(), 0644);
        fs::create_symlink(v.tmp / "elsewhere", v.dir.vault_key);
        write_file(v.tmp / "f", "x");
        auto r = quarantine_file(v.store, v.detection(v.tmp / "f"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "reading vault key " + v.dir.vault_key.native());
        EXPECT_EQ(read_file(v.tmp / "elsewhere"), "short");
        EXPECT_EQ(fs::status(v.tmp / "elsewhere").permissions(), fs::perms(0644));
        // Without a usable key nothing can be stored, so the detected file has to stay where it
        // is.
        EXPECT_EQ(read_file(v.tmp / "f"), "x");
    }
    {  // A dangling link: no target is created.
        Vault v;
        // Opening with O_CREAT alone follows a dangling link and creates its target, which is what
        // must not happen here.
        fs::create_symlink(v.tmp / "nothing-here", v.dir.vault_key);
        write_file(v.tmp / "f", "x");
        EXPECT_FALSE(quarantine_file(v.store, v.detection(v.tmp / "f")));
        EXPECT_FALSE(fs::exists(v.tmp / "nothing-here"));
    }
    {  // A FIFO or a link to /dev/zero: an error at once, no hang, no endless read.
        Vault v;
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does in
        // this test.
        mkfifo(v.dir.vault_key.c_str(), 0600);
        write_file(v.tmp / "f", "x");
        EXPECT_FALSE(quarantine_file(v.store, v.detection(v.tmp / "f")));
        fs::remove(v.dir.vault_key);
        fs::create_symlink("/dev/zero", v.dir.vault_key);
        EXPECT_FALSE(quarantine_file(v.store, v.detection(v.tmp / "f")));
        EXPECT_EQ(read_file(v.tmp / "f"), "x");
    }
}

TEST(VaultUnderAttack, FirstQuarantinesAtOnceAgreeOnOneKey) {
    // Every handle is a connection of its own, as separate processes have; the key file's
    // lock is per open file, so threads race here exactly as processes do.
    for (int round = 0; round < 10; ++round) {
        Vault v;
        constexpr int kRacers = 6;
        std::vector<Store> stores;
        // The handles are opened before any thread starts, so the race is about the key and not
        // about creating the database.
        for (int i = 0; i < kRacers; ++i)
            stores.push_back(std::move(*open_store(v.dir)));
        std::atomic<int> ready{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < kRacers; ++i) {
            write_file(v.tmp / ("f" + std::to_string(i)), "content " + std::to_string(i));
            // The index is captured by value, because the loop changes i while the threads are
            // running.
            racers.emplace_back([&, i] {
                ++ready;
                // Each thread waits until all six have arrived, so that their first quarantines
                // start as close together as possible.
                while (ready < kRacers)
                    std::this_thread::yield();
                EXPECT_TRUE(
                    quarantine_file(stores[i], v.detection(v.tmp / ("f" + std::to_string(i)))));
            });
        }
        // The key and the rows are read only after every racer has finished.
        for (auto& t : racers)
            t.join();
        const std::string key = read_file(v.dir.vault_key);
        ASSERT_EQ(key.size(), 32u);
        auto entries = v.store.list_quarantine();
        ASSERT_EQ(entries->size(), size_t{kRacers});
        for (const QuarantineEntry& e : *entries) {
            const std::string blob = read_file(v.dir.quarantine / e.vault_name);
            // The transform with the final key turns a stored blob back into its content. A racer
            // that had used a different key would leave a blob whose digest does not match its
            // row.
            const auto plain =
                vault_transform({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()},
                                {reinterpret_cast<const uint8_t*>(key.data()), key.size()});
            // The detections carried no digest, so the one in the row was filled in during the
            // quarantine.
            EXPECT_EQ(hex_lower(sha256_of(plain)), e.sha256) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace halvorne
