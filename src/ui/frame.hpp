// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// One frame of the window, without the window: take in the scan's events, draw the panels and
// the current view from the state, then carry out what the views asked for. The window runs
// it between the toolkit's platform calls; the UI tests run it on a bare toolkit context.
#pragma once

#include <vector>

#include "app/app_state.hpp"
#include "ui/intents.hpp"
#include "ui/snapshot.hpp"

namespace halvorne::ui {

// Seconds a changed top-bar button ignores clicks, so a double click cannot start a scan and
// cancel it at once.
inline constexpr double kRelabelGuard = 0.5;

// drain_scan_events, NewFrame, every panel, Render, then the intents in the order asked.
// `now` is the frame's time in seconds (any steady origin). Records into `snapshot` when given.
// True when something was asked for: the window then draws a few more frames, so what
// changed (a new view, a question that opens) settles on screen without further input.
bool run_frame(AppState& app, UiState& ui, Snapshot* snapshot, double now);

// Draws the whole window into the current frame (between NewFrame and Render).
void draw_window(const AppState& app, UiState& ui, std::vector<Intent>& intents, Snapshot* snapshot,
                 double now);

// Carries out the intents through the controller, in order.
void apply_intents(AppState& app, UiState& ui, const std::vector<Intent>& intents);

}  // namespace halvorne::ui
