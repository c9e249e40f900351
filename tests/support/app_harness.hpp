// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A window's controller over a real record store and vault in a temporary data directory,
// with a tiny signature set (hash, pattern, logical and file-name rules) loaded through the
// project's own loader. Its scans walk and inspect without the pool, one file after the
// other on the job thread, so tests using it also run under ThreadSanitizer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller.hpp"
#include "core/data_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvorne::testing {

// The scan service without the pool.
Status sequential_scan(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                       ScanProgress& progress);

struct AppHarness {
    TempDir tmp;
    DataDir dir = data_dir_at(tmp / "data");
    std::shared_ptr<StoreSlot> slot = std::make_shared<StoreSlot>();
    std::vector<SignatureJobRequest> jobs;             // signature jobs asked for
    std::optional<Sender<SignatureEvent>> job_events;  // where the last job reports
    std::unique_ptr<AppState> app;

    // `adjust` changes the services before the state is created.
    explicit AppHarness(std::function<void(AppServices&)> adjust = {});

    // A new window over the same data directory, as after a restart; with the signature set
    // loaded (`loaded`), or with none, as a window that has just opened.
    void reopen(bool loaded = true);
    // Writes a file under the temporary directory; its path.
    std::filesystem::path file(const std::string& name, std::string_view content);
    // Drains until the running scan has been folded in (at most ten seconds).
    void finish();
    // A Custom scan of `paths`, to its end.
    void scan(std::vector<std::filesystem::path> paths);
    // The activity log as "level: message" lines, oldest first.
    std::vector<std::string> log_lines() const;
    // Rows of a query on the record database (see sql_rows).
    std::string sql(const std::string& q) const;

  private:
    std::function<void(AppServices&)> adjust_;
};

}  // namespace halvorne::testing
