// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The two cards that several views share: one detection, and the running scan.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/controller.hpp"
#include "core/text.hpp"
#include "engine/targets.hpp"
#include "ui/format.hpp"
#include "ui/widgets.hpp"

namespace halvorne::ui {

// Draws one finding as a card: a bar in the severity colour, a wrapped text column, and at the
// right end either two buttons or the severity name, as `mode` says. Nothing is changed here; a
// click only queues a request through `ctx.ask` that carries `result_key(d)`, so it does not
// depend on the card's position.
void detection_card(DrawContext& ctx, const Detection& d, size_t index, CardMode mode) {
    const std::string key = fmt::format("card.{}", index);
    const uint32_t sev = severity_color(d.severity);
    // Cards repeat the same widgets, so the index keeps their ImGui ids apart. The matching PopID
    // is at the very end: an early return in between would leave the id stack unbalanced.
    ImGui::PushID(static_cast<int>(index));
    begin_card(0, ImVec2(12, 9));
    const float avail = inner_width();
    // Taken before anything is drawn, because the cursor moves on with each item; the right end is
    // aligned to it later.
    const float right_edge = ImGui::GetCursorScreenPos().x + avail;
    const ImVec2 bar = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(bar, ImVec2(bar.x + 3, bar.y + 24), rgb(sev));
    ImGui::Dummy(ImVec2(3, 24));
    ImGui::SameLine(0, 10);

    // The right end first in width, so the column knows where to stop.
    const char* quarantine = "Quarantine";
    const char* ignore = "Ignore";
    const std::string severity(display_label(d.severity));
    float right_w;
    if (mode == CardMode::QuarantineButton) {
        right_w = button_width(ignore) + ImGui::GetStyle().ItemSpacing.x + button_width(quarantine);
    } else {
        // Measured in the font size the severity label is drawn with below; another size would
        // give a width that does not fit the text.
        ImGui::PushFont(font(13));
        right_w = ImGui::CalcTextSize(severity.c_str()).x;
        ImGui::PopFont();
    }
    // 13 is the bar (3) plus the spacing after it (10), and 16 is the gap before the right end.
    // With avail 600 and right_w 150 the column gets min(510, 421) = 421; with right_w 40 the
    // first limit wins, 510. A very narrow card still gets 40.
    const float column_w = std::max(40.0f, std::min(avail - 90, avail - 13 - right_w - 16));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column_w);
    label(ctx, d.virus_name, 13, sev, Face::Bold, key + ".name");
    path_label(ctx, printable_path(d.path), 11, color::kMuted, column_w, key + ".path");
    if (!d.members.empty())
        label(ctx, "\u2192 " + member_chain_text(d.members), 11, color::kMuted, Face::Regular,
              key + ".member");
    std::vector<std::string> detail{std::string(display_label(d.kind)), "\u2022",
                                    human_size(d.size)};
    // A finding without a digest shows only its kind and size.
    if (!d.sha256.empty()) {
        detail.push_back("\u2022");
        detail.push_back("sha256 " + d.sha256.substr(0, 16));
    }
    // The pieces are drawn as separate labels without keys, then recorded in the snapshot as one
    // text. The box runs from the first piece's top left to the last one's bottom right; both
    // corners are always set, as `detail` has at least three pieces.
    ImVec2 detail_min, detail_max;
    std::string joined;
    for (size_t i = 0; i < detail.size(); ++i) {
        if (i) ImGui::SameLine(0, 6);
        label(ctx, detail[i], 10, color::kMuted);
        if (i == 0) detail_min = ImGui::GetItemRectMin();
        detail_max = ImGui::GetItemRectMax();
        joined += (i ? " " : "") + detail[i];
    }
    if (ctx.snapshot) {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ctx.snapshot->text(key + ".detail", detail_min, detail_max, dl->GetClipRectMin(),
                           dl->GetClipRectMax(), joined);
    }
    if (const auto it = ctx.app.result_errors.find(result_key(d));
        it != ctx.app.result_errors.end())
        label(ctx, it->second, 11, color::kRed, Face::Regular, key + ".error");
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();

    ImGui::SameLine();
    // Moves the right end against the card's edge, but never left of where SameLine put it, so it
    // cannot cover the column. With right_edge 700 and right_w 150 it starts at 550, unless the
    // column already reaches further.
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right_edge - right_w),
                                     ImGui::GetCursorScreenPos().y));
    if (mode == CardMode::QuarantineButton) {
        // Ignore only asks for the question; IgnoreResult itself is sent from the dialog in
        // `confirm_ignore`. Quarantine is requested directly.
        if (button(ctx, key + ".ignore", ignore)) ctx.ask(AskToIgnore{result_key(d)});
        ImGui::SameLine();
        if (button(ctx, key + ".quarantine", quarantine)) ctx.ask(QuarantineResult{result_key(d)});
    } else {
        label(ctx, severity, 13, sev);
    }
    end_card(rgb(color::kCard), rgb(color::kBorder), 1.0f, 8);
    ImGui::PopID();
}

// Shows the question for the result whose key is in `ctx.ui.confirm_ignore`; an empty key means
// there is none. The result is looked up anew on each call, so no pointer into `results` outlives
// a change to that list.
void confirm_ignore(DrawContext& ctx) {
    const std::string& key = ctx.ui.confirm_ignore;
    if (key.empty()) return;
    const Detection* found = nullptr;
    for (const Detection& d : ctx.app.results)
        if (result_key(d) == key) found = &d;
    const char* id = "Ignore this detection?";
    if (!found) {
        // The result has gone (quarantined, or a new scan began): nothing left to ask about.
        ctx.ask(DismissIgnore{});
        return;
    }
    // The open state follows the stored key: while the key is set, a popup that ImGui has closed
    // is opened again on the next call.
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    // Must be pushed before the popup begins to affect its window, and is popped below whether or
    // not the popup was drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // 560 leaves room for the 520 wrap width plus 16 of padding on both sides, 552 in all. The
    // height is not limited.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(560, FLT_MAX));
    if (ImGui::BeginPopupModal(id, nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoScrollbar)) {
        ctx.in_modal = true;
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520);
        label(ctx, fmt::format("Stop reporting {} for this file?", found->virus_name), 13,
              color::kBright, Face::Bold, "ignore.question");
        gap(4);
        label(ctx, printable_path(found->path), 11, color::kMuted, Face::Regular, "ignore.path");
        gap(6);
        label(ctx,
              "The file stays where it is. It is not reported for this rule again while its "
              "content stays the same; a changed file is scanned as usual. You can undo this in "
              "Settings.",
              12, color::kBright, Face::Regular, "ignore.text");
        ImGui::PopTextWrapPos();
        gap(10);
        dialog_buttons(ctx, {"ignore.confirm", "Ignore", IgnoreResult{key}},
                       {"ignore.cancel", "Cancel", DismissIgnore{}}, true);
        ctx.in_modal = false;
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

void progress_card(DrawContext& ctx) {
    const AppState& app = ctx.app;
    const ScanStats& live = app.live;
    begin_card(0, ImVec2(16, 16));
    label(ctx, app.scan_type, 14, color::kBright, Face::Bold, "progress.type");
    gap(8);
    // The bar pulses: it shows that work goes on, not how much of it is done.
    float value = 1.0f;
    // The sine keeps the value between 0.05 and 0.25, one pulse taking about 3.1 seconds: 0.15 at
    // 0 s, 0.25 near 0.8 s. Without a running scan the bar is full.
    if (app.scanning)
        value = std::clamp(0.15f + 0.1f * std::sin(2.0f * static_cast<float>(live.elapsed_secs)),
                           0.0f, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram,
                          ImGui::ColorConvertU32ToFloat4(rgb(color::kAccent)));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(rgb(color::kExtreme)));
    // The empty overlay text suppresses the percentage ImGui would otherwise print, which would
    // mean nothing here.
    ImGui::ProgressBar(value, ImVec2(inner_width(), 8), "");
    ImGui::PopStyleColor(2);
    gap(10);
    // `values`, `kHeaders` and `kKeys` are matched by index, so a change of order or number must
    // be made in all three and in the table's column count.
    const std::string values[4] = {grouped(live.files_scanned), human_size(live.bytes_scanned),
                                   speed_text(live.bytes_scanned, live.elapsed_secs),
                                   duration_text(live.elapsed_secs)};
    static constexpr const char* kHeaders[4] = {"Files", "Data", "Speed", "Elapsed"};
    static constexpr const char* kKeys[4] = {"progress.files", "progress.data", "progress.speed",
                                             "progress.elapsed"};
    if (ImGui::BeginTable("progress", 4, ImGuiTableFlags_SizingStretchSame,
                          ImVec2(inner_width(), 0))) {
        for (int c = 0; c < 4; ++c) {
            ImGui::TableNextColumn();
            label(ctx, kHeaders[c], 11, color::kMuted);
        }
        // After the fourth header TableNextColumn wraps to a new row, so the values land under
        // their headers without an explicit row call.
        for (int c = 0; c < 4; ++c) {
            ImGui::TableNextColumn();
            label(ctx, values[c], 13, color::kBright, Face::Regular, kKeys[c]);
        }
        ImGui::EndTable();
    }
    if (!app.locations.empty()) {
        gap(8);
        fitted_label(ctx, "Targets: " + targets_text(app.locations), 11, color::kMuted,
                     inner_width(), true, Face::Regular, "progress.targets");
    }
    // Tied to `scanning` as well, so a folder name still held after the scan is not shown as
    // current; the targets above stay visible.
    if (app.scanning && !app.live_folder.empty()) {
        gap(2);
        fitted_label(ctx, "Now in " + printable_path(app.live_folder), 11, color::kMuted,
                     inner_width(), true, Face::Regular, "progress.folder");
    }
    end_card(rgb(color::kCard), rgb(color::kSelected), 1.0f, 10);
}

}  // namespace halvorne::ui
