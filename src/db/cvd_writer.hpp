// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Writing CVD files: the header, then a gzip-compressed ustar archive of members. Used by the
// tests, the synthetic database generator and the demo.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvorne {

// A header that passes the container check, padded with blanks to 512 bytes.
std::string default_cvd_header(std::string_view name = "main");

// A 512-byte ustar header block for a member (name up to 100 bytes, else cut).
std::string tar_header(std::string_view name, uint64_t size, char type = '0');

// The blocks of a whole member: header, content, zero padding to 512.
std::string tar_member(std::string_view name, std::string_view content, char type = '0');

// Gzip (RFC 1952) of `data` in one piece.
std::string gzip_bytes(std::string_view data);

// Streams members into a new CVD file.
class CvdWriter {
  public:
    // Creates (or replaces) `path` and writes `header` (512 bytes are written; shorter text
    // is padded with blanks, longer text cut).
    static Result<CvdWriter> create(const std::filesystem::path& path,
                                    std::string_view header = default_cvd_header());
    CvdWriter(CvdWriter&&) noexcept;
    ~CvdWriter();

    // Appends a member with `content`. Fails on a write error.
    Status add_member(std::string_view name, std::string_view content, char type = '0');
    // Appends raw bytes to the tar stream (for hand-made, possibly broken archives).
    Status add_raw(std::string_view tar_bytes);
    // Writes the two end-of-archive blocks and the gzip trailer, and closes the file.
    Status finish(bool end_blocks = true);

  private:
    struct State;
    explicit CvdWriter(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

struct CvdMember {
    std::string name;
    std::string content;
    char type = '0';
};

// Writes a whole CVD file in one call.
Status write_cvd(const std::filesystem::path& path, const std::vector<CvdMember>& members,
                 std::string_view header = default_cvd_header());

}  // namespace halvorne
