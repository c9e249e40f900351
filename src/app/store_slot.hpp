// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The record-store handle that background scan jobs record through: a second connection to
// the window's database, created by the window flow and shared with every job it starts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "engine/scan_job.hpp"
#include "storage/store.hpp"

namespace halvorne {

struct StoreSlot {
    std::mutex mutex;
    std::optional<Store> store;  // empty until the window flow fills it
};

// The recording step of a scan job over `slot`: under the slot's lock, the scan row, then one
// threat row per detection (each with the wall-clock time of its insert). Fails with "the
// record store is not open" for an empty slot or the scan row's error; a failed threat row
// is skipped.
RecordScan record_into(std::shared_ptr<StoreSlot> slot);

}  // namespace halvorne
