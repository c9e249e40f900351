// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The signature set the detection engine scans with: the loaded tables and the matchers
// compiled over them, immutable once built and shared read-only between threads through
// SignatureSetHandle.
#pragma once

#include <memory>

#include "db/signature_set.hpp"

namespace halvorne {

class EngineMatchers;

struct SignatureSet : SignatureTables {
    std::shared_ptr<const EngineMatchers> matchers;  // absent when none could be built
};

using SignatureSetHandle = std::shared_ptr<const SignatureSet>;

// The set of `tables` with the matchers compiled over them. A set too large to be indexed is
// used without matchers (each rule then checked on its own), with a warning in the log.
SignatureSet compile_signature_set(SignatureTables tables);

// Compiles the matchers of `set` in place, as above.
void compile_matchers(SignatureSet& set);

}  // namespace halvorne
