// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Streaming gzip (RFC 1952) decompression of a file descriptor's remaining bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvorne {

class GzipReader {
  public:
    // Reads compressed bytes from `fd` (not owned) starting at its current position. With
    // `read_ahead`, a helper thread decompresses a few chunks ahead of the reader (bounded
    // memory); the bytes and errors seen are exactly those of the plain mode.
    explicit GzipReader(int fd, bool read_ahead = false);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // The next piece of decompressed data, valid until the next call; empty once the stream
    // has ended and its trailer checked. Fails on a read error, a malformed gzip header, a
    // corrupt deflate stream, a checksum mismatch or input that ends inside the stream.
    Result<std::string_view> next_chunk();

  private:
    struct Inflater;
    struct Ahead;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<Ahead> ahead_;
    std::vector<uint8_t> plain_out_;
};

// How hard deflate_block works: ISA-L's level 1 (Fast) or 3 (Small, about 2% smaller on code
// and twice as slow).
enum class DeflateLevel { Fast, Small };
// Appends the raw deflate of the `n` bytes at `in` to `out` (on a cleared work space, so the
// same input gives the same bytes on any thread); false, with nothing appended, where that
// would not be smaller than the input.
bool deflate_block(const uint8_t* in, size_t n, std::vector<uint8_t>& out,
                   DeflateLevel level = DeflateLevel::Small);
// Inflates the raw deflate `in` into the `size` bytes at `out`; false when it is damaged or
// inflates to another size.
bool inflate_block(std::span<const uint8_t> in, uint8_t* out, size_t size);
// The same for a deflate handed over in pieces: `next(buf, cap)` puts up to `cap` more bytes of
// it at `buf` and returns how many (0 at its end). Uses no heap memory.
bool inflate_pieces(uint8_t* out, size_t size, const std::function<size_t(uint8_t*, size_t)>& next);

// The CRC-64 (ECMA-182, reflected) of the `n` bytes at `p` continuing `crc` (0 to begin).
uint64_t crc64(uint64_t crc, const void* p, size_t n);
// The CRC-64 of two pieces one after the other, from the CRC of each (begun at 0) and the
// second one's length: pieces checked side by side give the CRC of the whole.
uint64_t crc64_combine(uint64_t first, uint64_t second, uint64_t second_len);

// Decompresses one gzip member held in memory, checking its trailer, handing the output to
// `sink` piece by piece. Fails with the decompressor's error (as GzipReader words it).
Status gunzip(std::string_view data, const std::function<void(std::string_view)>& sink);

// Decompresses `data` into the front of `out` (grown as needed, never shrunk: it can serve
// call after call) when it is exactly one plain gzip member: deflate, no reserved flag and no
// header CRC, its trailer's CRC-32 and size right, nothing after it; returns the size. After
// each kGunzipPiece bytes of output (and at the end) `more(consumed, produced)` is asked
// whether to go on, `consumed` the compressed bytes read so far (at most 64 more than the
// output so far needed). Nothing for anything else or when `more` said no.
inline constexpr size_t kGunzipPiece = size_t{256} << 10;
std::optional<size_t> gunzip_plain(
    std::span<const uint8_t> data, std::vector<uint8_t>& out,
    const std::function<bool(uint64_t consumed, uint64_t produced)>& more);

}  // namespace halvorne
