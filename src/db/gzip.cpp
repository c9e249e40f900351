// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "db/gzip.hpp"

#include <isa-l/crc64.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halvorne {

namespace {

constexpr size_t kInputSize = 64 * 1024;
constexpr size_t kOutputSize = 256 * 1024;
constexpr size_t kAheadSlots = 4;

Error inflate_error(int code) {
    switch (code) {
        case ISAL_INVALID_WRAPPER:
            return Error{"invalid gzip header", {}};
        case ISAL_UNSUPPORTED_METHOD:
            return Error{"unsupported gzip compression method", {}};
        case ISAL_INCORRECT_CHECKSUM:
            return Error{"corrupt deflate stream: checksum mismatch", {}};
        case ISAL_NEED_DICT:
            return Error{"corrupt deflate stream: dictionary required", {}};
        default:
            return Error{"corrupt deflate stream", {}};
    }
}

}  // namespace

// The decompressor proper: fills caller buffers from the file.
struct GzipReader::Inflater {
    int fd;
    inflate_state inflate{};
    std::vector<uint8_t> in = std::vector<uint8_t>(kInputSize);
    bool input_done = false;
    bool finished = false;

    explicit Inflater(int f) : fd(f) {
        isal_inflate_init(&inflate);
        inflate.crc_flag = ISAL_GZIP;
    }

    // Decompresses into `out`; 0 bytes means the stream ended cleanly.
    Result<size_t> fill(uint8_t* out, size_t capacity) {
        // The capacity must be above zero and fit 32 bits: with no room the call would return 0,
        // which callers take as the end.
        if (finished) return 0;
        inflate.next_out = out;
        inflate.avail_out = static_cast<uint32_t>(capacity);
        while (true) {
            // Input is read only when the previous block is used up, since a read refills `in`
            // from its start and would overwrite bytes not yet decoded.
            if (inflate.avail_in == 0 && !input_done) {
                ssize_t n;
                do {
                    n = read(fd, in.data(), in.size());
                } while (n < 0 && errno == EINTR);
                if (n < 0) return unexpected(os_error(errno));
                if (n == 0) input_done = true;
                inflate.next_in = in.data();
                inflate.avail_in = static_cast<uint32_t>(n);
            }
            const int rc = isal_inflate(&inflate);
            if (rc < 0 || rc == ISAL_NEED_DICT) return unexpected(inflate_error(rc));
            const size_t produced = capacity - inflate.avail_out;
            if (inflate.block_state == ISAL_BLOCK_FINISH) {
                // Whatever follows the stream's trailer is not part of the payload.
                finished = true;
                return produced;
            }
            if (inflate.avail_out == 0) return produced;
            // Output already made is handed over first, and the next call, which produces nothing,
            // reports the truncation. A stream cut after 100 decodable bytes gives those 100
            // bytes, then the error.
            if (inflate.avail_in == 0 && input_done) {
                if (produced > 0) return produced;
                return unexpected(Error{"unexpected end of gzip stream", {}});
            }
        }
    }
};

// A ring of chunks filled by a helper thread. The reader owns the slot it was last handed
// until its next call; the helper fills the others.
struct GzipReader::Ahead {
    struct Slot {
        std::vector<uint8_t> data = std::vector<uint8_t>(kOutputSize);
        size_t len = 0;
    };
    Slot slots[kAheadSlots];
    std::mutex m;
    std::condition_variable changed;
    size_t head = 0;    // next slot the reader takes
    size_t ready = 0;   // filled slots not yet taken
    bool held = false;  // the reader still holds the slot before `head`
    bool done = false;  // the helper stopped: stream end or error
    bool stop = false;  // the reader went away
    std::optional<Error> error;
    std::thread worker;

    void run(Inflater& inflater) {
        // The slot to fill next, equal to head + ready modulo the ring size. Only this thread uses
        // it, so it needs no lock.
        size_t tail = 0;
        while (true) {
            {
                std::unique_lock lock(m);
                // A held slot counts as occupied. With slot 0 held and slots 1 to 3 ready, 3 + 1
                // is not below 4, so the helper waits instead of overwriting the text the reader
                // is still using.
                changed.wait(lock, [&] { return stop || ready + (held ? 1 : 0) < kAheadSlots; });
                if (stop) return;
            }
            // Runs without the lock so that the reader can take ready slots meanwhile; the wait
            // above ensured that this slot is neither ready nor held.
            auto n = inflater.fill(slots[tail].data.data(), kOutputSize);
            std::lock_guard lock(m);
            if (!n) {
                error = std::move(n.error());
                done = true;
            } else if (*n == 0) {
                done = true;
            } else {
                slots[tail].len = *n;
                tail = (tail + 1) % kAheadSlots;
                ++ready;
            }
            changed.notify_all();
            if (done) return;
        }
    }

    Result<std::string_view> next() {
        std::unique_lock lock(m);
        // Gives back the slot of the previous call, ending the life of its view. The helper may be
        // woken before `ready` changes below, but it cannot test its condition until this lock is
        // released.
        held = false;
        changed.notify_all();
        changed.wait(lock, [&] { return ready > 0 || done; });
        // Ready slots go out before `done` counts, so chunks decompressed ahead of an error still
        // arrive first. The error is copied, so later calls report it again.
        if (ready == 0) {
            if (error) return unexpected(*error);
            return std::string_view{};
        }
        Slot& s = slots[head];
        head = (head + 1) % kAheadSlots;
        --ready;
        held = true;
        return std::string_view(reinterpret_cast<const char*>(s.data.data()), s.len);
    }

    ~Ahead() {
        {
            // Setting the flag under the lock keeps the helper from missing it between testing its
            // condition and going to sleep. A fill already running is not interrupted; the join
            // waits for it.
            std::lock_guard lock(m);
            stop = true;
        }
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }
};

// The view given to `sink` points into a buffer that the next round overwrites, so a sink must
// copy what it keeps. Pieces may already have been delivered when an error is returned.
Status gunzip(std::string_view data, const std::function<void(std::string_view)>& sink) {
    inflate_state state{};
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    state.avail_in = 0;
    std::vector<uint8_t> out(kOutputSize);
    size_t fed = 0;
    while (true) {
        if (state.avail_in == 0 && fed < data.size()) {
            // The input goes in 32 KiB at a time, like a streaming reader would see it.
            const size_t take = std::min<size_t>(data.size() - fed, 32 * 1024);
            state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data() + fed));
            state.avail_in = static_cast<uint32_t>(take);
            fed += take;
        }
        state.next_out = out.data();
        state.avail_out = static_cast<uint32_t>(out.size());
        const int rc = isal_inflate(&state);
        if (rc < 0 || rc == ISAL_NEED_DICT) return unexpected(inflate_error(rc));
        const size_t produced = out.size() - state.avail_out;
        if (produced) sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
        if (state.block_state == ISAL_BLOCK_FINISH) return {};
        // A round that produced something gets another try even with all input used, because the
        // decoder may still hold output that did not fit the buffer.
        if (state.avail_in == 0 && fed == data.size() && produced == 0)
            return unexpected(Error{"unexpected end of gzip stream", {}});
    }
}

std::optional<size_t> gunzip_plain(
    std::span<const uint8_t> data, std::vector<uint8_t>& out,
    const std::function<bool(uint64_t consumed, uint64_t produced)>& more) {
    // Header (10 bytes) and trailer (8) at least; deflate; no reserved flag (0xE0) and no
    // header CRC (0x02): those streams go the long way.
    if (data.size() < 18 || data.size() > UINT32_MAX || data[0] != 0x1F || data[1] != 0x8B ||
        data[2] != 8 || (data[3] & 0xE2) != 0)
        return std::nullopt;
    // The trailer's size is a hint for the first growth, no more: it may lie. (The decoder
    // checks the trailer, its CRC and its size, itself.)
    uint32_t stated_size;
    std::memcpy(&stated_size, data.data() + data.size() - 4, 4);
    inflate_state state{};
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP;
    state.next_in = const_cast<uint8_t*>(data.data());
    state.avail_in = static_cast<uint32_t>(data.size());
    const size_t hint =
        std::clamp<size_t>(size_t{stated_size} + kGunzipPiece, kGunzipPiece, size_t{16} << 20);
    if (out.size() < hint) out.resize(hint);
    uint64_t produced = 0;
    while (true) {
        if (out.size() - produced < kGunzipPiece) out.resize(out.size() * 2);
        state.next_out = out.data() + produced;
        state.avail_out = static_cast<uint32_t>(kGunzipPiece);
        const int rc = isal_inflate(&state);
        if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW)
            return std::nullopt;
        produced += kGunzipPiece - state.avail_out;
        if (!more(data.size() - state.avail_in, produced)) return std::nullopt;
        if (state.block_state == ISAL_BLOCK_FINISH) break;
        if (state.avail_out != 0) return std::nullopt;  // the input ended inside the stream
    }
    if (state.avail_in != 0) return std::nullopt;  // bytes after the stream
    return produced;
}

GzipReader::GzipReader(int fd, bool read_ahead) : inflater_(std::make_unique<Inflater>(fd)) {
    if (read_ahead) {
        ahead_ = std::make_unique<Ahead>();
        ahead_->worker = std::thread([this] { ahead_->run(*inflater_); });
    }
}

GzipReader::~GzipReader() {
    ahead_.reset();
}  // stops the helper before the inflater goes

Result<std::string_view> GzipReader::next_chunk() {
    if (ahead_) return ahead_->next();
    if (plain_out_.empty()) plain_out_.resize(kOutputSize);
    auto n = inflater_->fill(plain_out_.data(), plain_out_.size());
    if (!n) return unexpected(n.error());
    return std::string_view(reinterpret_cast<const char*>(plain_out_.data()), *n);
}

bool deflate_block(const uint8_t* in, size_t n, std::vector<uint8_t>& out, DeflateLevel level) {
    // The compressor reads a little past its input: from a copy followed by zeros, never
    // whatever follows the block. Its work space is cleared for every block: what an earlier
    // block left in its tables would change the bytes written for this one.
    thread_local std::vector<uint8_t> copy, work;
    copy.assign(n + 64, 0);
    if (n) std::memcpy(copy.data(), in, n);
    const bool fast = level == DeflateLevel::Fast;
    work.assign(fast ? ISAL_DEF_LVL1_SMALL : ISAL_DEF_LVL3_SMALL, 0);
    const size_t start = out.size();
    out.resize(start + n + n / 2 + 1024);
    isal_zstream z{};
    isal_deflate_stateless_init(&z);
    z.level = fast ? 1 : 3;
    z.level_buf = work.data();
    z.level_buf_size = static_cast<uint32_t>(work.size());
    z.gzip_flag = IGZIP_DEFLATE;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = copy.data();
    z.avail_in = static_cast<uint32_t>(n);
    z.next_out = out.data() + start;
    z.avail_out = static_cast<uint32_t>(out.size() - start);
    const bool smaller = isal_deflate_stateless(&z) == COMP_OK && z.total_out < n;
    out.resize(smaller ? start + z.total_out : start);
    return smaller;
}

bool inflate_block(std::span<const uint8_t> in, uint8_t* out, size_t size) {
    thread_local std::unique_ptr<inflate_state> state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE;
    state->next_in = const_cast<uint8_t*>(in.data());
    state->avail_in = static_cast<uint32_t>(in.size());
    state->next_out = out;
    state->avail_out = static_cast<uint32_t>(size);
    return isal_inflate_stateless(state.get()) == ISAL_DECOMP_OK && state->total_out == size;
}

uint64_t crc64(uint64_t crc, const void* p, size_t n) {
    return crc64_ecma_refl(crc, static_cast<const uint8_t*>(p), n);
}

namespace {

// CRCs as vectors over GF(2): a 64 x 64 matrix (one column a word) times a vector, and a matrix
// squared. Combining two CRCs applies "append len2 zero bytes" to the first, by squaring.
using Gf2Matrix = std::array<uint64_t, 64>;

uint64_t gf2_times(const Gf2Matrix& m, uint64_t v) {
    uint64_t sum = 0;
    for (size_t i = 0; v; v >>= 1, ++i)
        if (v & 1) sum ^= m[i];
    return sum;
}

Gf2Matrix gf2_square(const Gf2Matrix& m) {
    Gf2Matrix out;
    for (size_t i = 0; i < 64; ++i)
        out[i] = gf2_times(m, m[i]);
    return out;
}

}  // namespace

uint64_t crc64_combine(uint64_t first, uint64_t second, uint64_t second_len) {
    if (second_len == 0) return first;
    // The operator of one zero bit (the reflected polynomial, then shifts), squared to two,
    // then four; from there each square is one more doubling of zero bytes.
    Gf2Matrix odd, even;
    odd[0] = 0xC96C5795D7870F42ull;
    for (size_t i = 1; i < 64; ++i)
        odd[i] = uint64_t{1} << (i - 1);
    even = gf2_square(odd);
    odd = gf2_square(even);
    do {
        even = gf2_square(odd);
        if (second_len & 1) first = gf2_times(even, first);
        second_len >>= 1;
        if (second_len == 0) break;
        odd = gf2_square(even);
        if (second_len & 1) first = gf2_times(odd, first);
        second_len >>= 1;
    } while (second_len != 0);
    return first ^ second;
}

bool inflate_pieces(uint8_t* out, size_t size,
                    const std::function<size_t(uint8_t*, size_t)>& next) {
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_DEFLATE;
    state.next_out = out;
    state.avail_out = static_cast<uint32_t>(size);
    uint8_t piece[16384];
    while (state.block_state != ISAL_BLOCK_FINISH) {
        if (state.avail_in == 0) {
            const size_t n = next(piece, sizeof piece);
            if (n == 0) return false;  // the deflate ends before its last block
            state.next_in = piece;
            state.avail_in = static_cast<uint32_t>(n);
        }
        const uint32_t in_before = state.avail_in, out_before = state.avail_out;
        if (isal_inflate(&state) != ISAL_DECOMP_OK) return false;
        // No progress with input left: it would inflate to more than `size`.
        if (state.block_state != ISAL_BLOCK_FINISH && state.avail_in == in_before &&
            state.avail_out == out_before)
            return false;
    }
    return state.total_out == size;
}

}  // namespace halvorne
