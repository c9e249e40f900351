// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The texts the window derives from the state, as pure functions: durations, times, speeds,
// navigation labels and the looks of the status chip and the dashboard's status card.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "engine/detection.hpp"
#include "engine/scan_job.hpp"
#include "storage/store.hpp"

namespace halvorne::ui {

// Below 60 s "{:.1}s"; from 60 s the whole duration rounded to seconds first, then "{}m {}s"
// (119.7 s reads "2m 0s", never "1m 60s").
std::string duration_text(double seconds);

// "{:.1} MB/s" of bytes over seconds; 0.0 when no time has passed.
std::string speed_text(uint64_t bytes, double seconds);

// "{label}  ({count})" when count is above 0, else the label.
std::string counted_label(std::string_view label, size_t count);

// A point in time in the user's time zone (TZ, else the system's) as "%Y-%m-%d %H:%M".
std::string local_minutes_text(std::chrono::sys_seconds t);

// How old the signatures are, by the newest database's build time.
struct SignatureAge {
    std::string text;  // "Signatures from 12 Dec 2026, 2 days old" (the date in local time)
    bool stale;        // older than kStaleSignatureDays
};
inline constexpr int64_t kStaleSignatureDays = 7;
// Nothing when no database gives its build time.
std::optional<SignatureAge> signature_age(const std::vector<CvdInfo>& databases,
                                          std::chrono::sys_seconds now);

// "daily 27480, main 62": each database's name without its extension and its version.
std::string database_versions_text(const std::vector<CvdInfo>& databases);

// A count with thousands separators: "12,453".
std::string grouped(uint64_t n);

// The colour of a severity and of its label.
uint32_t severity_color(Severity s);

struct Look {
    std::string_view icon;
    std::string_view title;
    std::string text;
    uint32_t color;
};

// Where the user stands: a scan running, the threats still unresolved, and how the last scan
// ended (none: no scan finished yet).
struct Standing {
    // Whether a signature set is loaded, being got, or missing (and why, in `problem`).
    enum class Signatures { Ready, Preparing, Missing } signatures = Signatures::Ready;
    std::string stage;    // what the job getting them does now
    std::string problem;  // why they are missing
    bool scanning = false;
    size_t unresolved = 0;
    std::optional<ScanOutcome> last;
    bool last_failed = false;
};

// The standing of the window's state.
Standing standing_of(const AppState& app);

// The top bar's chip; `text` is empty. Unresolved threats outrank how the last scan ended.
Look chip_look(const Standing& s);

// The dashboard's status card.
Look status_card_look(const Standing& s);

// How wide a text is drawn, in pixels.
using Measure = std::function<float(std::string_view)>;

// `text` when it fits `width`, else cut to fit with "\u2026" in place of what is left out:
// from the middle (the start and the more telling end kept, 2 parts end to 1 part start), or
// from the end. Cuts fall between characters, never inside one.
std::string elide_middle(std::string_view text, float width, const Measure& measure);
std::string elide_end(std::string_view text, float width, const Measure& measure);

// A path broken into lines that fit `width`, each break after a "/" (a component wider than
// `width` is left on a line of its own).
std::string wrap_at_separators(std::string_view path, float width, const Measure& measure);

// Where the window was and how large, in screen pixels, as remembered between runs.
struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowGeometry&) const = default;
};
// "x y width height"; nothing from text that is not four integers with a size from 200 to
// 16384 pixels each way.
std::optional<WindowGeometry> parse_geometry(std::string_view text);
std::string geometry_text(const WindowGeometry& g);

// The patterns of a text field, one per line: each line trimmed, empty lines dropped.
std::vector<std::string> pattern_lines(std::string_view text);
// The patterns as a field shows them, one per line.
std::string joined_lines(const std::vector<std::string>& patterns);

}  // namespace halvorne::ui
