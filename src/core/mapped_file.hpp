// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A file mapped read-only into memory, guarded against the file being cut short (or a page
// of it failing to read) while it is mapped. Reading a page past a file's new end raises
// SIGBUS, which would kill the process; here the fault is caught, the whole mapping is
// replaced by zero pages so that the reading thread carries on, and the mapping reports itself
// damaged, for its reader to discard what it computed from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace halvorne {

class MappedFile {
  public:
    // Maps the first `size` bytes (non-zero) of the open file `fd`, privately and read-only,
    // with at least a page of zeros after the last byte (a reader running a little past the
    // end reads zeros, whatever the size); `name` is how errors about it name the file. Fails
    // with mmap's error. Mappings beyond the guarded ones at once (256) are not guarded.
    static Result<std::shared_ptr<MappedFile>> map(int fd, size_t size, std::string name);

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const uint8_t* data() const { return static_cast<const uint8_t*>(at_); }
    size_t size() const { return size_; }
    const std::string& name() const { return name_; }

    // True once a read past the file's end was caught: every byte read from the mapping since
    // (or at the same time on another thread) may have been zero instead of the file's.
    bool damaged() const;
    // Whether a fault in the mapping is caught (false: it ends the process, as any would).
    bool guarded() const { return slot_ >= 0; }

    // Gives this process's copies of the pages read so far back (they are read from the file
    // again when needed).
    void drop_pages() const;

    // For the fault handler (async-signal-safe): when `address` lies in a guarded mapping,
    // replaces all of it by zero pages, marks it damaged and returns true.
    static bool recover_from_fault(const void* address) noexcept;

  private:
    MappedFile(void* at, size_t size, size_t span, std::string name);

    void* at_;
    size_t size_;
    size_t span_;  // the file's pages and the zeros after them
    std::string name_;
    int slot_ = -1;  // where the fault handler finds it; -1: unguarded (no free slot)
};

}  // namespace halvorne
