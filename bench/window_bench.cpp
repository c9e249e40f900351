// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Frame time of the real window (run it under an X server, e.g. xvfb-run): 200 results listed
// in the Threats and Scan views, 300 frames each, every frame from the toolkit's new frame to
// the buffer swap and the GPU's finish. Prints median and 95th percentile per view.
//
//   window_bench [FRAMES]
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/controller.hpp"
#include "core/data_dir.hpp"
#include "ui/window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvorne;

// Detections shaped like a real session's: long paths, family names, every kind and severity.
std::vector<Detection> results(size_t n) {
    static constexpr DetectionKind kKinds[] = {DetectionKind::HashMatch, DetectionKind::Pattern,
                                               DetectionKind::Logical, DetectionKind::NameRule};
    static constexpr Severity kSev[] = {Severity::Malicious, Severity::Suspicious,
                                        Severity::Informational};
    std::vector<Detection> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(Detection{
            .path =
                fmt::format("/home/user/Downloads/archive-{}/setup_{}_installer.exe", i % 17, i),
            .virus_name = fmt::format("Win.Trojan.Agent-{}-{}", 6000000 + i * 37, i % 3),
            .kind = kKinds[i % 4],
            .severity = kSev[i % 3],
            .sha256 = fmt::format("{:064x}", i * 0x9e3779b97f4a7c15ull),
            .size = 1000 + i * 4099});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    const fs::path root = fs::temp_directory_path() / fmt::format("halvorne-wbench-{}", getpid());
    const DataDir dir = data_dir_at(root);
    (void)create_directory_tree(dir.root);
    auto store = open_store(dir);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().message.c_str());
        return 1;
    }
    auto window = ui::NativeWindow::open();
    if (!window) {
        std::fprintf(stderr, "%s\n", window.error().message.c_str());
        return 1;
    }
    auto app = create_app(std::move(*store), std::make_shared<const SignatureSet>(),
                          std::make_shared<StoreSlot>());
    for (Detection& d : results(200)) {
        app->result_keys.insert(result_key(d));
        app->results.push_back(std::move(d));
    }
    app->last_outcome = ScanOutcome::ThreatsFound;
    ui::UiState state;
    for (ui::View view : {ui::View::Threats, ui::View::Scan, ui::View::Dashboard}) {
        state.view = view;
        std::vector<double> ms;
        for (int i = 0; i < frames + 5; ++i) {
            const double start = ui::seconds_now();
            (*window)->frame(*app, state, nullptr, start);
            (*window)->finish();
            if (i >= 5) ms.push_back((ui::seconds_now() - start) * 1000);  // after warm-up
        }
        std::sort(ms.begin(), ms.end());
        fmt::print(
            "{:<10} 200 results, {} frames: median {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms\n",
            ui::view_name(view), ms.size(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
    }
    window->reset();
    app.reset();
    fs::remove_all(root);
    return 0;
}
