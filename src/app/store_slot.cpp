// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "app/store_slot.hpp"

namespace halvorne {

// The returned function shares ownership of the slot, so the slot lives as long as any job that
// holds it.
RecordScan record_into(std::shared_ptr<StoreSlot> slot) {
    return [slot = std::move(slot)](const FinishedScan& scan) -> Status {
        std::lock_guard lock(slot->mutex);
        // Checked at each call rather than when the function is made, so a slot filled in between
        // works.
        if (!slot->store) return unexpected(Error{"the record store is not open", {}});
        Store& store = *slot->store;
        auto id = store.insert_scan(ScanRecord{.started_at = wall_seconds(scan.started_at),
                                               .scan_type = scan.scan_type,
                                               .targets = scan.targets,
                                               .files_scanned = scan.stats.files_scanned,
                                               .bytes_scanned = scan.stats.bytes_scanned,
                                               .threats_found = scan.stats.threats_found,
                                               .duration_secs = scan.stats.elapsed_secs});
        // The threat rows below refer to the scan by this id, so without it none can be written.
        if (!id) return unexpected(id.error());
        for (const Detection& d : scan.detections)
            (void)store.upsert_threat(d, epoch_seconds(std::chrono::system_clock::now()), *id);
        return {};
    };
}

}  // namespace halvorne
