// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The History view: the recorded scans.
#include <fmt/format.h>

#include "core/text.hpp"
#include "ui/format.hpp"
#include "ui/views.hpp"

namespace halvorne::ui {

// Shows the scan history as a table of one row per record, in the order the state holds them, or a
// placeholder when there is none. The header labels and the cells go through the same
// column-by-column calls, with each record first turned into six strings.
void draw_history(DrawContext& ctx) {
    const auto& history = ctx.app.history;
    heading(ctx, "Scan history");
    gap(4);
    subtitle(ctx, "Every scan Halvorne has run on this machine.");
    gap(12);
    if (history.empty()) {
        empty_state(ctx, "No scans yet", "Run a scan and it will show up here.");
        return;
    }
    // Headers, column keys and the cells built below share one index, so a new column has to be
    // added at the same place in all of them, and in the counts of 6.
    static constexpr const char* kHeaders[6] = {"When", "Type",    "Files",
                                                "Data", "Threats", "Duration"};
    static constexpr const char* kColumns[6] = {"when", "type",    "files",
                                                "data", "threats", "duration"};
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
    if (ImGui::BeginTable("history", 6, ImGuiTableFlags_SizingFixedFit)) {
        for (const char* h : kHeaders) {
            // TableNextColumn starts a new row after the sixth cell, so no explicit row call is
            // needed as long as each row fills all six.
            ImGui::TableNextColumn();
            label(ctx, h, 12, color::kBright, Face::Bold);
        }
        for (size_t r = 0; r < history.size(); ++r) {
            const ScanRecord& s = history[r];
            const std::string cells[6] = {
                local_minutes_text(s.started_at), s.scan_type,
                grouped(s.files_scanned),         human_size(s.bytes_scanned),
                grouped(s.threats_found),         duration_text(s.duration_secs)};
            for (int c = 0; c < 6; ++c) {
                ImGui::TableNextColumn();
                uint32_t colour = color::kBright;
                // Index 4 is the threat count: 0 is green, 1 or more red.
                if (c == 4) colour = s.threats_found > 0 ? color::kRed : color::kGreen;
                label(ctx, cells[c], 12, colour, Face::Regular,
                      fmt::format("history.{}.{}", r, kColumns[c]));
            }
        }
        // Belongs inside the if, as EndTable may only follow a BeginTable that returned true. The
        // style pop stays outside because its push is unconditional.
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

}  // namespace halvorne::ui
