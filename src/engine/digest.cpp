// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "engine/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace halvorne {

namespace {

// Computes MD5 and SHA-256 through OpenSSL's EVP interface. Each algorithm object is fetched on
// first use and kept for the life of the process, while each thread has its own context, so
// concurrent calls never share digest state. A failed fetch or computation throws
// std::runtime_error.
struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const EVP_MD* fetched(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) throw std::runtime_error(std::string("libcrypto has no ") + name);
    return md;
}

// One context per thread, reused for every digest it computes.
EVP_MD_CTX* thread_context() {
    thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
    return ctx.get();
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    EVP_MD_CTX* ctx = thread_context();
    unsigned len = 0;
    // Initialising again discards what the previous digest left in the context. N must equal the
    // algorithm's digest size, since the final call writes the whole digest into out before len is
    // compared.
    if (!ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N)
        throw std::runtime_error("digest computation failed");
    return out;
}

}  // namespace

Md5 md5_of(std::span<const uint8_t> data) {
    static const EVP_MD* md = fetched("MD5");
    return digest<16>(md, data);
}

Sha256 sha256_of(std::span<const uint8_t> data) {
    static const EVP_MD* md = fetched("SHA256");
    return digest<32>(md, data);
}

}  // namespace halvorne
