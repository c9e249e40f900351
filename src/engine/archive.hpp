// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Reading archives and compressed streams in memory, member by member, for the scan: which
// content is one (by its first bytes), and a walk over its regular members under limits that
// hold whatever the archive's headers claim. Nothing is ever written to the file system.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace halvorne {

enum class ArchiveKind : uint8_t {
    None,        // neither
    Container,   // zip, 7z, rar, tar, cpio, ISO 9660, cab, ar (possibly compressed)
    Compressed,  // a gzip, bzip2, xz, lzma or zstd stream (of an archive or of plain data)
};

// What `content` is, by its magic bytes only: costs a few comparisons.
ArchiveKind archive_kind(std::span<const uint8_t> content);

// How far an archive is unpacked. Defaults: nesting 8 deep, 2 GiB extracted and 100,000
// members per file on disk, one member at most the scan's file-size limit, and a member that
// inflates more than 1000:1 beyond its first MiB is cut off.
struct ArchiveLimits {
    uint32_t max_depth = 8;
    uint64_t max_total_bytes = uint64_t{2} << 30;
    uint64_t max_members = 100000;
    uint64_t max_member_size = 512ull << 20;
    uint64_t max_ratio = 1000;
    uint64_t ratio_after = uint64_t{1} << 20;
};

// What one file on disk may still extract, shared by every archive nested in it.
struct ArchiveBudget {
    uint64_t bytes = 0;
    uint64_t members = 0;
};

// Why a walk did not see everything. Each names a limit or the problem.
struct ArchiveNote {
    enum class Kind : uint8_t { Limit, Encrypted, Damaged } kind;
    std::string text;  // "members beyond 100000", the member's name, libarchive's message
};

// Calls `member(name, bytes)` for each regular member of the archive `content` (of `kind`,
// not None) in archive order, its bytes read whole into memory, and `note` for what could not
// be read. A member over the size limit, or one that inflates beyond the ratio, is not passed
// on; the budget's limits end the walk. Never fails and never throws out of libarchive: a
// damaged archive ends the walk with a note. `name` is the member's stored path as raw bytes
// (may be empty); nothing is created from it.
void walk_archive(
    std::span<const uint8_t> content, ArchiveKind kind, const ArchiveLimits& limits,
    ArchiveBudget& budget,
    const std::function<void(std::string_view name, std::span<const uint8_t>)>& member,
    const std::function<void(const ArchiveNote&)>& note);

// Whether a gzip stream of plain data is decoded by the faster decoder, where that is sure to
// give what libarchive gives (tests compare both ways).
inline bool fast_plain_gzip = true;

}  // namespace halvorne
