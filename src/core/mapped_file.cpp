// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/mapped_file.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace halvorne {

namespace {

// The guarded mappings, where the fault handler finds them without locking: each slot holds
// the range itself (not a pointer to its owner, which another thread may be freeing while
// the handler runs), written between two steps of `seq` (odd while it changes), so that the
// handler reads a range whole or passes over it.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<uint32_t> seq{0};
    std::atomic<uintptr_t> begin{0};
    std::atomic<size_t> size{0};
    std::atomic<bool> damaged{false};

    // (The range's own stores release and its loads acquire: a reader that sees any of a
    // change sees `seq` moved too, without a fence.)
    void publish(uintptr_t b, size_t n) {
        seq.fetch_add(1, std::memory_order_acq_rel);
        begin.store(b, std::memory_order_release);
        size.store(n, std::memory_order_release);
        damaged.store(false, std::memory_order_release);
        seq.fetch_add(1, std::memory_order_release);
    }
    // The range, or false when it is changing or empty.
    bool read(uintptr_t& b, size_t& n) const {
        const uint32_t before = seq.load(std::memory_order_acquire);
        if (before & 1) return false;
        b = begin.load(std::memory_order_acquire);
        n = size.load(std::memory_order_acquire);
        return n != 0 && seq.load(std::memory_order_acquire) == before;
    }
};
constexpr size_t kSlots = 256;
std::array<Slot, kSlots> g_slots{};

struct sigaction g_previous {};

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    const bool fault = info != nullptr && info->si_code > 0;
    if (fault && MappedFile::recover_from_fault(info->si_addr)) {
        errno = saved;
        return;  // the read is retried, on zero pages now
    }
    // Not ours: whoever handled it before, or the default (the process ends).
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        return g_previous.sa_handler(sig);
    }
    signal(SIGBUS, SIG_DFL);
    if (!fault) raise(SIGBUS);  // a fault simply happens again once this returns
    errno = saved;
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGBUS, &sa, &g_previous);
    });
}

}  // namespace

MappedFile::MappedFile(void* at, size_t size, size_t span, std::string name)
    : at_(at), size_(size), span_(span), name_(std::move(name)) {}

Result<std::shared_ptr<MappedFile>> MappedFile::map(int fd, size_t size, std::string name) {
    install_handler();
    // Zero pages first, the file over the front of them: what follows the file's last page
    // reads as zeros instead of faulting.
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = (size + page - 1) / page * page + page;
    void* at = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return unexpected(os_error(errno));
    if (mmap(at, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        const int error = errno;
        munmap(at, span);
        return unexpected(os_error(error));
    }
    std::shared_ptr<MappedFile> m(new MappedFile(at, size, span, std::move(name)));
    for (size_t i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (g_slots[i].taken.compare_exchange_strong(expected, true)) {
            g_slots[i].publish(reinterpret_cast<uintptr_t>(at), size);
            m->slot_ = static_cast<int>(i);
            break;
        }
    }
    return m;
}

MappedFile::~MappedFile() {
    if (slot_ >= 0) {
        Slot& slot = g_slots[static_cast<size_t>(slot_)];
        slot.publish(0, 0);
        slot.taken.store(false, std::memory_order_release);
    }
    munmap(at_, span_);
}

bool MappedFile::damaged() const {
    return slot_ >= 0 &&
           g_slots[static_cast<size_t>(slot_)].damaged.load(std::memory_order_acquire);
}

void MappedFile::drop_pages() const {
    madvise(at_, size_, MADV_DONTNEED);
}

bool MappedFile::recover_from_fault(const void* address) noexcept {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (Slot& slot : g_slots) {
        uintptr_t begin = 0;
        size_t size = 0;
        if (!slot.read(begin, size) || a < begin || a - begin >= size) continue;
        // Zero pages in place of the file, at the same address: every view into the mapping
        // stays valid. Two threads faulting at once both map zeros, which is harmless. (The
        // mapping cannot go meanwhile: the faulting thread is reading it.)
        if (mmap(reinterpret_cast<void*>(begin), size, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            return false;
        slot.damaged.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

}  // namespace halvorne
