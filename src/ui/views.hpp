// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The six views of the central area and the folder chooser; each reads the state and records
// intents, nothing else.
#pragma once

#include "ui/widgets.hpp"

namespace halvorne::ui {

void draw_dashboard(DrawContext& ctx);
void draw_scan(DrawContext& ctx);
void draw_threats(DrawContext& ctx);
void draw_quarantine(DrawContext& ctx);
void draw_history(DrawContext& ctx);
void draw_settings(DrawContext& ctx);

// The folder chooser, drawn over the views while ui.chooser is open.
void folder_chooser(DrawContext& ctx);
// The chooser showing `dir` and its subfolders; an unreadable folder is shown with the reason.
FolderChooser open_folder(ChooserPurpose purpose, const std::string& dir);
// Where a chooser opens for the text `wanted` (a path as typed, "~" expanded): that folder, the
// folder of that file, else the home folder, else "/".
std::string chooser_start(const std::string& wanted);

}  // namespace halvorne::ui
