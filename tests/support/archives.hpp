// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Archives made at test time with libarchive's writer: any format and compression it writes,
// members given by name and content.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvorne::testing {

struct ArchiveSpec {
    std::string format;                // "zip", "7zip", "ustar", "cpio", "ar", "iso9660", "raw"
    std::vector<std::string> filters;  // "gzip", "bzip2", "xz", "zstd", "lzma"
    std::vector<std::string> options;  // "zip:encryption=zipcrypt", ...
    std::string passphrase;            // for encrypted members
};

// The archive's bytes. Fails the test (and returns "") where libarchive refuses.
std::string make_archive(const ArchiveSpec& spec,
                         const std::vector<std::pair<std::string, std::string>>& members);

// A RAR (version 4) archive with its members stored. No packaged tool writes RAR, so this one is
// written here from the format's published layout.
std::string make_rar(const std::vector<std::pair<std::string, std::string>>& members);

// A cabinet made by gcab (MSZIP-compressed). "" with the reason in `why_not` where gcab is
// missing.
std::string make_cab(const std::vector<std::pair<std::string, std::string>>& members,
                     std::string& why_not);

// A zip whose one member is the zip itself, byte for byte (a deflate quine): unpacking it
// never ends on its own.
std::string make_self_containing_zip();

// The standard antivirus test file: its public 68-byte text, put together here so that no
// source file holds it whole.
std::string test_file_text();

}  // namespace halvorne::testing
