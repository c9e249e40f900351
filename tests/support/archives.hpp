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

// The standard antivirus test file: its public 68-byte text, put together here so that no
// source file holds it whole.
std::string test_file_text();

}  // namespace halvorne::testing
