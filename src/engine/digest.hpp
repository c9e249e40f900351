// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// MD5 and SHA-256 digests (OpenSSL's libcrypto, which uses the CPU's SHA instructions).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/text.hpp"  // hex_lower, for the digests' text

namespace halvorne {

using Md5 = std::array<uint8_t, 16>;
using Sha256 = std::array<uint8_t, 32>;

// Digests of `data`. Safe to call from many threads at once.
Md5 md5_of(std::span<const uint8_t> data);
Sha256 sha256_of(std::span<const uint8_t> data);

}  // namespace halvorne
