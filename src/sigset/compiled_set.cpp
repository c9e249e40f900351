// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "sigset/compiled_set.hpp"

#include <fcntl.h>
#include <isa-l/crc64.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "engine/byte_pair_table.hpp"
#include "engine/matchers.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "halvorne::db";

// Layout: the magic, the CRC-64 of everything after the next field, the file's size (so that a
// file that is not what it says is refused before it is read), the format version, the key
// (its length, then its bytes), then the set's fields in a fixed order: scalars as their bytes
// at 8-byte boundaries, arrays as their length followed, at the next 64-byte boundary, by their
// values (so a mapped array is aligned for any of its types).
constexpr char kMagic[8] = {'H', 'L', 'V', 'C', 'S', 'E', 'T', '\n'};
constexpr size_t kChecked = 24;  // the checksum covers the file from here on
constexpr size_t kArrayAlign = 64;

template <class T>
struct IsPodVector : std::false_type {};
template <class T>
struct IsPodVector<PodVector<T>> : std::true_type {};

uint64_t crc64(uint64_t crc, const void* p, size_t n) {
    return crc64_ecma_refl(crc, static_cast<const uint8_t*>(p), n);
}

// The arrays that hold the rules' raw bytes (the pattern and subsignature pools, the tables whose
// keys are whole short pieces) are stored scrambled: as they are, the compiled file would hold
// every byte string the rules look for, and a scan of any copy of it would light up with
// thousands of detections. Each byte is XORed with a key stream seeded from the file's key (so
// two saves of one set stay the same bytes); a reader copies the array out and unscrambles it.
template <class V>
struct Scrambled {
    V& pool;
};
template <class T>
struct IsScrambled : std::false_type {};
template <class V>
struct IsScrambled<Scrambled<V>> : std::true_type {};

uint64_t mask_seed(std::string_view key) {
    return crc64(0x5eed, key.data(), key.size());
}

// The key stream's word for the 8-byte block `block`: splitmix64 of the block's number.
uint64_t mask_word(uint64_t seed, uint64_t block) {
    uint64_t z = seed + (block + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// XORs `n` bytes at `p`, which stand at offset `at` of their pool, with the key stream (byte b
// of a block takes bits 8b to 8b+7 of its word): a word at a time where the offset allows.
void apply_mask(uint8_t* p, size_t n, uint64_t at, uint64_t seed) {
    size_t i = 0;
    for (; i < n && (at + i) % 8 != 0; ++i)
        p[i] ^= static_cast<uint8_t>(mask_word(seed, (at + i) / 8) >> (8 * ((at + i) % 8)));
    static_assert(std::endian::native == std::endian::little, "words read little-endian");
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= mask_word(seed, (at + i) / 8);
        std::memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i)
        p[i] ^= static_cast<uint8_t>(mask_word(seed, (at + i) / 8) >> (8 * ((at + i) % 8)));
}

// The rules a composed set holds itself (its parts hold the rest), stored in the set's own
// file beside its matchers.
template <class Tables>
struct Composed {
    Tables& tables;
};
template <class T>
struct IsComposed : std::false_type {};
template <class Tables>
struct IsComposed<Composed<Tables>> : std::true_type {};

}  // namespace

// The fields of each stored type, in file order, for the writer and the reader alike: the
// tables' here, the engine's through their own stored_fields.
struct CompiledForm {
    template <class A, class S>
    static void visit(A& a, S& s) {
        using T = std::remove_const_t<S>;
        if constexpr (IsComposed<T>::value) {
            auto& t = s.tables;
            // The byte and subsignature pools are the parts' own, joined as they are read.
            a(t.patterns.rules, t.patterns.mask_pool, t.literal_index, t.logical.rules,
              t.logical.lengths, t.filename_rules, t.withdrawn, t.database_names, t.counts);
        } else if constexpr (std::is_base_of_v<SignatureTables, T>) {
            // The matchers are stored after these, on their own: they are built last.
            a(s.names, s.whole_file, s.sections, s.patterns, s.literal_index, s.logical,
              s.filename_rules, s.allowed_files, s.withdrawn, s.database_names, s.counts);
        } else if constexpr (std::is_same_v<T, DigestTables>) {
            a(s.md5_sized, s.md5_any, s.sha256_sized, s.sha256_any);
            for (auto& starts : s.prefix_start)
                a(starts);
        } else if constexpr (std::is_same_v<T, PatternStore>) {
            a(s.rules, s.text_pool, a.scrambled(s.byte_pool), s.mask_pool);
        } else if constexpr (std::is_same_v<T, LogicalStore>) {
            a(s.rules, a.scrambled(s.pool), s.lengths);
        } else if constexpr (std::is_same_v<T, FilenameRule>) {
            a(s.text, s.name);
        } else if constexpr (requires { T::stored_fields(a, s); }) {
            T::stored_fields(a, s);
        } else {
            static_assert(std::is_trivially_copyable_v<T>, "a stored type without its fields");
        }
    }

    // Sizes of the stored records: a change of any of them changes the format.
    static std::string layout() {
        return fmt::format("{} {} {} {} {} {} {}", sizeof(SizedDigestRule<16>),
                           sizeof(AnySizeDigestRule<16>), sizeof(SizedDigestRule<32>),
                           sizeof(AnySizeDigestRule<32>), sizeof(PatternRule), sizeof(LogicalRule),
                           EngineMatchers::stored_layout());
    }
};

namespace {

// A scrambled array in a mapped file: where, how many bytes, and its key stream's seed.
struct ScrambledBytes {
    const uint8_t* at;
    size_t size;
    uint64_t seed;
};

// Copies `from` to `to`, unscrambled, a piece at a time, each piece's pages of the mapping
// dropped once it is copied: they are not read again, and the whole array never stands twice
// in this process's memory.
void unscramble(uint8_t* to, const ScrambledBytes& from) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    constexpr size_t kPiece = size_t{1} << 20;
    for (size_t done = 0; done < from.size; done += kPiece) {
        const size_t len = std::min(kPiece, from.size - done);
        std::memcpy(to + done, from.at + done, len);
        apply_mask(to + done, len, done, from.seed);
        const auto start = reinterpret_cast<uintptr_t>(from.at + done);
        const uintptr_t first = (start + page - 1) / page * page;
        const uintptr_t last = (start + len) / page * page;
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

// Streams the fields to a file through a buffer, summing them as they go.
class Writer {
  public:
    explicit Writer(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
    void set_mask_seed(uint64_t seed) { seed_ = seed; }
    // An array to store scrambled.
    template <class V>
    static Scrambled<const V> scrambled(const V& pool) {
        return {pool};
    }

    template <class... T>
    void operator()(const T&... xs) {
        (put(xs), ...);
    }
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        if (pos_ + n > kChecked) {
            const size_t skip = pos_ >= kChecked ? 0 : kChecked - pos_;
            crc_ = crc64(crc_, b + skip, n - skip);
        }
        pos_ += n;
        while (n > 0) {
            const size_t take = std::min(n, kBuffer - buf_.size());
            buf_.insert(buf_.end(), b, b + take);
            b += take;
            n -= take;
            if (buf_.size() == kBuffer) flush();
        }
    }
    void pad(size_t align) {
        static constexpr uint8_t zeros[kArrayAlign] = {};
        bytes(zeros, (align - pos_ % align) % align);
    }
    // Writes what is buffered; the first error is kept (errno value) and later writes skipped.
    void flush() {
        size_t done = 0;
        while (err_ == 0 && done < buf_.size()) {
            const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                err_ = w < 0 ? errno : EIO;
            else
                done += static_cast<size_t>(w);
        }
        buf_.clear();
    }
    int error() const { return err_; }
    uint64_t crc() const { return crc_; }
    uint64_t pos() const { return pos_; }

  private:
    static constexpr size_t kBuffer = size_t{1} << 20;

    template <class T>
    void put(const T& x) {
        if constexpr (IsScrambled<T>::value) {
            const auto& pool = x.pool;
            using V = std::remove_cvref_t<decltype(*pool.data())>;
            static_assert(std::has_unique_object_representations_v<V>,
                          "a stored type with padding");
            const size_t total = pool.size() * sizeof(V);
            const auto* raw = reinterpret_cast<const uint8_t*>(pool.data());
            put(uint64_t{pool.size()});
            pad(kArrayAlign);
            uint8_t chunk[4096];
            for (size_t at = 0; at < total; at += sizeof chunk) {
                const size_t n = std::min(sizeof chunk, total - at);
                std::memcpy(chunk, raw + at, n);
                apply_mask(chunk, n, at, seed_);
                bytes(chunk, n);
            }
        } else if constexpr (IsPodVector<T>::value) {
            array(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
            array(x.data(), x.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<FilenameRule>>) {
            put(uint64_t{x.size()});
            for (const auto& e : x)
                put(e);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const EngineMatchers>>) {
            put(uint8_t{x != nullptr});
            if (x) CompiledForm::visit(*this, *x);
        } else if constexpr (IsComposed<T>::value) {
            CompiledForm::visit(*this, x);
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            static_assert(std::has_unique_object_representations_v<T> || std::is_same_v<T, bool>,
                          "a stored type with padding");
            pad(8);
            bytes(&x, sizeof x);
        } else {
            CompiledForm::visit(*this, x);
        }
    }
    template <class T>
    void array(const T* p, size_t n) {
        // Padding would put whatever memory held into the file.
        static_assert(std::has_unique_object_representations_v<T>, "a stored type with padding");
        put(uint64_t{n});
        pad(kArrayAlign);
        bytes(p, n * sizeof(T));
    }

    int fd_;
    uint64_t seed_ = 0;
    std::vector<uint8_t> buf_;
    uint64_t pos_ = 0;
    uint64_t crc_ = 0;
    int err_ = 0;
};

// Reads the fields back from the mapped file: arrays as views of it, the rest copied.
class Reader {
  public:
    // `mask_seed` unscrambles the scrambled arrays, which are copied out of the mapping; with
    // `skip_scrambled` they are passed over and left as they are (the copies read back over
    // what was written keep what was written).
    // Scalars and strings are read from `fd` (the mapped file) where one is given: a read
    // through the mapping would bring a whole run of the file's pages into this process for
    // every array's count.
    Reader(const uint8_t* base, size_t size, size_t pos, std::shared_ptr<const void> backing,
           uint64_t mask_seed, bool skip_scrambled = false, int fd = -1)
        : base_(base),
          size_(size),
          pos_(pos),
          backing_(std::move(backing)),
          seed_(mask_seed),
          skip_scrambled_(skip_scrambled),
          fd_(fd) {}

    template <class... T>
    void operator()(T&&... xs) {
        (get(xs), ...);
    }
    // An array stored scrambled.
    template <class V>
    static Scrambled<V> scrambled(V& pool) {
        return {pool};
    }
    // Empty when every field was read and the file ends there; else what went wrong.
    std::string problem() const {
        if (!problem_.empty()) return problem_;
        return pos_ == size_ ? "" : "unexpected data after the last field";
    }
    size_t pos() const { return pos_; }
    // The scrambled arrays passed over (with `skip_scrambled`), in field order.
    const std::vector<ScrambledBytes>& skipped() const { return skipped_; }

  private:
    bool take(size_t n, size_t align, const uint8_t*& at) {
        if (!problem_.empty()) return false;
        const size_t start = (pos_ + align - 1) / align * align;
        if (start > size_ || n > size_ - start) {
            problem_ = fmt::format("a field at byte {} runs past the end", start);
            return false;
        }
        at = base_ + start;
        pos_ = start + n;
        return true;
    }
    uint64_t count(size_t each) {
        uint64_t n = 0;
        get(n);
        if (each > 0 && n > (size_ - std::min(pos_, size_)) / each) {
            if (problem_.empty())
                problem_ = fmt::format("a count of {} at byte {} is too large", n, pos_);
            return 0;
        }
        return n;
    }

    template <class T>
    void get(T& x) {
        const uint8_t* at = nullptr;
        if constexpr (IsScrambled<T>::value) {
            auto& pool = x.pool;
            using V = std::remove_cvref_t<decltype(*pool.data())>;
            const uint64_t n = count(sizeof(V));
            if (!take(n * sizeof(V), kArrayAlign, at)) return;
            if (skip_scrambled_) {
                skipped_.push_back({at, n * sizeof(V), seed_});
                return;
            }
            pool.clear();
            pool.resize(n);
            unscramble(reinterpret_cast<uint8_t*>(pool.data()), {at, n * sizeof(V), seed_});
        } else if constexpr (IsPodVector<T>::value) {
            using V = std::remove_cvref_t<decltype(*x.data())>;
            static_assert(alignof(V) <= kArrayAlign);
            const uint64_t n = count(sizeof(V));
            if (!take(n * sizeof(V), kArrayAlign, at)) return;
            x = T::borrow(reinterpret_cast<const V*>(at), n);
        } else if constexpr (std::is_same_v<T, std::string>) {
            const uint64_t n = count(1);
            if (take(n, kArrayAlign, at)) {
                x.resize(n);
                copy_out(x.data(), at, n);
            }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                             std::is_same_v<T, std::vector<FilenameRule>>) {
            const uint64_t n = count(8);
            x.clear();
            for (uint64_t i = 0; i < n && problem_.empty(); ++i)
                get(x.emplace_back());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const EngineMatchers>>) {
            uint8_t present = 0;
            get(present);
            x.reset();
            if (!present || !problem_.empty()) return;
            auto m = std::make_unique<EngineMatchers>();
            CompiledForm::visit(*this, *m);
            // The matchers borrow the mapping too: they keep it for as long as they live.
            x = std::shared_ptr<const EngineMatchers>(
                m.release(), [keep = backing_](const EngineMatchers* p) { delete p; });
        } else if constexpr (IsComposed<T>::value) {
            CompiledForm::visit(*this, x);
        } else if constexpr (std::is_trivially_copyable_v<T>) {
            if (take(sizeof x, 8, at)) copy_out(&x, at, sizeof x);
        } else {
            CompiledForm::visit(*this, x);
        }
    }

    // Copies `n` bytes at `at` (in the mapping) to `to`.
    void copy_out(void* to, const uint8_t* at, size_t n) {
        if (fd_ >= 0) {
            const auto off = static_cast<off_t>(at - base_);
            if (pread(fd_, to, n, off) == static_cast<ssize_t>(n)) return;
        }
        std::memcpy(to, at, n);
    }

    const uint8_t* base_;
    size_t size_;
    size_t pos_;
    std::shared_ptr<const void> backing_;
    uint64_t seed_;
    bool skip_scrambled_;
    int fd_;
    std::vector<ScrambledBytes> skipped_;
    std::string problem_;
};

CompiledFailure failure(CompiledMiss miss, std::string message) {
    return CompiledFailure{miss, Error{std::move(message), {}}};
}

// The bytes of the fixed part of a key: the format and what the matchers are built from.
std::string format_stamp() {
    const uint64_t pairs = crc64(0, kBytePairTable, 65536);
    return fmt::format(
        "halvorne compiled signatures {}; layout {}; stride {}, sampled {} and {}, "
        "wildcard cap {}; pairs {:016x}\n",
        kCompiledFormatVersion, CompiledForm::layout(), AnchorIndex::kStride,
        AnchorIndex::kSampledWidth, AnchorIndex::kShortSampledWidth, kWildcardRuleCap, pairs);
}

}  // namespace

Result<std::string> compiled_key(const std::vector<fs::path>& paths) {
    std::string key = format_stamp();
    for (const fs::path& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            return unexpected(os_error("reading " + display_path(p), errno));
        // The file itself (its identity and times) and its name, not the path it was reached
        // by: the same databases through a relative and an absolute data directory, or a
        // link, are the same databases.
        const std::string name = p.filename().native();
        key += fmt::format("{} {} {}.{:09} {}.{:09} {} {} ", name.size(), st.st_size,
                           st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                           st.st_ctim.tv_nsec, st.st_ino, st.st_dev);
        key += name;
        key += '\n';
    }
    return key;
}

namespace {

// A compiled file whose head and checksum were found right, mapped.
struct CheckedFile {
    UniqueFd fd;
    std::shared_ptr<MappedFile> mapping;
    size_t fields_at;  // where its fields start
    uint64_t seed;     // of its scrambled pools
};

// Opens `file` when it was written under `key` and is whole.
// With `head_only`, only the head is checked and nothing is mapped (a quick look at whether
// the file is the one for `key`).
expected<CheckedFile, CompiledFailure> open_checked(const fs::path& file, std::string_view key,
                                                    bool head_only = false) {
    // Non-blocking: a FIFO put at the file's name must not hold the start.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return unexpected(failure(CompiledMiss::Missing, "no compiled file"));
        return unexpected(CompiledFailure{CompiledMiss::Damaged, os_error(errno)});
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return unexpected(CompiledFailure{CompiledMiss::Damaged, os_error(errno)});
    if (!S_ISREG(st.st_mode))
        return unexpected(failure(CompiledMiss::Damaged, "not a regular file"));
    const auto size = static_cast<size_t>(st.st_size);

    // The head: magic, checksum, version, key.
    constexpr size_t kHead = kChecked + 16;
    uint8_t head[kHead];
    if (size < kHead || pread(fd.get(), head, kHead, 0) != static_cast<ssize_t>(kHead))
        return unexpected(failure(CompiledMiss::Damaged, "the file is too short"));
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return unexpected(failure(CompiledMiss::Damaged, "not a compiled signature file"));
    uint64_t stored_crc, stored_size, version, key_len;
    std::memcpy(&stored_crc, head + 8, 8);
    std::memcpy(&stored_size, head + 16, 8);
    std::memcpy(&version, head + 24, 8);
    std::memcpy(&key_len, head + 32, 8);
    // A file grown with holes (or cut) is refused before its checksum reads all of it.
    if (stored_size != size)
        return unexpected(
            failure(CompiledMiss::Damaged,
                    fmt::format("{} bytes where the file says {}", size, stored_size)));
    if (version != kCompiledFormatVersion)
        return unexpected(failure(CompiledMiss::Stale, fmt::format("format {}", version)));
    if (key_len != key.size() || key_len > size - kHead)
        return unexpected(failure(CompiledMiss::Stale, "written for other databases"));
    std::string stored_key(key_len, '\0');
    if (pread(fd.get(), stored_key.data(), key_len, kHead) != static_cast<ssize_t>(key_len))
        return unexpected(failure(CompiledMiss::Damaged, "the file is too short"));
    if (stored_key != key)
        return unexpected(failure(CompiledMiss::Stale, "written for other databases"));
    if (head_only) return CheckedFile{std::move(fd), nullptr, kHead + key_len, mask_seed(key)};

    // The checksum, read through a small buffer: reading it through the mapping would count
    // every page in this process's memory.
    {
        std::vector<uint8_t> buf(std::min(size_t{4} << 20, size));
        uint64_t crc = 0;
        for (size_t at = kChecked; at < size;) {
            const ssize_t r = pread(fd.get(), buf.data(), std::min(buf.size(), size - at), at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return unexpected(CompiledFailure{CompiledMiss::Damaged, os_error(errno)});
            if (r == 0) return unexpected(failure(CompiledMiss::Damaged, "the file shrank"));
            crc = crc64(crc, buf.data(), static_cast<size_t>(r));
            at += static_cast<size_t>(r);
        }
        if (crc != stored_crc)
            return unexpected(failure(CompiledMiss::Damaged, "checksum mismatch"));
    }

    auto mapped = MappedFile::map(fd.get(), size, display_path(file));
    if (!mapped) return unexpected(CompiledFailure{CompiledMiss::Damaged, mapped.error()});
    return CheckedFile{std::move(fd), std::move(*mapped), kHead + key_len, mask_seed(key)};
}

// Reads `fields...` from a checked file, with the scrambled pools (`skipped`, when given:
// without them, left as they are, where they lie appended to it); the file is kept mapped by
// whatever borrows from it.
template <class... Fields>
expected<void, CompiledFailure> read_fields(const CheckedFile& f,
                                            std::vector<ScrambledBytes>* skipped,
                                            Fields&... fields) {
    Reader reader(f.mapping->data(), f.mapping->size(), f.fields_at, f.mapping, f.seed,
                  skipped != nullptr, f.fd.get());
    reader(fields...);
    if (const std::string problem = reader.problem(); !problem.empty())
        return unexpected(failure(CompiledMiss::Damaged, problem));
    if (skipped) skipped->insert(skipped->end(), reader.skipped().begin(), reader.skipped().end());
    return {};
}

}  // namespace

expected<SignatureSet, CompiledFailure> open_compiled_set(const fs::path& file,
                                                          std::string_view key) {
    auto checked = open_checked(file, key);
    if (!checked) return unexpected(checked.error());
    SignatureSet set;
    auto& tables = static_cast<SignatureTables&>(set);
    if (auto read = read_fields(*checked, nullptr, tables, set.matchers); !read)
        return unexpected(read.error());
    set.backing = std::move(checked->mapping);
    return set;
}

namespace {

// A compiled file being written: an unnamed file in the target's directory (a named temporary
// one where unnamed files are not supported) that replaces the target at commit. Dropped
// uncommitted, it leaves nothing behind.
class PendingFile {
  public:
    // Fails with "writing compiled signatures {}" over the OS error.
    static Result<std::unique_ptr<PendingFile>> create(const fs::path& file) {
        auto p = std::unique_ptr<PendingFile>(new PendingFile(file));
        const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
        p->fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
        if (!p->fd_) {
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return unexpected(p->error(errno));
            p->named_ = p->temporary_name();
            p->fd_.reset(::open(p->named_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
            if (!p->fd_) {
                const int err = errno;
                p->named_.clear();
                return unexpected(p->error(err));
            }
        }
        p->writer_.emplace(p->fd_.get());
        return p;
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (!named_.empty()) ::unlink(named_.c_str());
    }

    // Writes the head, then `fields...`.
    template <class... Fields>
    void write(std::string_view key, const Fields&... fields) {
        Writer& w = *writer_;
        w.bytes(kMagic, sizeof kMagic);
        w(uint64_t{0}, uint64_t{0});  // the checksum and the size, written at commit
        w(uint64_t{kCompiledFormatVersion}, uint64_t{key.size()});
        w.bytes(key.data(), key.size());
        fields_at_ = kChecked + 16 + key.size();
        seed_ = mask_seed(key);
        w.set_mask_seed(seed_);
        w(fields...);
    }
    // Appends `fields...`.
    template <class... Fields>
    void append(const Fields&... fields) {
        (*writer_)(fields...);
    }

    // Reads the fields written so far back over `fields...` (the same objects that were
    // written) from a mapping of the file: their tables become views of the file, no longer in
    // this process's own memory, but for the pools stored scrambled, which are kept as they
    // are. The objects keep the mapping in their `backing`. Fails with the write's error, the
    // objects untouched.
    template <class Tables, class... Fields>
    Status map_back(Tables& backed, Fields&... fields) {
        if (!mapping_) {
            if (auto mapped = flush_and_map(); !mapped) return mapped;
        }
        std::shared_ptr<MappedFile> mapping = mapping_;
        Reader reader(mapping->data(), mapping->size(), fields_at_, mapping, seed_, true,
                      fd_.get());
        reader(fields...);
        if (const std::string problem = reader.problem(); !problem.empty())
            return unexpected(Error{"reading back compiled signatures", {problem}});
        backed.backing = std::move(mapping);
        return {};
    }

    // Writes what is buffered and maps the file written so far, for map_back. Fails with the
    // write's error.
    Status flush_and_map() {
        writer_->flush();
        if (writer_->error() != 0) return unexpected(error(writer_->error()));
        auto mapped = MappedFile::map(fd_.get(), writer_->pos(), display_path(file_));
        if (!mapped)
            return unexpected(
                wrap("writing compiled signatures " + display_path(file_), mapped.error()));
        mapping_ = std::move(*mapped);
        return {};
    }

    // Drops this process's copies of the mapped file's pages read so far (they are read
    // back from the file when a lookup needs one).
    void drop_mapped_pages() {
        if (mapping_) mapping_->drop_pages();
    }

    // Completes the file (the checksum) and moves it over the target.
    Status commit() {
        Writer& w = *writer_;
        w.flush();
        if (w.error() != 0) return unexpected(error(w.error()));
        const uint64_t crc = w.crc();
        if (pwrite(fd_.get(), &crc, 8, 8) != 8) return unexpected(error(errno ? errno : EIO));
        const uint64_t size = w.pos();
        if (pwrite(fd_.get(), &size, 8, 16) != 8) return unexpected(error(errno ? errno : EIO));
        if (named_.empty()) {
            // Give the unnamed file a name beside the target, then move it over the target.
            const fs::path name = temporary_name();
            const std::string proc = fmt::format("/proc/self/fd/{}", fd_.get());
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return unexpected(error(errno));
            named_ = name;
        }
        if (fd_.close() != 0) return unexpected(error(errno));
        if (::rename(named_.c_str(), file_.c_str()) != 0) return unexpected(error(errno));
        named_.clear();
        return {};
    }

  private:
    explicit PendingFile(fs::path file) : file_(std::move(file)) {}
    Error error(int err) const {
        return os_error("writing compiled signatures " + display_path(file_), err);
    }
    fs::path temporary_name() const {
        static std::atomic<unsigned> counter{0};
        fs::path name = file_;
        name += fmt::format(".tmp-{}-{}", getpid(), counter++);
        return name;
    }

    fs::path file_;
    UniqueFd fd_;
    fs::path named_;  // the temporary file's name while it has one
    std::optional<Writer> writer_;
    size_t fields_at_ = 0;
    std::shared_ptr<MappedFile> mapping_;  // of what map_back read back
    uint64_t seed_ = 0;                    // of the scrambled pools
};

void warn_unsaved(const Error& e) {
    log::warn(kTarget, "could not save compiled signatures: {}",
              e.causes.empty() ? e.message : e.message + ": " + e.causes.back());
}

// Why a compiled file is not used, logged: a damaged one is worth a warning.
void log_miss(const fs::path& file, const CompiledFailure& f) {
    if (f.miss == CompiledMiss::Damaged) {
        log::warn(kTarget, "compiled signatures {} are damaged ({}); compiling them again",
                  display_path(file), f.error.message);
    } else {
        log::debug(kTarget, "compiled signatures {} not used: {}", display_path(file),
                   f.error.message);
    }
}

// True when `path` still has the stamp `key` was made of.
bool unchanged(const std::vector<fs::path>& paths, const std::string& key) {
    const auto after = compiled_key(paths);
    return after && *after == key;
}

// About how many bytes of memory the tables hold.
size_t table_bytes(const SignatureTables& t) {
    size_t n = t.names.bytes();
    for (const DigestTables* d : {&t.whole_file, &t.sections, &t.allowed_files})
        n += d->md5_sized.size() * sizeof(SizedDigestRule<16>) +
             d->md5_any.size() * sizeof(AnySizeDigestRule<16>) +
             d->sha256_sized.size() * sizeof(SizedDigestRule<32>) +
             d->sha256_any.size() * sizeof(AnySizeDigestRule<32>);
    const PatternStore& p = t.patterns;
    n += p.rules.size() * sizeof(PatternRule) + p.text_pool.size() + p.byte_pool.size() +
         p.mask_pool.size() * sizeof(uint64_t);
    n += t.logical.rules.size() * sizeof(LogicalRule) + t.logical.pool.size() +
         t.logical.lengths.size() * sizeof(uint32_t);
    return n;
}

// A part compiled from its database, being saved to its part file.
struct CompiledPart {
    std::shared_ptr<SignatureTables> tables;
    std::jthread saving;  // while the part is written in the background
    std::unique_ptr<PendingFile> pending;
    Status saved;
    bool finished = false;  // by finish_part
};

// Writes `part` to its part file `file` under `key` (finish_part commits it); the tables are
// only read. Sets `part.saved`.
void save_part(CompiledPart& part, const fs::path& file, const std::string& key) {
    auto pending = PendingFile::create(file);
    if (!pending) {
        part.saved = unexpected(pending.error());
        return;
    }
    part.pending = std::move(*pending);
    part.pending->write(key, *part.tables);
    part.saved = part.pending->flush_and_map();
}

// Ends the saving of `part`: waits for it, reads the tables back from the mapped file so that
// they leave this process's memory (but for the scrambled pools), and commits the file unless
// `path` changed since `key` was taken. Where the file cannot be written the tables stay in
// memory as loaded, with a warning.
void finish_part(CompiledPart& part, const fs::path& path, const std::string& key) {
    if (part.saving.joinable()) part.saving.join();
    if (part.saved) part.saved = part.pending->map_back(*part.tables, *part.tables);
    if (part.saved) {
        malloc_trim(0);  // give the loaded tables' memory back to the system
        if (!unchanged({path}, key)) {
            log::warn(kTarget, "{} changed while loading; its compiled signatures not saved",
                      display_path(path));
        } else {
            part.saved = part.pending->commit();
        }
    }
    if (!part.saved) warn_unsaved(part.saved.error());
    part.pending.reset();
    part.finished = true;
}

// The tables of the database at `path`, loaded, and their part file `file` being written under
// `key`: in the background when `background`, else before this returns (see finish_part).
Result<std::unique_ptr<CompiledPart>> compile_part(const fs::path& path, const fs::path& file,
                                                   const std::string& key, bool background) {
    auto loaded = load_databases({path});
    if (!loaded) return unexpected(loaded.error());
    auto part = std::make_unique<CompiledPart>();
    part->tables = std::make_shared<SignatureTables>(std::move(*loaded));
    // A large part is written before anything else is built, so that its tables leave memory
    // first; a small one (the daily file) is written while the set is composed.
    constexpr size_t kBackgroundBytes = size_t{160} << 20;
    if (background && table_bytes(*part->tables) < kBackgroundBytes) {
        part->saving = std::jthread([p = part.get(), file, key] { save_part(*p, file, key); });
    } else {
        save_part(*part, file, key);
        finish_part(*part, path, key);
    }
    return part;
}

// The part files of a set file "DIR/NAME.EXT": "DIR/NAME.DATABASE.EXT", one per database.
fs::path part_file(const fs::path& set_file, const fs::path& database) {
    fs::path name = set_file.stem();
    name += ".";
    name += database.filename();
    name += set_file.extension();
    return set_file.parent_path() / name;
}

// Removes the part files of `set_file` that belong to none of `paths` (databases removed).
void remove_other_parts(const fs::path& set_file, const std::vector<fs::path>& paths) {
    const std::string prefix = set_file.stem().native() + ".";
    const std::string suffix = set_file.extension().native();
    std::vector<std::string> current;
    for (const fs::path& p : paths)
        current.push_back(part_file(set_file, p).filename().native());
    std::error_code ec;
    const fs::path dir = set_file.has_parent_path() ? set_file.parent_path() : fs::path(".");
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix) || std::ranges::find(current, name) != current.end())
            continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

// Opens the part file of each of `paths` when current; nullptr in place of a part that is not,
// with the reason logged. With `pools` the parts are for the set's own file, which joins
// their scrambled pools: they are read without them (where each lies is appended to `pools`,
// in order), and the first part that is not current ends the walk, unlogged (the rebuild that
// follows opens and logs them again).
std::vector<std::shared_ptr<SignatureTables>> open_parts(
    const std::vector<fs::path>& paths, const fs::path& file,
    std::vector<ScrambledBytes>* pools = nullptr) {
    const bool beside_own = pools != nullptr;
    std::vector<std::shared_ptr<SignatureTables>> parts;
    for (const fs::path& path : paths) {
        auto& part = parts.emplace_back();
        const fs::path pfile = part_file(file, path);
        auto pkey = compiled_key({path});
        auto checked = pkey ? open_checked(pfile, *pkey)
                            : unexpected(CompiledFailure{CompiledMiss::Stale, pkey.error()});
        auto tables = std::make_shared<SignatureTables>();
        auto read = checked ? read_fields(*checked, pools, *tables)
                            : expected<void, CompiledFailure>(unexpected(checked.error()));
        if (!read) {
            if (beside_own) break;
            log_miss(pfile, read.error());
            continue;
        }
        tables->backing = std::move(checked->mapping);
        part = std::move(tables);
    }
    return parts;
}

std::vector<std::shared_ptr<const SignatureTables>> as_const(
    std::vector<std::shared_ptr<SignatureTables>> parts) {
    return {std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end())};
}

// The set of the databases `paths` through the set file `file` (keyed `key`) and one part file
// per database: opened when all are current; else each part is opened when current or
// compiled, the set's own rules composed from the parts, its matchers built, and the set file
// written.
Result<SignatureSet> load_parts(const std::vector<fs::path>& paths, const fs::path& file,
                                const std::string& key, const std::function<void()>& compiling);

}  // namespace

expected<SignatureSet, CompiledFailure> open_compiled_form(const std::vector<fs::path>& paths,
                                                           const fs::path& file) {
    auto key = compiled_key(paths);
    if (!key) return unexpected(CompiledFailure{CompiledMiss::Stale, key.error()});
    auto checked = open_checked(file, *key);
    if (!checked) return unexpected(checked.error());
    std::vector<ScrambledBytes> pools;  // each part's byte pool, then its subsignature pool
    auto parts = open_parts(paths, file, &pools);
    if (parts.size() < paths.size() || pools.size() != 2 * parts.size() ||
        std::ranges::any_of(parts, [](const auto& p) { return p == nullptr; }))
        return unexpected(failure(CompiledMiss::Stale, "a database's part is not current"));
    SignatureSet set;
    Composed<SignatureSet> own{set};
    if (auto read = read_fields(*checked, nullptr, own, set.matchers); !read)
        return unexpected(read.error());
    // The parts' pools, joined in their order (as the set's rules were composed over them),
    // each unscrambled straight into its place.
    for (auto [k, pool] :
         {std::pair{size_t{0}, &set.patterns.byte_pool}, std::pair{size_t{1}, &set.logical.pool}}) {
        size_t total = 0;
        for (size_t p = k; p < pools.size(); p += 2)
            total += pools[p].size;
        pool->resize(total);
        size_t at = 0;
        for (size_t p = k; p < pools.size(); p += 2) {
            unscramble(pool->data() + at, pools[p]);
            at += pools[p].size;
        }
    }
    set.backing = std::move(checked->mapping);
    attach_parts(set, as_const(std::move(parts)));
    return set;
}

namespace {

Result<SignatureSet> load_parts(const std::vector<fs::path>& paths, const fs::path& file,
                                const std::string& key, const std::function<void()>& compiling) {
    if (auto opened = open_compiled_form(paths, file))
        return std::move(*opened);
    else
        log_miss(file, opened.error());

    // The parts whose heads say they are current are checked in full and opened on a helper
    // thread while the others are compiled here; one that then fails its check is compiled
    // after them.
    std::vector<std::string> keys(paths.size());
    std::vector<fs::path> current;
    std::vector<size_t> current_at;
    for (size_t i = 0; i < paths.size(); ++i) {
        auto pkey = compiled_key({paths[i]});
        if (!pkey) return unexpected(wrap("loading " + display_path(paths[i]), pkey.error()));
        keys[i] = std::move(*pkey);
        if (open_checked(part_file(file, paths[i]), keys[i], true)) {
            current.push_back(paths[i]);
            current_at.push_back(i);
        }
    }
    std::vector<std::shared_ptr<SignatureTables>> parts(paths.size());
    std::vector<std::unique_ptr<CompiledPart>> compiled;  // saved, or being saved
    std::vector<size_t> compiled_at;
    auto finish_all = [&] {
        for (size_t c = 0; c < compiled.size(); ++c)
            if (!compiled[c]->finished)
                finish_part(*compiled[c], paths[compiled_at[c]], keys[compiled_at[c]]);
    };
    auto compile = [&](size_t i, bool background) -> Status {
        if (compiled.empty() && compiling) compiling();
        finish_all();  // one part at a time in memory beside the one being loaded
        auto part = compile_part(paths[i], part_file(file, paths[i]), keys[i], background);
        if (!part) return unexpected(part.error());
        parts[i] = (*part)->tables;
        compiled.push_back(std::move(*part));
        compiled_at.push_back(i);
        return {};
    };
    {
        std::vector<std::shared_ptr<SignatureTables>> opened;
        std::jthread opener([&] { opened = open_parts(current, file); });
        for (size_t i = 0; i < paths.size(); ++i) {
            if (std::ranges::find(current_at, i) != current_at.end()) continue;
            if (auto done = compile(i, true); !done) return unexpected(done.error());
        }
        opener.join();
        for (size_t k = 0; k < opened.size(); ++k)
            parts[current_at[k]] = std::move(opened[k]);
    }
    for (size_t i = 0; i < paths.size(); ++i)
        if (!parts[i])
            if (auto done = compile(i, false); !done) return unexpected(done.error());

    const auto composing = std::chrono::steady_clock::now();
    SignatureSet set;
    static_cast<SignatureTables&>(set) = compose_tables(as_const(parts));
    // The joined pools are the set's now: the parts keep none (a part still being written
    // gives its up once written).
    auto drop_pools = [&](bool even_unwritten) {
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto c = std::ranges::find(compiled_at, i);
            if (!even_unwritten && c != compiled_at.end() &&
                !compiled[static_cast<size_t>(c - compiled_at.begin())]->finished)
                continue;
            parts[i]->patterns.byte_pool = {};
            parts[i]->logical.pool = {};
        }
    };
    drop_pools(false);
    auto pending = PendingFile::create(file);
    Status saved = pending ? Status{} : Status(unexpected(pending.error()));
    if (saved) {
        Composed<SignatureSet> own{set};
        (*pending)->write(key, own);
        saved = (*pending)->map_back(set, own);
    }
    const auto matching = std::chrono::steady_clock::now();
    compile_matchers(set);
    const auto built = std::chrono::steady_clock::now();
    auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    log::debug(kTarget, "composed {} parts in {:.3}s, built the matchers in {:.3}s",
               set.parts.size(), secs(matching - composing), secs(built - matching));
    // The parts written meanwhile are read back from their files; the set then refers to
    // their texts where they now lie.
    finish_all();
    drop_pools(true);
    attach_parts(set, as_const(std::move(parts)));
    if (saved) {
        // The build read the digest sizes and the rules: those pages are the files', read back
        // when a lookup needs one.
        (*pending)->drop_mapped_pages();
        for (const auto& p : set.parts)
            if (p.tables->backing) p.tables->backing->drop_pages();
        (*pending)->append(set.matchers);
        if (!unchanged(paths, key)) {
            log::warn(kTarget, "databases changed while loading; compiled signatures not saved");
        } else {
            saved = (*pending)->commit();
            if (saved) remove_other_parts(file, paths);
        }
    }
    if (!saved) warn_unsaved(saved.error());
    return set;
}

}  // namespace

Status save_compiled_set(const SignatureSet& set, std::string_view key, const fs::path& file) {
    auto pending = PendingFile::create(file);
    if (!pending) return unexpected(pending.error());
    (*pending)->write(key, static_cast<const SignatureTables&>(set), set.matchers);
    return (*pending)->commit();
}

Result<SignatureSet> load_with_compiled_form(const std::vector<fs::path>& paths,
                                             const fs::path& file,
                                             const std::function<void()>& compiling) {
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    auto key = compiled_key(paths);
    auto set = key ? load_parts(paths, file, *key, compiling) : [&]() -> Result<SignatureSet> {
        if (compiling) compiling();
        auto tables = load_databases(paths);
        if (!tables) return unexpected(tables.error());
        return compile_signature_set(std::move(*tables));
    }();
    if (set) {
        set->load_seconds = seconds();
        log::debug(kTarget, "signatures ready in {:.3}s", set->load_seconds);
    }
    return set;
}

}  // namespace halvorne
