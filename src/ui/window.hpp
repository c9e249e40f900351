// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The desktop window: the native window with its toolkit context, and the flow that opens it
// over the data directory and runs its frames.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "ui/format.hpp"
#include "ui/intents.hpp"
#include "ui/snapshot.hpp"

struct GLFWwindow;

namespace halvorne::ui {

// The native window (1180 x 760, at least 900 x 600, class "Halvorne"), an OpenGL 3.3 core
// context and the toolkit's context with the theme and fonts. One per process.
class NativeWindow {
  public:
    // At `place` (size, and position when it is on a screen) when given, else at the default
    // size for the display's content scale. Fails with "could not start the user interface:
    // {}" and the window system's words.
    static Result<std::unique_ptr<NativeWindow>> open(std::optional<WindowGeometry> place = {});
    // Where the window is and how large, in screen pixels.
    WindowGeometry geometry() const;
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    bool close_requested() const;
    // Waits for input, at most until `deadline` (seconds, 0: no limit); returns at once while
    // the toolkit still settles.
    // Waits for input, or until `deadline` (seconds_now() time; 0: no limit). True when input
    // (or a frame still to settle) came, false when the time ran out.
    bool wait(double deadline);
    // One frame (see run_frame) drawn to the screen; true when something was asked for.
    bool frame(AppState& app, UiState& ui, Snapshot* snapshot, double now);
    // Takes the window off the screen (it is destroyed with the object).
    void hide();
    // Blocks until the frame's drawing is done by the GPU (for measurements).
    void finish();
    // Wakes a wait() from any thread, while the window is open.
    static void wake();

  private:
    NativeWindow(GLFWwindow* w, float scale) : window_(w), scale_(scale) {}
    GLFWwindow* window_;
    float scale_;     // screen pixels per window unit
    int settle_ = 3;  // the toolkit needs a frame or two after an event to settle
};

// Seconds on the clock the window uses for frames and deadlines.
double seconds_now();

// Resolves the data directory, opens the record store twice (the window's handle and the scan
// jobs' slot), opens the window and runs it until it is closed, getting the signature set in
// the background meanwhile (see prepare_signatures). Fails with the error of any of the first
// steps before a window appears, or with "could not start the user interface: {}" and the
// toolkit's own words. Closing the window while a scan runs cancels it and waits up to 2 s for
// it to record itself; if background work still runs then, the process ends at once with
// status 0.
Status run_window();

}  // namespace halvorne::ui
