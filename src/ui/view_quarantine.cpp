// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fmt/format.h>

#include "core/text.hpp"
#include "ui/format.hpp"
#include "ui/views.hpp"

namespace halvorne::ui {

namespace {

// Lists the quarantined files as cards and asks before emptying the whole store. draw_quarantine
// hands each visible entry to entry_card, whose buttons ask for one entry to be restored or
// deleted by its id. The header button only asks for the question: confirm_empty is drawn while
// ctx.ui.confirm_empty is set, and its answer becomes either the emptying intent or the dismissal.
void entry_card(DrawContext& ctx, const QuarantineEntry& e) {
    // Keys come from the entry's id, not its row, so keyboard focus stays with the same entry when
    // others are removed.
    const std::string key = fmt::format("quarantine.{}", e.id);
    ImGui::PushID(key.c_str());
    begin_card(0, ImVec2(12, 9));
    const float avail = inner_width();
    const float right_edge = ImGui::GetCursorScreenPos().x + avail;
    const float buttons =
        button_width("Restore") + ImGui::GetStyle().ItemSpacing.x + button_width("Delete");
    ImGui::BeginGroup();
    // The wrap position is window-local, so the cursor is added to the width. With 600 available
    // the text column is 410 wide, and it never gets narrower than 40.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(40.0f, avail - 190));
    label(ctx, e.virus_name, 13, severity_color(e.severity), Face::Bold, key + ".name");
    path_label(ctx, e.original_path, 11, color::kMuted, std::max(40.0f, avail - 190),
               key + ".path");
    label(ctx,
          fmt::format("{} \u2022 {}", human_size(e.size), local_minutes_text(e.quarantined_at)), 10,
          color::kMuted, Face::Regular, key + ".detail");
    if (const auto it = ctx.app.entry_errors.find(e.id); it != ctx.app.entry_errors.end())
        label(ctx, it->second, 11, color::kRed, Face::Regular, key + ".error");
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    ImGui::SameLine();
    // Moves the buttons to the card's right edge: with the edge at 700 and 130 of buttons they
    // start at 700 - 130 = 570. The max keeps them behind the text when it reaches further than
    // that.
    ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right_edge - buttons),
                                     ImGui::GetCursorScreenPos().y));
    if (button(ctx, key + ".restore", "Restore")) ctx.ask(RestoreEntry{e.id});
    ImGui::SameLine();
    if (button(ctx, key + ".delete", "Delete")) ctx.ask(DeleteEntry{e.id});
    end_card(rgb(color::kCard), rgb(color::kBorder), 1.0f, 8);
    ImGui::PopID();
}

// One stray click must not destroy every quarantined file: the vault is emptied only after
// this question is answered.
void confirm_empty(DrawContext& ctx) {
    const char* id = "Empty quarantine?";
    // The state flag, not the click, opens the popup, so it is opened again whenever the flag is
    // set and it is not showing. OpenPopup must run at the same ID level as BeginPopupModal below.
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(id, nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        // Sends the dialog's buttons to the modal focus order in focus_item. It must be reset
        // before the views draw anything else, or their items would join the dialog's order.
        ctx.in_modal = true;
        const size_t n = ctx.app.quarantine.size();
        label(ctx,
              fmt::format("Delete all {} quarantined file(s) for good? They cannot be restored "
                          "afterwards.",
                          n),
              13, color::kBright, Face::Regular, "quarantine.confirm_text");
        gap(8);
        // Enter alone does not destroy files: only the focused "Delete all" does.
        dialog_buttons(ctx, {"quarantine.confirm", "Delete all", EmptyQuarantine{}},
                       {"quarantine.cancel", "Cancel", DismissEmptyQuarantine{}}, false,
                       color::kRed);
        ctx.in_modal = false;
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

}  // namespace

void draw_quarantine(DrawContext& ctx) {
    const AppState& app = ctx.app;
    heading(ctx, "Quarantine");
    if (!app.quarantine.empty()) {
        align_right(button_width("Empty quarantine"));
        if (button(ctx, "quarantine.empty", "Empty quarantine")) ctx.ask(AskToEmptyQuarantine{});
    }
    gap(4);
    subtitle(ctx,
             "Files moved here are encrypted and kept out of the way until you restore or "
             "delete them.");
    gap(12);
    // The second test drops the question once nothing is left to delete.
    if (ctx.ui.confirm_empty && !app.quarantine.empty()) confirm_empty(ctx);
    if (app.quarantine.empty()) {
        empty_state(ctx, "Quarantine is empty", "Nothing has been quarantined.");
        return;
    }
    // lazy_rows measures the scroll position of the current window, so the rows need this
    // scrolling child around them.
    ImGui::BeginChild("entries", ImVec2(0, 0));
    lazy_rows(app.quarantine.size(), 6, [&](size_t i) { entry_card(ctx, app.quarantine[i]); });
    ImGui::EndChild();
}

}  // namespace halvorne::ui
