// Streaming gzip (RFC 1952) decompression of a file descriptor's remaining bytes.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace halvorne {

class GzipReader {
public:
    // Reads compressed bytes from `fd` (not owned) starting at its current position.
    explicit GzipReader(int fd);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // The next piece of decompressed data, valid until the next call; empty once the stream
    // has ended and its trailer checked. Fails on a read error, a malformed gzip header, a
    // corrupt deflate stream, a checksum mismatch or input that ends inside the stream.
    Result<std::string_view> next_chunk();

    // Decompressed bytes handed out so far.
    uint64_t total_out() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace halvorne
