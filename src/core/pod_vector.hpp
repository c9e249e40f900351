// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A growable array of trivially copyable values. Small arrays live in malloc'd memory; large
// ones in their own mapping, grown with mremap (pages are moved, never copied, so a table of
// hundreds of megabytes never has two copies resident) and backed by huge pages where the
// system allows it, which saves most of the page faults of filling it. A vector can also be a
// read-only view of memory someone else owns (a mapped file): it never frees it, and the
// first change copies the values into memory of its own.
#pragma once

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace halvorne {

template <class T>
class PodVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    PodVector() = default;
    PodVector(const PodVector&) = delete;
    PodVector& operator=(const PodVector&) = delete;
    PodVector(PodVector&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)),
          map_bytes_(std::exchange(o.map_bytes_, 0)),
          borrowed_(std::exchange(o.borrowed_, false)) {}
    PodVector& operator=(PodVector&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
            map_bytes_ = std::exchange(o.map_bytes_, 0);
            borrowed_ = std::exchange(o.borrowed_, false);
        }
        return *this;
    }
    ~PodVector() { release(); }

    // A view of `n` values at `data`, which must outlive the vector and every move of it.
    static PodVector borrow(const T* data, size_t n) {
        PodVector v;
        v.data_ = const_cast<T*>(data);
        v.size_ = n;
        v.capacity_ = n;  // any growth reallocates, which copies
        v.borrowed_ = n > 0;
        if (!v.borrowed_) v.data_ = nullptr, v.capacity_ = 0;
        return v;
    }
    bool borrowed() const { return borrowed_; }

    // The memory of `v`'s values, as bytes (a view stays a view), taken from `v`, which is
    // left empty: an array of records can be rewritten in place into a narrower form.
    template <class U>
    static PodVector from_bytes_of(PodVector<U>&& v) {
        static_assert(sizeof(T) == 1);
        PodVector out;
        out.data_ = reinterpret_cast<T*>(std::exchange(v.data_, nullptr));
        out.size_ = std::exchange(v.size_, 0) * sizeof(U);
        out.capacity_ = std::exchange(v.capacity_, 0) * sizeof(U);
        out.map_bytes_ = std::exchange(v.map_bytes_, 0);
        out.borrowed_ = std::exchange(v.borrowed_, false);
        return out;
    }

    void push_back(const T& v) {
        if (size_ == capacity_) grow(size_ + 1);
        data_[size_++] = v;
    }
    // Appends `n` values and returns a pointer to the first of them (uninitialised).
    T* extend(size_t n) {
        if (size_ + n > capacity_) grow(size_ + n);
        T* at = data_ + size_;
        size_ += n;
        return at;
    }
    void append(const T* values, size_t n) {
        if (n) std::memcpy(extend(n), values, n * sizeof(T));
    }
    void reserve(size_t n) {
        if (n > capacity_) reallocate(n);
    }
    // Sets the size to `n`; new values are copies of `value`.
    void resize(size_t n, const T& value = T{}) {
        if (n > size_) {
            const size_t old = size_;
            T* at = extend(n - old);
            for (size_t i = 0; i < n - old; ++i)
                at[i] = value;
        } else {
            if (borrowed_) reallocate(n);
            size_ = n;
        }
    }
    // Replaces the contents with `n` copies of `value`.
    void assign(size_t n, const T& value) {
        clear();
        resize(n, value);
    }
    void clear() {
        if (borrowed_) release();
        size_ = 0;
    }
    // Gives back unused capacity.
    void shrink_to_fit() {
        if (size_ < capacity_) reallocate(size_);
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    std::span<const T> span() const { return {data_, size_}; }

  private:
    void grow(size_t need) {
        size_t next = capacity_ ? capacity_ + capacity_ / 2 : 64;
        reallocate(next < need ? need : next);
    }
    static constexpr size_t kMapThreshold = size_t{4} << 20;
    static constexpr size_t kHugePage = size_t{2} << 20;

    void release() {
        if (borrowed_) {
            borrowed_ = false;
        } else if (map_bytes_) {
            munmap(data_, map_bytes_);
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        capacity_ = 0;
        map_bytes_ = 0;
    }

    void reallocate(size_t n) {
        if (n == 0) {
            release();
            size_ = 0;
            return;
        }
        const size_t keep = size_ < n ? size_ : n;
        if (borrowed_) {
            // Copy-on-write: take the values into memory of our own first.
            const T* from = data_;
            data_ = nullptr;
            capacity_ = 0;
            borrowed_ = false;
            size_ = 0;
            reallocate(n);
            std::memcpy(data_, from, keep * sizeof(T));
            size_ = keep;
            return;
        }
        if (n * sizeof(T) < kMapThreshold) {
            void* p;
            if (map_bytes_) {
                p = std::malloc(n * sizeof(T));
                if (!p) throw std::bad_alloc();
                std::memcpy(p, data_, keep * sizeof(T));
                munmap(data_, map_bytes_);
                map_bytes_ = 0;
            } else {
                p = std::realloc(data_, n * sizeof(T));
                if (!p) throw std::bad_alloc();
            }
            data_ = static_cast<T*>(p);
            capacity_ = n;
            size_ = keep;
            return;
        }
        const size_t bytes = (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
        void* p;
        if (map_bytes_) {
            p = mremap(data_, map_bytes_, bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
        } else {
            p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (data_) {
                std::memcpy(p, data_, keep * sizeof(T));
                std::free(data_);
            }
        }
        madvise(p, bytes, MADV_HUGEPAGE);
        data_ = static_cast<T*>(p);
        map_bytes_ = bytes;
        capacity_ = bytes / sizeof(T);  // the whole mapping is usable
        size_ = keep;
    }

    template <class U>
    friend class PodVector;

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t map_bytes_ = 0;   // size of the mapping, 0 while in the heap
    bool borrowed_ = false;  // data_ belongs to someone else
};

}  // namespace halvorne
