// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The CVD container: a 512-byte text header tagged "ClamAV-VDB:" and a gzip-compressed tar
// archive whose regular members are signature files. Everything here streams.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace halvorne {

inline constexpr std::string_view kCvdTag = "ClamAV-VDB:";
inline constexpr size_t kCvdHeaderSize = 512;

// The five signature file kinds, chosen by a member's extension.
enum class SignatureKind { Hash, Section, Body, Logical, FileName, AllowedFile, Withdrawn };

// The kind of a member from its raw path: the lower-cased text after the last "." of the last
// path component must be one of hdb hsb hdu mdb msb mdu ndb ldb cdb (rules), fp sfp (files
// known to be clean) or ign ign2 (withdrawn rules); empty otherwise.
std::optional<SignatureKind> kind_for_member(std::string_view raw_path);

// What a database's header says about it.
struct CvdInfo {
    std::string name;                 // the file's name
    uint64_t version = 0;             // 0: not given
    std::optional<int64_t> built_at;  // seconds since the epoch; absent when unreadable
    bool operator==(const CvdInfo&) const = default;
};

// The header of the database at `path`: its version and build time (the header's seconds
// field, else its date text). Fails as open_cvd does; unreadable fields are left empty.
Result<CvdInfo> read_cvd_info(const std::filesystem::path& path);

class GzipReader;

// An opened CVD file positioned at its payload.
class CvdFile {
  public:
    CvdFile(CvdFile&&) noexcept;
    CvdFile& operator=(CvdFile&&) noexcept;
    ~CvdFile();

    const std::filesystem::path& path() const { return path_; }

  private:
    friend Result<CvdFile> open_cvd(const std::filesystem::path&);
    friend class TarWalker;
    CvdFile(std::filesystem::path path, int fd);
    std::filesystem::path path_;
    int fd_ = -1;
};

// Opens `path` and checks its header. Fails with "opening {}" (OS error), "reading CVD header
// from {}" ("failed to fill whole buffer" for a short file) or "{} is not a ClamAV CVD file".
Result<CvdFile> open_cvd(const std::filesystem::path& path);

// The lines of one member, read on demand. A line excludes its "\n" (and a "\r" before it).
class MemberLines {
  public:
    virtual ~MemberLines() = default;
    // The next line (valid until the next call), nullopt at the member's end. Fails with
    // "stream did not contain valid UTF-8", or a decompression or archive error.
    virtual Result<std::optional<std::string_view>> next() = 0;
};

using MemberVisitor = std::function<Status(SignatureKind, MemberLines&)>;

// Walks the payload's members in archive order and calls `visit` for every regular member of a
// known kind; unread lines of a member are skipped before the next one. The first error (from
// the payload or the visitor) ends the walk and is returned.
Status for_each_signature_member(CvdFile& file, const MemberVisitor& visit);

}  // namespace halvorne
