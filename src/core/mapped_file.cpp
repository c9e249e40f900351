// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "core/mapped_file.hpp"

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace halvorne {

namespace {

// The guarded mappings, where the fault handler can find them without locking.
constexpr size_t kSlots = 64;
std::array<std::atomic<MappedFile*>, kSlots> g_slots{};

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

MappedFile::MappedFile(void* at, size_t size, std::string name)
    : at_(at), size_(size), name_(std::move(name)) {}

Result<std::shared_ptr<MappedFile>> MappedFile::map(int fd, size_t size, std::string name) {
    install_handler();
    void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return unexpected(os_error(errno));
    std::shared_ptr<MappedFile> m(new MappedFile(at, size, std::move(name)));
    for (size_t i = 0; i < kSlots; ++i) {
        MappedFile* expected = nullptr;
        if (g_slots[i].compare_exchange_strong(expected, m.get())) {
            m->slot_ = static_cast<int>(i);
            break;
        }
    }
    return m;
}

MappedFile::~MappedFile() {
    if (slot_ >= 0) g_slots[static_cast<size_t>(slot_)].store(nullptr);
    munmap(at_, size_);
}

void MappedFile::drop_pages() const {
    madvise(at_, size_, MADV_DONTNEED);
}

bool MappedFile::recover_from_fault(const void* address) noexcept {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (auto& slot : g_slots) {
        MappedFile* m = slot.load();
        if (m == nullptr) continue;
        const auto begin = reinterpret_cast<uintptr_t>(m->at_);
        if (a < begin || a - begin >= m->size_) continue;
        // Zero pages in place of the file, at the same address: every view into the mapping
        // stays valid. Two threads faulting at once both map zeros, which is harmless.
        if (mmap(m->at_, m->size_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            return false;
        m->damaged_.store(true, std::memory_order_release);
        return true;
    }
    return false;
}

}  // namespace halvorne
