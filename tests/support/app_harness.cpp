// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "support/app_harness.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "db/cvd_writer.hpp"
#include "dbupdate/bootstrap.hpp"
#include "engine/inspect.hpp"
#include "engine/targets.hpp"
#include "support/sql.hpp"

namespace halvorne::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The MD5 of "abc". With the size 3 in its record below, a file holding just those three bytes
// matches the hash rule.
const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
}

Status sequential_scan(const ScanRequest& request, const SignatureSet& set, ScanObserver& observer,
                       ScanProgress& progress) {
    return execute_scan(request, set, observer, progress, Workers::CallingThread);
}

AppHarness::AppHarness(std::function<void(AppServices&)> adjust) {
    for (const fs::path& d : {dir.root, dir.quarantine, dir.signatures})
        EXPECT_TRUE(create_directory_tree(d));
    // The database must be on disk before reopen() loads it. The logical rule 0&1 needs both of
    // its patterns, "KKKK" and "LLLL", in a file.
    EXPECT_TRUE(write_cvd(dir.signatures / "main.cvd",
                          {{"t.hdb", kMd5Abc + ":3:Test.Hash-1\n"},
                           {"t.ndb", "Test.Pattern-1:0:*:4556494c\n"},  // "EVIL"
                           {"t.ldb", "Test.Logical-1;T;0&1;4b4b4b4b;4c4c4c4c\n"},
                           {"t.cdb", "Test.Name-1:x:.pdf.exe\n"}}));
    // Kept as a member, and set before the first reopen(), so that each later reopen applies the
    // same changes.
    adjust_ = std::move(adjust);
    reopen();
}

void AppHarness::reopen(bool loaded) {
    // The old window goes first, so that it does not live on beside the new one over the same data
    // directory.
    app.reset();
    slot = std::make_shared<StoreSlot>();
    // Without signatures the result is a success holding a null handle, so the check below passes
    // in both cases.
    auto set = loaded ? load_cvd_directory(dir.signatures) : Result<SignatureSetHandle>(nullptr);
    EXPECT_TRUE(set);
    auto store = open_store(dir);
    // Two stores are opened on the same data directory: one moves into the app, the other into the
    // shared slot.
    auto slot_store = open_store(dir);
    EXPECT_TRUE(store && slot_store);
    slot->store.emplace(std::move(*slot_store));
    AppServices services = default_services();
    services.scan = sequential_scan;
    services.report_every = 1ms;
    // No signature job runs. The request is recorded and the sender kept, so a test can play the
    // job by sending events itself; the empty thread returned has nothing to join.
    services.start_signature_job = [this](SignatureJobRequest request,
                                          Sender<SignatureEvent> events, std::function<void()>) {
        jobs.push_back(std::move(request));
        job_events.emplace(std::move(events));
        return std::jthread{};
    };
    // Runs after the harness's own settings, so a test can replace those too.
    if (adjust_) adjust_(services);
    app = create_app(std::move(*store), *set, slot, std::move(services));
    load_user_config(*app, tmp / "config/halvorne/config.toml");
}

fs::path AppHarness::file(const std::string& name, std::string_view content) {
    write_file(tmp / name, content);
    return tmp / name;
}

void AppHarness::finish() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (app->scanning && std::chrono::steady_clock::now() < give_up) {
        // The scan's events take effect on the app only when drained here, so waiting without
        // draining would not see the scan end.
        drain_scan_events(*app);
        std::this_thread::sleep_for(200us);
    }
    // A fatal failure here returns from finish() only; the caller carries on.
    ASSERT_FALSE(app->scanning) << "the scan did not finish";
}

void AppHarness::scan(std::vector<fs::path> paths) {
    start_scan(*app, {ScanKind::Custom, std::move(paths)}, app->options);
    finish();
}

std::vector<std::string> AppHarness::log_lines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : app->activity)
        out.push_back(std::string(level_text(e.level)) + ": " + e.message);
    return out;
}

std::string AppHarness::sql(const std::string& q) const {
    return sql_rows(dir.database, q);
}

}  // namespace halvorne::testing
