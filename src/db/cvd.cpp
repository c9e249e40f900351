// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "db/cvd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "db/gzip.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// The type is judged by what follows the last dot of the last path component. A name without a dot
// counts whole, so "daily/hdb" is read as "x.hdb" would be. For nullopt the walker passes over the
// member.
std::optional<SignatureKind> kind_for_member(std::string_view raw_path) {
    const std::string text = lossy_utf8(raw_path);
    std::string_view name = text;
    // The directory part goes first, so that a dot in it is not taken for the extension:
    // "a.hdb/readme" becomes "readme", which is too long to match.
    if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos)
        name = name.substr(dot + 1);
    // The bounds are those of the table below, from "fp" to "ign2".
    if (name.size() < 2 || name.size() > 4 || !is_valid_utf8(name)) return std::nullopt;
    const std::string ext = to_lower_unicode(name);
    static constexpr std::pair<std::string_view, SignatureKind> kKinds[] = {
        {"hdb", SignatureKind::Hash},        {"hsb", SignatureKind::Hash},
        {"hdu", SignatureKind::Hash},        {"mdb", SignatureKind::Section},
        {"msb", SignatureKind::Section},     {"mdu", SignatureKind::Section},
        {"ndb", SignatureKind::Body},        {"ldb", SignatureKind::Logical},
        {"cdb", SignatureKind::FileName},    {"fp", SignatureKind::AllowedFile},
        {"sfp", SignatureKind::AllowedFile}, {"ign", SignatureKind::Withdrawn},
        {"ign2", SignatureKind::Withdrawn}};
    for (const auto& [e, kind] : kKinds)
        if (ext == e) return kind;
    return std::nullopt;
}

CvdFile::CvdFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
CvdFile::CvdFile(CvdFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
CvdFile& CvdFile::operator=(CvdFile&& o) noexcept {
    // Without this test a self-move would close the descriptor and then go on holding its number.
    if (this != &o) {
        if (fd_ >= 0) close(fd_);
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
CvdFile::~CvdFile() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// The header of the file open at `fd`, its tag checked; `shown` names it in errors.
Result<std::array<char, kCvdHeaderSize>> read_header(int fd, const std::string& shown) {
    std::array<char, kCvdHeaderSize> header;
    size_t got = 0;
    // read may return fewer bytes than asked, so it is repeated until the array is full. The file
    // offset then stands just past the header, and open_cvd hands the descriptor on at that
    // position.
    while (got < header.size()) {
        const ssize_t n = read(fd, header.data() + got, header.size() - got);
        // A signal came before any byte was read; the same read is tried again with `got`
        // unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(os_error("reading CVD header from " + shown, errno));
        if (n == 0) {
            return unexpected(
                Error{"reading CVD header from " + shown, {"failed to fill whole buffer"}});
        }
        got += static_cast<size_t>(n);
    }
    // The tag is ASCII, so testing the raw bytes equals testing the lossily decoded text.
    if (std::string_view(header.data(), kCvdTag.size()) != kCvdTag)
        return unexpected(Error{shown + " is not a ClamAV CVD file", {}});
    return header;
}

// Seconds since the epoch of a header's build time text, "13 Dec 2026 10-00 +0000".
std::optional<int64_t> parse_build_time(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int day = 0, year = 0, hour = 0, minute = 0, zone = 0;
    char month[4] = {}, sign = '+';
    const std::string t(text);
    // All seven conversions must succeed. The sign is read as a character of its own, so that the
    // zone stays a plain number, and %3s with its terminator just fits month[4].
    if (std::sscanf(t.c_str(), "%d %3s %d %d-%d %c%d", &day, month, &year, &hour, &minute, &sign,
                    &zone) != 7)
        return std::nullopt;
    int m = 0;
    // The match is case-sensitive; m stays at 12 when no name fits.
    while (m < 12 && kMonths[m] != month)
        ++m;
    if (m == 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || year < 1970) return {};
    const auto date = std::chrono::year_month_day{std::chrono::year(year),
                                                  std::chrono::month(static_cast<unsigned>(m + 1)),
                                                  std::chrono::day(static_cast<unsigned>(day))};
    // Catches days that the range test lets through but the month lacks, such as 31 Apr.
    if (!date.ok()) return std::nullopt;
    // The zone is hours and minutes written as one number: +0530 gives 530, then 5 * 60 + 30 = 330
    // minutes, or 19800 seconds. It is subtracted because a zone east of UTC is ahead of it.
    const int64_t offset = (zone / 100 * 60 + zone % 100) * 60 * (sign == '-' ? -1 : 1);
    // "13 Dec 2026 10-00 +0000" is day 20800 since the epoch, so 20800 * 86400 + 36000 =
    // 1797156000.
    return std::chrono::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
           minute * 60 - offset;
}

}  // namespace

Result<CvdFile> open_cvd(const fs::path& path) {
    const std::string shown = display_path(path);
    // A FIFO or device in the signature directory must not hold the load.
    auto opened = open_regular_file(path, true);
    if (!opened) return unexpected(wrap("opening " + shown, opened.error().error()));
    const int fd = opened->fd.release();
    // The descriptor gets its owner before the header is read, so that the error return below
    // closes it too.
    CvdFile file(path, fd);
    if (auto header = read_header(fd, shown); !header) return unexpected(header.error());
    return file;
}

// Only the tag is required. A header with too few fields, or with unreadable ones, still gives an
// info, with those values left as they were initialised.
Result<CvdInfo> read_cvd_info(const fs::path& path) {
    const std::string shown = display_path(path);
    auto opened = open_regular_file(path, true);
    if (!opened) return unexpected(wrap("opening " + shown, opened.error().error()));
    auto header = read_header(opened->fd.get(), shown);
    if (!header) return unexpected(header.error());
    std::string_view text(header->data(), header->size());
    // The length 2 must be given: the set begins with a NUL, and as a plain C string it would be
    // empty. When neither byte occurs, the whole header is kept.
    text = text.substr(0, text.find_first_of(std::string_view("\0\n", 2)));
    std::vector<std::string_view> fields;
    // Empty fields are kept, so that each index below means the same position in every header. The
    // last field has no colon after it and runs to the end of the text.
    for (size_t at = 0;;) {
        const size_t colon = text.find(':', at);
        fields.push_back(trim_ascii(text.substr(at, colon - at)));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    CvdInfo info{.name = lossy_utf8(path.filename().native())};
    if (fields.size() > 2) std::from_chars(fields[2].begin(), fields[2].end(), info.version);
    int64_t epoch = 0;
    // The epoch number in field 8 is preferred; when it is absent, not a number or not positive,
    // the date text in field 1 is parsed instead.
    if (fields.size() > 8 &&
        std::from_chars(fields[8].begin(), fields[8].end(), epoch).ec == std::errc() && epoch > 0) {
        info.built_at = epoch;
    } else if (fields.size() > 1) {
        info.built_at = parse_build_time(fields[1]);
    }
    return info;
}

namespace {

constexpr size_t kBlock = 512;
// read_extended allocates the size a header claims before reading the data, so the claim needs a
// bound.
constexpr uint64_t kMaxExtendedHeader = 1 << 20;

Error archive_error(std::string what) {
    return Error{std::move(what), {}};
}

// Decompressed payload bytes with look-ahead over the current chunk.
class PayloadCursor {
  public:
    explicit PayloadCursor(int fd) : gz_(fd, /*read_ahead=*/true) {}

    // Makes the window non-empty; false at the end of the payload.
    Result<bool> fill() {
        // An empty chunk means the end. It sets ended_, which the next turn of the loop reports,
        // and later calls return false without asking the reader again.
        while (window_.empty()) {
            if (ended_) return false;
            auto chunk = gz_.next_chunk();
            if (!chunk) return unexpected(chunk.error());
            if (chunk->empty()) ended_ = true;
            window_ = *chunk;
        }
        return true;
    }
    std::string_view window() const { return window_; }
    // `n` must not exceed the window's size; callers clamp it first.
    void consume(size_t n) { window_.remove_prefix(n); }

    // Copies up to `n` bytes; fewer only at the end of the payload.
    Result<size_t> read(char* dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            auto more = fill();
            if (!more) return unexpected(more.error());
            if (!*more) break;
            const size_t take = std::min(n - got, window_.size());
            std::memcpy(dst + got, window_.data(), take);
            consume(take);
            got += take;
        }
        return got;
    }

    // Skipped bytes are still decompressed, chunk by chunk. Unlike in read, reaching the end early
    // is an error here. The minimum is taken in 64 bits, so that a large `n` is not cut where
    // size_t is narrower.
    Status skip(uint64_t n) {
        while (n > 0) {
            auto more = fill();
            if (!more) return unexpected(more.error());
            if (!*more) return unexpected(archive_error("unexpected end of tar archive"));
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, window_.size()));
            consume(take);
            n -= take;
        }
        return {};
    }

  private:
    GzipReader gz_;
    std::string_view window_;
    bool ended_ = false;
};

bool ascii_only(std::string_view s) {
    size_t i = 0;
    // Eight bytes are tested at once: the mask picks the top bit of each, which no ASCII character
    // has set. A 10-byte line takes one such step, and the loop below does the other two bytes.
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// The longest signature line kept; a longer one is skipped.
constexpr size_t kMaxLineBytes = size_t{4} << 20;

// Cuts one member's data into lines on the walker's own cursor, which it borrows. remaining_ is
// the part of the member not yet consumed and must fall with every consume, or the walker would
// look for the next header at the wrong place.
class TarMemberLines final : public MemberLines {
  public:
    TarMemberLines(PayloadCursor& cursor, uint64_t size) : c_(cursor), remaining_(size) {}

    // A line that lies whole in the window is returned as a view of it; one that crosses windows
    // is gathered in carry_. Either way it is good only until the next call. nullopt means the
    // member is used up.
    Result<std::optional<std::string_view>> next() override {
        carry_.clear();
        bool skipping = false;  // inside a line too long to be a signature
        while (remaining_ > 0) {
            auto more = c_.fill();
            if (!more) return unexpected(more.error());
            if (!*more) return unexpected(archive_error("unexpected end of tar archive"));
            const std::string_view w = c_.window();
            // The window may reach past the member into padding and the next header, so the search
            // for a newline stops at the member's end.
            const size_t avail = static_cast<size_t>(std::min<uint64_t>(w.size(), remaining_));
            const void* nl = std::memchr(w.data(), '\n', avail);
            if (nl) {
                const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - w.data());
                std::string_view line = w.substr(0, len);
                c_.consume(len + 1);
                remaining_ -= len + 1;
                if (skipping) {
                    skipping = false;  // the long line ends here; read on from the next one
                    continue;
                }
                if (!carry_.empty()) {
                    carry_.append(line);
                    line = carry_;
                }
                // Done after the pieces are joined, so a CR that ended one window is dropped even
                // when its newline opened the next.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                return checked(line);
            }
            // No line of a real database comes near the cap: one that passes it is skipped
            // while it streams by, so memory stays bounded whatever the member holds.
            if (!skipping && carry_.size() + avail > kMaxLineBytes) {
                skipping = true;
                carry_.clear();
                // clear() alone would keep the capacity, which may be near the cap.
                carry_.shrink_to_fit();
            }
            if (!skipping) carry_.append(w.substr(0, avail));
            c_.consume(avail);
            remaining_ -= avail;
            // The last line may lack a newline. A member that ends with one gives no extra empty
            // line, since the loop is then not entered again.
            if (remaining_ == 0 && !skipping) return checked(carry_);
        }
        return std::nullopt;
    }

    // Lets a visitor stop before the last line: the walker calls this after each visit to bring
    // the cursor to the member's end. After a full read it skips nothing.
    Status skip_rest() {
        const uint64_t n = remaining_;
        remaining_ = 0;
        return c_.skip(n);
    }

  private:
    static Result<std::optional<std::string_view>> checked(std::string_view line) {
        // The quick ASCII test settles plain lines; the full UTF-8 check runs only for those with
        // high bytes.
        if (!ascii_only(line) && !is_valid_utf8(line))
            return unexpected(archive_error("stream did not contain valid UTF-8"));
        return line;
    }

    PayloadCursor& c_;
    uint64_t remaining_;
    std::string carry_;
};

// A numeric header field: octal text (blanks and NULs around it) or GNU base-256.
std::optional<uint64_t> header_number(const char* field, size_t len) {
    const auto first = static_cast<unsigned char>(field[0]);
    if (first & 0x80) {
        uint64_t v = first & 0x3F;  // bit 6 would make it negative; treat as invalid below
        if (first & 0x40) return std::nullopt;
        for (size_t i = 1; i < len; ++i) {
            // The top byte must be free before the shift by 8, or the value would overflow.
            if (v >> 56) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(field[i]);
        }
        return v;
    }
    std::string_view s(field, len);
    // "00000001750" followed by a NUL is read as 512 + 448 + 40 = 1000.
    if (const size_t nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    // A blank field is no number rather than zero, so a header without a size is refused.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        // Each digit adds three bits, so the top three must still be clear.
        if (c < '0' || c > '7' || (v >> 61)) return std::nullopt;
        v = v * 8 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// A name that fills its field has no NUL after it, hence the bounded length.
std::string_view c_field(const char* field, size_t len) {
    return std::string_view(field, strnlen(field, len));
}

// The "path" record of a pax extended header, if it has one.
std::optional<std::string> pax_path(std::string_view data) {
    // A record is "LEN key=value" and a newline, where LEN counts the whole record, its own digits
    // included: "18 path=daily.hdb" is 17 characters and the newline. A later path replaces an
    // earlier one, and a malformed record ends the search with what was found so far.
    std::optional<std::string> path;
    while (!data.empty()) {
        const size_t space = data.find(' ');
        if (space == std::string_view::npos) break;
        size_t len = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9') return path;
            len = len * 10 + static_cast<size_t>(c - '0');
        }
        // The length must reach past its own digits and the space, or the subtraction below would
        // wrap around.
        if (len <= space + 1 || len > data.size()) break;
        std::string_view record = data.substr(space + 1, len - space - 1);
        if (record.ends_with('\n')) record.remove_suffix(1);
        if (record.starts_with("path=")) path = std::string(record.substr(5));
        data.remove_prefix(len);
    }
    return path;
}

}  // namespace

class TarWalker {
  public:
    explicit TarWalker(CvdFile& file) : c_(file.fd_) {}

    // Each turn starts at a header block, so every branch must consume the entry's data and its
    // padding before the next turn.
    Status walk(const MemberVisitor& visit) {
        // These outlive a turn because an 'L' or 'x' entry names the entry that follows it.
        std::optional<std::string> long_name, extended_path;
        char hdr[kBlock];
        while (true) {
            auto got = c_.read(hdr, kBlock);
            if (!got) return unexpected(got.error());
            // An archive that stops on a block boundary is accepted even without closing zero
            // blocks; a partial block is an error.
            if (*got == 0) return {};
            if (*got < kBlock) return unexpected(archive_error("unexpected end of tar archive"));
            // Must come before the checksum test, which a zero block fails: its stored sum is
            // blank.
            if (std::all_of(hdr, hdr + kBlock, [](char b) { return b == 0; })) return {};
            if (auto ok = verify_checksum(hdr); !ok) return ok;
            const auto size = header_number(hdr + 124, 12);
            if (!size) return unexpected(archive_error("invalid size in tar header"));
            // Data is filled up to whole blocks: size 1000 leaves 488 in the last one, so 24 bytes
            // follow. The outer remainder turns 512 into 0 for a size such as 1024.
            const uint64_t padding = (kBlock - *size % kBlock) % kBlock;
            const char type = hdr[156];

            if (type == 'L' || type == 'x') {
                auto data = read_extended(*size, padding);
                if (!data) return unexpected(data.error());
                if (type == 'L') {
                    long_name = std::string(c_field(data->data(), data->size()));
                } else if (auto p = pax_path(*data)) {
                    extended_path = std::move(p);
                }
                continue;
            }
            // Global pax records are passed over unread; a name waiting for the next member is
            // kept.
            if (type == 'g') {
                if (auto s = c_.skip(*size + padding); !s) return s;
                continue;
            }
            std::string path = extended_path ? std::move(*extended_path)
                               : long_name   ? std::move(*long_name)
                                             : header_path(hdr);
            // A moved-from optional still holds a value, so without the reset the next member
            // would take the leftover string as its path.
            long_name.reset();
            extended_path.reset();

            // Only regular files count; a directory or link is skipped even if it is named like a
            // database.
            const auto kind = (type == '0' || type == '\0') ? kind_for_member(path) : std::nullopt;
            if (!kind) {
                if (auto s = c_.skip(*size + padding); !s) return s;
                continue;
            }
            TarMemberLines lines(c_, *size);
            // An error from the visitor ends the walk at once and is returned as it is.
            if (auto s = visit(*kind, lines); !s) return s;
            if (auto s = lines.skip_rest(); !s) return s;
            if (auto s = c_.skip(padding); !s) return s;
        }
    }

  private:
    static Status verify_checksum(const char* hdr) {
        const auto stored = header_number(hdr + 148, 8);
        uint64_t sum = 0;
        // The sum is defined with its own eight bytes counted as spaces. Bytes are added as
        // unsigned, so that names beyond ASCII do not lower it.
        for (size_t i = 0; i < kBlock; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(hdr[i]);
        if (!stored || *stored != sum)
            return unexpected(archive_error("tar header checksum mismatch"));
        return {};
    }

    static std::string header_path(const char* hdr) {
        const std::string_view name = c_field(hdr, 100);
        // Only the POSIX magic, with its NUL, promises a prefix field; GNU tar's magic has a space
        // there and uses that area for other data.
        const bool ustar = std::memcmp(hdr + 257, "ustar\0", 6) == 0;
        const std::string_view prefix = ustar ? c_field(hdr + 345, 155) : std::string_view{};
        if (prefix.empty()) return std::string(name);
        return std::string(prefix) + "/" + std::string(name);
    }

    // Takes the padding as well, which leaves the cursor at the header of the entry described.
    Result<std::string> read_extended(uint64_t size, uint64_t padding) {
        if (size > kMaxExtendedHeader)
            return unexpected(archive_error("tar extended header too large"));
        std::string data(static_cast<size_t>(size), '\0');
        auto got = c_.read(data.data(), data.size());
        if (!got) return unexpected(got.error());
        if (*got < data.size()) return unexpected(archive_error("unexpected end of tar archive"));
        if (auto s = c_.skip(padding); !s) return unexpected(s.error());
        return data;
    }

    PayloadCursor c_;
};

Status for_each_signature_member(CvdFile& file, const MemberVisitor& visit) {
    TarWalker walker(file);
    return walker.walk(visit);
}

}  // namespace halvorne
