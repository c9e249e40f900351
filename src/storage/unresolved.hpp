// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The threats found by earlier scans and not yet dealt with, as they stand now.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "engine/scan_types.hpp"
#include "storage/store.hpp"

namespace halvorne {

// The store's threats in status 'detected', newest first, that still stand: the file is there
// with the content that was detected (its digest, or the archive's for a member; a file-name
// finding by the file's presence) and the finding is not on `allow` (when given). Those whose
// file is gone, unreadable or changed are left out; their rows stay as they are. Fails with
// the store's error.
Result<std::vector<Detection>> load_unresolved_threats(Store& store, const AllowList* allow);

}  // namespace halvorne
