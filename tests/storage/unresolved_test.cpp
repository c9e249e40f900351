// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Threats of earlier runs that still stand: what the next start lists again.
#include <gtest/gtest.h>

#include "engine/digest.hpp"
#include "storage/allow_list.hpp"
#include "storage/unresolved.hpp"
#include "support/temp_dir.hpp"

namespace halvorne {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A single store is filled with detections that differ in one respect each, such as a changed,
// missing, quarantined or allowed file, and the list of standing threats is then read back. A
// finding is kept while its file is present with the recorded content and nobody has dealt with it
// or allowed it. For a finding inside an archive, the archive's digest is compared in place of the
// member's. The list is loaded a second time after the archive is overwritten, to show that the
// disk is consulted on each load.
std::string sha_of(std::string_view s) {
    return hex_lower(sha256_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

TEST(Unresolved, OnlyThreatsWhoseFileIsThereAsItWasDetectedAndNotAllowed) {
    TempDir tmp;
    fs::create_directories(tmp / "data");
    const DataDir dir = data_dir_at(tmp / "data");
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    // Writes the file and records its detection with the digest of that same content, so every
    // threat starts out standing and the lines after a call decide what becomes of it.
    auto found = [&](const std::string& name, const std::string& content, int64_t at,
                     DetectionKind kind = DetectionKind::Pattern) {
        write_file(tmp / name, content);
        Detection d{.path = tmp / name,
                    .virus_name = "Sig." + name,
                    .kind = kind,
                    .severity = Severity::Suspicious,
                    .sha256 = kind == DetectionKind::NameRule ? "" : sha_of(content),
                    .size = content.size()};
        EXPECT_TRUE(store->upsert_threat(d, at, 1));
        return d;
    };
    const Detection kept = found("kept", "evil", 100);
    // A name rule records no digest, so there is no content to compare; the finding must still be
    // listed.
    const Detection named = found("name.pdf.exe", "any", 110, DetectionKind::NameRule);
    found("changed", "evil", 120);
    write_file(tmp / "changed", "cleaned up");
    found("gone", "evil", 130);
    fs::remove(tmp / "gone");
    const Detection done = found("done", "evil", 140);
    // The row is addressed by the path's display form, not by the raw path.
    ASSERT_TRUE(store->mark_quarantined(display_path(done.path), done.virus_name));
    // The content differs from "evil" because an allow entry carries a digest; with equal content,
    // allowing this file could cover "kept" as well.
    const Detection ignored = found("ignored", "other evil", 150);
    ASSERT_TRUE(allow_detection(*store, ignored, false));
    // Inside an archive: checked by the archive's digest.
    write_file(tmp / "a.zip", "zip bytes");
    // The member's own digest is that of "inner", which no file on disk has.
    Detection member{.path = tmp / "a.zip",
                     .virus_name = "Sig.member",
                     .sha256 = sha_of("inner"),
                     .size = 5,
                     .members = {"docs/x.tar", "x.exe"},
                     .container_sha256 = sha_of("zip bytes")};
    ASSERT_TRUE(store->upsert_threat(member, 160, 1));

    // Loaded after allow_detection, so that the entry for "ignored" is in it.
    auto allow = load_allow_list(*store);
    ASSERT_TRUE(allow);
    auto standing = load_unresolved_threats(*store, allow->get());
    ASSERT_TRUE(standing) << standing.error().message;
    // Left standing are the member at 160, the name rule at 110 and "kept" at 100, in that order.
    ASSERT_EQ(standing->size(), 3u);
    EXPECT_EQ((*standing)[0].path, member.path);  // newest first
    EXPECT_EQ((*standing)[0].members, member.members);
    EXPECT_EQ((*standing)[0].container_sha256, member.container_sha256);
    EXPECT_EQ((*standing)[1].path, named.path);
    EXPECT_EQ((*standing)[1].kind, DetectionKind::NameRule);
    EXPECT_EQ((*standing)[2].virus_name, kept.virus_name);
    EXPECT_EQ((*standing)[2].sha256, kept.sha256);
    EXPECT_EQ((*standing)[2].severity, Severity::Suspicious);

    // The archive changed: its member's finding no longer stands.
    write_file(tmp / "a.zip", "other zip bytes");
    standing = load_unresolved_threats(*store, allow->get());
    ASSERT_TRUE(standing);
    EXPECT_EQ(standing->size(), 2u);
}

}  // namespace
}  // namespace halvorne
