// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The format of the compiled signature files, for the compiled set's loader: a head (magic,
// checksum, size, format version, key) and the tables' fields in a fixed order, arrays mapped
// in place, the arrays that hold the rules' raw bytes scrambled. Files are checked whole before
// use and written to unnamed files that replace their target at commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/mapped_file.hpp"
#include "core/unique_fd.hpp"
#include "engine/signature_set.hpp"
#include "sigset/compiled_set.hpp"

namespace halvorne {

// A failure of kind `miss` with `message`.
CompiledFailure compiled_failure(CompiledMiss miss, std::string message);

// The fixed part of every key: the format and what the matchers are built from.
std::string compiled_format_stamp();

// A scrambled array in a mapped file: where, how many bytes it holds, its key stream's seed,
// and, for a packed one (deflated in blocks), how many bytes it is stored in.
struct ScrambledBytes {
    const uint8_t* at;
    size_t size;
    uint64_t seed;
    size_t stored = 0;
    bool packed = false;
};

// Copies `from` to `to` (`from.size` bytes), unscrambled and unpacked, dropping the mapping's
// pages as they are copied. False when a packed array is damaged (`to` then holds whatever
// came out of it).
bool unscramble(uint8_t* to, const ScrambledBytes& from);

// A compiled file whose head (and, unless only the head was asked for, checksum) was found
// right, mapped.
struct CheckedFile {
    UniqueFd fd;
    std::shared_ptr<MappedFile> mapping;  // null when only the head was checked
    size_t fields_at;                     // where its fields start
    uint64_t seed;                        // of its scrambled pools
};

// Opens `file` when it was written under `key` and is whole; with `head_only`, only the head
// is checked and nothing is mapped. Fails with Missing, Stale (another key or format) or
// Damaged (short, not regular, checksum wrong, unreadable), each with the reason.
expected<CheckedFile, CompiledFailure> open_checked(const std::filesystem::path& file,
                                                    std::string_view key, bool head_only = false);

// Reads the tables of one database (a part file) from `f`; with `pools`, without their
// scrambled pools, where each lies appended to `pools` (byte pool, then subsignature pool).
// Fails with Damaged when a field is out of place.
expected<void, CompiledFailure> read_part(const CheckedFile& f, SignatureTables& tables,
                                          std::vector<ScrambledBytes>* pools = nullptr);
// Reads a composed set's own rules and its matchers (the set's own file). Fails as read_part.
expected<void, CompiledFailure> read_own(const CheckedFile& f, SignatureSet& set);
// Reads a whole set and its matchers from one file. Fails as read_part.
expected<void, CompiledFailure> read_whole(const CheckedFile& f, SignatureSet& set);

// A compiled file being written; dropped uncommitted, it leaves nothing behind. Writes fail
// with "writing compiled signatures {}" over the OS error (a full disk, a directory that
// cannot be written); the first error is kept and reported by flush_and_map or commit.
class PendingFile {
  public:
    static Result<std::unique_ptr<PendingFile>> create(const std::filesystem::path& file);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Writes the head under `key`, then one database's tables, a composed set's own rules, or
    // a whole set with its matchers.
    void write_part(std::string_view key, const SignatureTables& tables);
    void write_own(std::string_view key, const SignatureSet& set);
    void write_whole(std::string_view key, const SignatureSet& set);
    // Appends the set's matchers (after write_own).
    void append_matchers(const SignatureSet& set);

    // Writes what is buffered and maps the file written so far.
    Status flush_and_map();
    // Reads what was written back over the same tables (or set's own rules) from the mapping:
    // their arrays become views of the file, but for the scrambled pools, which are kept as
    // they are; `backing` keeps the mapping. Maps first when not yet mapped.
    Status map_back_part(SignatureTables& tables);
    Status map_back_own(SignatureSet& set);
    // Drops this process's copies of the mapped file's pages read so far.
    void drop_mapped_pages();
    // Completes the file (the checksum) and moves it over the target.
    Status commit();

    struct State;

  private:
    explicit PendingFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvorne
