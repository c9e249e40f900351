// The texts the window derives from the state, as pure functions: durations, times, speeds,
// navigation labels and the looks of the status chip and the dashboard's status card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The colour of a severity and of its label.
uint32_t severity_color(Severity s);

struct Look {
    std::string_view icon;
    std::string_view title;
    std::string text;
    uint32_t color;
};

// The top bar's chip for the last outcome (none: no scan finished yet); `text` is empty.
Look chip_look(std::optional<ScanOutcome> last);

// The dashboard's status card for the last outcome, with the number of results.
Look status_card_look(std::optional<ScanOutcome> last, size_t results);

// The patterns of a text field, one per line: each line trimmed, empty lines dropped.
std::vector<std::string> pattern_lines(std::string_view text);
// The patterns as a field shows them, one per line.
std::string joined_lines(const std::vector<std::string>& patterns);

}  // namespace halvorne::ui
