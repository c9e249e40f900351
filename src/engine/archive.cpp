// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "db/gzip.hpp"

namespace halvorne {

namespace {

bool starts(std::span<const uint8_t> c, size_t at, std::string_view magic) {
    return c.size() >= at + magic.size() &&
           std::memcmp(c.data() + at, magic.data(), magic.size()) == 0;
}

// Formats whose magic is short enough to occur by chance at the start of other files: when
// libarchive cannot read them, they were not archives, and nothing is said.
bool weak_magic(std::span<const uint8_t> c) {
    return starts(c, 0, "\xC7\x71") || starts(c, 0, "\x71\xC7") ||
           starts(c, 0, std::string_view("\x5D\0\0", 3));
}

// The member data arrives in pieces, so that how much of the archive a member used up can be
// told from how far the reading got.
struct Source {
    std::span<const uint8_t> data;
    int64_t pos = 0;
    // Bytes handed to the reader so far, wherever it seeked.
    uint64_t delivered = 0;
    // Small enough that a member's share of the archive is known to within a few KiB, so that
    // a bomb is cut off a few MiB in.
    static constexpr size_t kPiece = 4 << 10;

    static la_ssize_t read(struct archive*, void* self, const void** out) {
        auto* s = static_cast<Source*>(self);
        const auto at = static_cast<size_t>(s->pos);
        const size_t n = std::min(kPiece, s->data.size() - at);
        *out = s->data.data() + at;
        s->pos += static_cast<int64_t>(n);
        s->delivered += n;
        return static_cast<la_ssize_t>(n);
    }
    static la_int64_t skip(struct archive*, void* self, la_int64_t request) {
        auto* s = static_cast<Source*>(self);
        const int64_t n = std::min<int64_t>(request, static_cast<int64_t>(s->data.size()) - s->pos);
        s->pos += std::max<int64_t>(n, 0);
        return std::max<int64_t>(n, 0);
    }
    static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
        auto* s = static_cast<Source*>(self);
        const auto size = static_cast<int64_t>(s->data.size());
        int64_t to = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? s->pos + offset
                                          : size + offset;
        if (to < 0 || to > size) return ARCHIVE_FATAL;
        s->pos = to;
        return to;
    }
};

// One member's bytes, grown as they arrive; never zero-filled (only what was read is used).
struct MemberBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0, capacity = 0;

    void grow(size_t to) {
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(to);
        if (size > 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = to;
    }
    std::span<const uint8_t> bytes() const { return {data.get(), size}; }
};

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string message_of(struct archive* a) {
    const char* m = archive_error_string(a);
    return m && *m ? std::string(m) : std::string("unreadable data");
}

// Every compression, and the container formats only: the text formats (mtree, warc) bid on
// plain text and would call a compressed changelog a damaged archive.
void support_formats(struct archive* a) {
    archive_read_support_filter_all(a);
    for (const auto support : {archive_read_support_format_7zip, archive_read_support_format_ar,
                               archive_read_support_format_cab, archive_read_support_format_cpio,
                               archive_read_support_format_iso9660, archive_read_support_format_rar,
                               archive_read_support_format_rar5, archive_read_support_format_tar,
                               archive_read_support_format_zip})
        support(a);
}

// Whether libarchive takes `data` for plain data: none of the formats a scan reads and no
// compression, as it reads what it inflated from a gzip stream. Only the first header is read.
bool plain_data(std::span<const uint8_t> data) {
    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a) return false;
    support_formats(a.get());
    archive_read_support_format_raw(a.get());
    archive_read_support_format_empty(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return false;
    struct archive_entry* entry = nullptr;
    return archive_read_next_header(a.get(), &entry) == ARCHIVE_OK &&
           archive_format(a.get()) == ARCHIVE_FORMAT_RAW && archive_filter_count(a.get()) <= 1 &&
           archive_entry_filetype(entry) == AE_IFREG;
}

// A gzip stream of plain data decoded by ISA-L, much faster than libarchive's zlib, where the
// result is sure to be libarchive's own: one clean member and nothing after it, plain data
// inside, and no limit that the walk could reach, even for a moment (the ratio is checked with
// room to spare). True when done (the member passed on, or an empty stream); false, with nothing
// passed on or counted, to take libarchive's way.
bool walk_plain_gzip(
    std::span<const uint8_t> content, const ArchiveLimits& limits, ArchiveBudget& budget,
    const std::function<void(std::string_view, std::span<const uint8_t>)>& member) {
    if (!fast_plain_gzip || budget.members >= limits.max_members ||
        budget.bytes > limits.max_total_bytes)
        return false;
    const uint64_t room = std::min(limits.max_member_size, limits.max_total_bytes - budget.bytes);
    // One output buffer per thread, kept between streams unless it grew large (a member's
    // own walk, further down, takes one of its own).
    thread_local std::vector<uint8_t> spare;
    thread_local bool spare_taken = false;
    std::vector<uint8_t> own;
    std::vector<uint8_t>& out = spare_taken ? own : spare;
    const bool took = !std::exchange(spare_taken, true);
    struct GiveBack {
        bool took;
        std::vector<uint8_t>& out;
        ~GiveBack() {
            if (!took) return;
            if (out.size() > (size_t{8} << 20)) std::vector<uint8_t>().swap(out);
            spare_taken = false;
        }
    } give_back{took, out};
    const auto decoded = gunzip_plain(content, out, [&](uint64_t consumed, uint64_t produced) {
        if (produced > room) return false;
        // libarchive checks the ratio against at least the input its decoder needed, within
        // the next piece of output at the latest.
        const uint64_t upto = produced + kGunzipPiece;
        const uint64_t needed = consumed > 64 ? consumed - 64 : 1;
        return upto <= limits.ratio_after || upto / needed <= limits.max_ratio / 2;
    });
    if (!decoded) return false;
    if (*decoded == 0) return true;  // an empty stream: libarchive finds no member in it either
    const std::span<const uint8_t> bytes(out.data(), *decoded);
    if (!plain_data(bytes)) return false;
    ++budget.members;
    budget.bytes += bytes.size();
    member({}, bytes);
    return true;
}

}  // namespace

ArchiveKind archive_kind(std::span<const uint8_t> c) {
    if (c.size() < 4) return ArchiveKind::None;
    if (starts(c, 0, "PK\x03\x04") || starts(c, 0, "PK\x05\x06") || starts(c, 0, "PK\x07\x08") ||
        starts(c, 0, "7z\xBC\xAF\x27\x1C") || starts(c, 0, "Rar!\x1A\x07") ||
        starts(c, 0, "MSCF") || starts(c, 0, "!<arch>\n") ||
        starts(c, 257, std::string_view("ustar", 5)) || starts(c, 0, "070707") ||
        starts(c, 0, "070701") || starts(c, 0, "070702") || starts(c, 0, "\xC7\x71") ||
        starts(c, 0, "\x71\xC7") || starts(c, 32769, "CD001"))
        return ArchiveKind::Container;
    if (starts(c, 0, "\x1F\x8B\x08") || (starts(c, 0, "BZh") && c[3] >= '1' && c[3] <= '9') ||
        starts(c, 0,
               std::string_view("\xFD"
                                "7zXZ\0",
                                6)) ||
        starts(c, 0, "\x28\xB5\x2F\xFD"))
        return ArchiveKind::Compressed;
    // LZMA-alone: properties 0x5D, then a dictionary size and an unknown or modest length.
    if (c.size() >= 13 && starts(c, 0, std::string_view("\x5D\0\0", 3)) &&
        (std::all_of(c.begin() + 5, c.begin() + 13, [](uint8_t b) { return b == 0xFF; }) ||
         c[12] == 0))
        return ArchiveKind::Compressed;
    return ArchiveKind::None;
}

void walk_archive(std::span<const uint8_t> content, ArchiveKind kind, const ArchiveLimits& limits,
                  ArchiveBudget& budget,
                  const std::function<void(std::string_view, std::span<const uint8_t>)>& member,
                  const std::function<void(const ArchiveNote&)>& note) {
    if (kind == ArchiveKind::None) return;
    if (kind == ArchiveKind::Compressed && walk_plain_gzip(content, limits, budget, member)) return;
    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a) return;
    support_formats(a.get());
    // A compressed stream of something that is not an archive is one member: its data.
    if (kind == ArchiveKind::Compressed) {
        archive_read_support_format_raw(a.get());
        archive_read_support_format_empty(a.get());  // a compressed empty file
    }
    Source source{content};
    archive_read_set_callback_data(a.get(), &source);
    archive_read_set_read_callback(a.get(), &Source::read);
    archive_read_set_skip_callback(a.get(), &Source::skip);
    archive_read_set_seek_callback(a.get(), &Source::seek);
    const bool weak = weak_magic(content);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) {
        if (!weak) note({ArchiveNote::Kind::Damaged, message_of(a.get())});
        return;
    }
    MemberBuffer buf;
    bool first = true;
    while (true) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return;
        if (r < ARCHIVE_WARN) {
            if (!(first && weak)) note({ArchiveNote::Kind::Damaged, message_of(a.get())});
            return;
        }
        // The raw reader takes anything: a stream that only looked compressed is not one.
        if (first && kind == ArchiveKind::Compressed &&
            archive_format(a.get()) == ARCHIVE_FORMAT_RAW && archive_filter_count(a.get()) <= 1)
            return;
        first = false;
        if (++budget.members > limits.max_members) {
            note({ArchiveNote::Kind::Limit,
                  fmt::format("more than {} members", limits.max_members)});
            return;
        }
        const bool raw = archive_format(a.get()) == ARCHIVE_FORMAT_RAW;
        const char* stored = raw ? nullptr : archive_entry_pathname(entry);
        const std::string_view name = stored ? std::string_view(stored) : std::string_view();
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;
        if (archive_entry_is_encrypted(entry)) {
            note({ArchiveNote::Kind::Encrypted, std::string(name)});
            continue;
        }
        buf.size = 0;
        // A member's share of the archive: the bytes the reader consumed while its data was
        // read, or those handed to it meanwhile, whichever is more. A stream's decompressor
        // may have taken the piece holding the member's start before the header was read;
        // a seek (7z, zip) moves the consumed count backwards.
        const uint64_t delivered_at = source.delivered;
        const int64_t consumed_at = archive_filter_bytes(a.get(), -1);
        auto used = [&] {
            const int64_t consumed = archive_filter_bytes(a.get(), -1) - consumed_at;
            return std::max({uint64_t{1}, source.delivered - delivered_at,
                             static_cast<uint64_t>(std::max<int64_t>(consumed, 0))});
        };
        bool keep = true;
        while (true) {
            // Grown as the data comes, never from what the headers claim, and never much
            // beyond the member limit.
            if (buf.size == buf.capacity)
                buf.grow(std::min<size_t>(std::max<size_t>(64 << 10, buf.capacity * 2),
                                          limits.max_member_size + (64 << 10)));
            // At most 256 KiB a call, so the limits are checked as the data grows.
            const size_t room = std::min<size_t>(buf.capacity - buf.size, 256 << 10);
            const la_ssize_t n = archive_read_data(a.get(), buf.data.get() + buf.size, room);
            buf.size += static_cast<size_t>(std::max<la_ssize_t>(n, 0));
            if (n == 0) break;
            if (n < 0) {
                note({ArchiveNote::Kind::Damaged, message_of(a.get())});
                if (n == ARCHIVE_FATAL) {
                    if (buf.size > 0)
                        member(name, buf.bytes());  // what could be read is still looked at
                    return;
                }
                keep = buf.size > 0;
                break;
            }
            budget.bytes += static_cast<uint64_t>(n);
            if (budget.bytes > limits.max_total_bytes) {
                note({ArchiveNote::Kind::Limit,
                      fmt::format("more than {} MiB extracted", limits.max_total_bytes >> 20)});
                return;
            }
            if (buf.size > limits.max_member_size) {
                note({ArchiveNote::Kind::Limit,
                      fmt::format("a member larger than {} MiB", limits.max_member_size >> 20)});
                keep = false;
                break;
            }
            if (buf.size > limits.ratio_after && buf.size / used() > limits.max_ratio) {
                note({ArchiveNote::Kind::Limit,
                      fmt::format("a compression ratio above {}:1", limits.max_ratio)});
                keep = false;
                break;
            }
        }
        if (keep) member(name, buf.bytes());
    }
}

}  // namespace halvorne
