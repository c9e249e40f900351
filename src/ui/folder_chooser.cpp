// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The window's own folder chooser: the folder shown, its subfolders to open, Up and Home, and
// the choice of the folder shown. It needs no desktop portal or helper program, and works the
// same under any desktop or none.
#include <fmt/format.h>
#include <imgui.h>

#include "core/environment.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "ui/views.hpp"

namespace halvorne::ui {

namespace fs = std::filesystem;

namespace {

// Builds and draws a modal folder picker whose state is one FolderChooser value: the purpose, the
// folder shown, and its subfolders or an error. Drawing leaves that value as it is; the buttons
// ask for intents, and going to another folder means a whole new value from open_folder.
// chooser_start turns free text into a directory to begin in. While the state holds no chooser,
// nothing is drawn.
constexpr size_t kMostFolders = 5000;  // a folder with more shows the first ones, sorted

const char* title_of(ChooserPurpose p) {
    return p == ChooserPurpose::ScanFolder ? "Choose a folder to scan"
                                           : "Choose the folder that holds the signatures";
}

}  // namespace

// A folder that cannot be read still gives a chooser, with no folders and the error set, so the
// dialog stays open and Up or Home can lead out of it.
FolderChooser open_folder(ChooserPurpose purpose, const std::string& dir) {
    FolderChooser c{purpose, dir, {}, {}};
    auto folders = list_subfolders(dir, kMostFolders);
    if (folders) {
        c.folders = std::move(*folders);
    } else {
        c.error = "This folder cannot be opened: " + one_line(folders.error());
    }
    return c;
}

// Tries the wanted path, then its parent, then home, then "/". If "/srv/in/a.txt" is a file, the
// result is "/srv/in"; empty or relative text goes straight to home.
std::string chooser_start(const std::string& wanted) {
    const Environment env = process_environment();
    const std::string expanded = expand_home(trim_unicode(wanted), env);
    // With an error code passed in, is_directory answers false on a failure instead of throwing.
    std::error_code ec;
    if (!expanded.empty() && fs::path(expanded).is_absolute()) {
        if (fs::is_directory(expanded, ec)) return expanded;
        const fs::path parent = fs::path(expanded).parent_path();
        if (fs::is_directory(parent, ec)) return parent.string();
    }
    const std::string home = expand_home("~", env);
    return fs::is_directory(home, ec) ? home : "/";
}

void folder_chooser(DrawContext& ctx) {
    if (!ctx.ui.chooser) return;
    const FolderChooser& c = *ctx.ui.chooser;
    // The title doubles as the popup's ID, so the check, OpenPopup and BeginPopupModal must all
    // get the same string. The check is needed because this runs each frame.
    const char* id = title_of(c.purpose);
    if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
    // Pushed before the popup begins, so that the popup takes the padding, and popped at the end
    // whether or not the popup was drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(620, 0));
    if (ImGui::BeginPopupModal(id, nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoScrollbar)) {
        ctx.in_modal = true;
        const fs::path dir(c.dir);
        fitted_label(ctx, printable_path(dir), 13, color::kBright, ImGui::GetContentRegionAvail().x,
                     true, Face::Bold, "chooser.path");
        gap(6);
        // The root has no parent to go to, so Up is disabled there.
        const bool at_root = dir == dir.root_path();
        if (button(ctx, "chooser.up", "Up", !at_root))
            ctx.ask(ChooserGo{dir.parent_path().string()});
        ImGui::SameLine(0, 8);
        if (button(ctx, "chooser.home", "Home")) ctx.ask(ChooserGo{chooser_start("~")});
        gap(8);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, rgb(color::kExtreme));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 6));  // room for the ring
        ImGui::BeginChild("folders", ImVec2(0, 300), true);
        ImGui::PopStyleVar();
        if (!c.error.empty()) {
            label(ctx, c.error, 12, color::kAmber, Face::Regular, "chooser.error");
        } else if (c.folders.empty()) {
            label(ctx, "No folders in here", 12, color::kMuted, Face::Regular, "chooser.empty");
        }
        lazy_rows(c.folders.size(), 0, [&](size_t i) {
            // The printable form is for display; the path to open is joined from the raw name,
            // since an altered name might not lead to the folder.
            const std::string shown = printable_path(fs::path(c.folders[i]));
            if (button(ctx, fmt::format("chooser.folder.{}", i), ("\u25b8 " + shown).c_str(), true,
                       13, color::kExtreme))
                ctx.ask(ChooserGo{(dir / c.folders[i]).string()});
        });
        ImGui::EndChild();
        ImGui::PopStyleColor();
        gap(10);
        dialog_buttons(ctx, {"chooser.choose", "Choose this folder", ChooseFolder{}},
                       {"chooser.cancel", "Cancel", CancelChooser{}}, true, color::kPrimary);
        ctx.in_modal = false;
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

}  // namespace halvorne::ui
