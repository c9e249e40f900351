// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "db/cvd_writer.hpp"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/text.hpp"

namespace halvorne {

namespace fs = std::filesystem;

// Writes a CVD file as a plain 512-byte text header followed by one gzip stream that holds a tar
// archive. CvdWriter::create opens the file, writes the header and sets up the compressor; members
// and raw tar bytes then go through feed and deflate to write_all, all sharing the descriptor and
// buffers in State. finish must come last, because only it ends the gzip stream and reports an
// error from closing. tar_header, tar_member and gzip_bytes build the same kinds of bytes in
// memory, without a file.
std::string default_cvd_header(std::string_view name) {
    std::string h = fmt::format("ClamAV-VDB:13 Dec 2026 10-00 +0000:1:100:63:{}:halvorne:0", name);
    h.resize(512, ' ');
    return h;
}

// The block starts as zeros, so the shorter texts copied to their fixed offsets end in a NUL
// without further work. The checksum covers the whole block and is therefore filled in last.
std::string tar_header(std::string_view name, uint64_t size, char type) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 7);
    std::memcpy(h.data() + 108, "0000000", 7);
    std::memcpy(h.data() + 116, "0000000", 7);
    // Sizes are octal text: 1000 bytes become "00000001750". Eleven digits hold sizes below 8 GiB.
    const std::string sz = fmt::format("{:011o}", size);
    std::memcpy(h.data() + 124, sz.data(), 11);
    std::memcpy(h.data() + 136, "00000000000", 11);
    h[156] = type;
    // The literal is split because "\0" directly followed by "00" would be read as the single
    // octal escape "\000", leaving too few bytes for the copy of 8.
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    // By the tar rules the checksum field itself counts as eight blanks while the sum is taken.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    // The sum is at most 512 * 255 = 130560, octal 377000, so six digits are enough.
    const std::string ck = fmt::format("{:06o}", sum);
    std::memcpy(h.data() + 148, ck.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

std::string tar_member(std::string_view name, std::string_view content, char type) {
    std::string out = tar_header(name, content.size(), type);
    out.append(content);
    // For 1000 bytes the padding is 512 - 488 = 24; the outer remainder turns 512 into 0 when the
    // content already ends on a block boundary.
    out.append((512 - content.size() % 512) % 512, '\0');
    return out;
}

struct CvdWriter::State {
    int fd = -1;
    fs::path path;
    isal_zstream z{};
    std::vector<uint8_t> level_buf = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
    std::vector<uint8_t> out = std::vector<uint8_t>(256 * 1024);
    ~State() {
        if (fd >= 0) close(fd);
    }

    // write may take fewer bytes than it was given, so the loop goes on from where it stopped; a
    // call interrupted by a signal is repeated.
    Status write_all(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return unexpected(os_error("writing " + display_path(path), errno));
            p += w;
            n -= static_cast<size_t>(w);
        }
        return {};
    }

    Status deflate(std::string_view data, bool last) {
        z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uint32_t>(data.size());
        z.end_of_stream = last ? 1 : 0;
        z.flush = NO_FLUSH;
        // Each round offers an empty output buffer. Without `last` the loop ends once the input is
        // taken, and the compressor may keep some data for the next call; with it, the loop runs
        // on until the gzip trailer is out.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uint32_t>(out.size());
            if (isal_deflate(&z) != COMP_OK)
                return unexpected(Error{"gzip compression failed", {}});
            if (auto s = write_all(out.data(), out.size() - z.avail_out); !s) return s;
        } while (z.avail_in > 0 || (last && z.internal_state.state != ZSTATE_END));
        return {};
    }

    // Feeds large inputs in pieces: the stream's counters are 32-bit.
    Status feed(std::string_view data) {
        while (!data.empty()) {
            const size_t take = std::min<size_t>(data.size(), 1 << 30);
            if (auto s = deflate(data.substr(0, take), false); !s) return s;
            data.remove_prefix(take);
        }
        return {};
    }
};

CvdWriter::CvdWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
CvdWriter::CvdWriter(CvdWriter&&) noexcept = default;
CvdWriter::~CvdWriter() = default;

Result<CvdWriter> CvdWriter::create(const fs::path& path, std::string_view header) {
    auto s = std::make_unique<State>();
    s->path = path;
    s->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s->fd < 0) return unexpected(os_error("creating " + display_path(path), errno));
    std::string h(header.substr(0, 512));
    h.resize(512, ' ');
    if (auto w = s->write_all(reinterpret_cast<const uint8_t*>(h.data()), h.size()); !w)
        return unexpected(w.error());
    // The init call resets the stream's settings, so the format, level and work buffer have to be
    // set after it.
    isal_deflate_init(&s->z);
    s->z.gzip_flag = IGZIP_GZIP;
    s->z.level = 1;
    s->z.level_buf = s->level_buf.data();
    s->z.level_buf_size = static_cast<uint32_t>(s->level_buf.size());
    return CvdWriter(std::move(s));
}

Status CvdWriter::add_member(std::string_view name, std::string_view content, char type) {
    if (auto s = s_->feed(tar_header(name, content.size(), type)); !s) return s;
    if (auto s = s_->feed(content); !s) return s;
    return s_->feed(std::string((512 - content.size() % 512) % 512, '\0'));
}

Status CvdWriter::add_raw(std::string_view tar_bytes) {
    return s_->feed(tar_bytes);
}

Status CvdWriter::finish(bool end_blocks) {
    if (auto s = s_->deflate(end_blocks ? std::string(1024, '\0') : std::string(), true); !s)
        return s;
    // The descriptor is given up before the result is checked, so ~State does not close it again
    // when close fails.
    if (close(std::exchange(s_->fd, -1)) != 0)
        return unexpected(os_error("closing " + display_path(s_->path), errno));
    return {};
}

std::string gzip_bytes(std::string_view data) {
    isal_zstream z;
    isal_deflate_init(&z);
    std::vector<uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
    z.gzip_flag = IGZIP_GZIP;
    z.level = 1;
    z.level_buf = level_buf.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf.size());
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uint32_t>(data.size());
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    std::string out;
    std::vector<uint8_t> buf(64 * 1024);
    do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uint32_t>(buf.size());
        isal_deflate(&z);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.internal_state.state != ZSTATE_END);
    return out;
}

Status write_cvd(const fs::path& path, const std::vector<CvdMember>& members,
                 std::string_view header) {
    auto w = CvdWriter::create(path, header);
    if (!w) return unexpected(w.error());
    for (const auto& m : members)
        if (auto s = w->add_member(m.name, m.content, m.type); !s) return s;
    return w->finish();
}

}  // namespace halvorne
