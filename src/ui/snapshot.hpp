// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// What the window drew, one fact per line, for tests and tools outside the process: every
// interactive item and keyed text that was visible, with its rectangle. Recording is off
// unless asked for; the widgets record into it, so no view can forget to.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace halvorne::ui {

inline constexpr const char* kSnapshotVariable = "HALVORNE_UI_SNAPSHOT";

// A value on one line: backslash as "\\", newline as "\n".
std::string escape_value(std::string_view s);

class Snapshot {
  public:
    // Starts the lines of the next frame (the frame number grows by one).
    void begin_frame();
    void header(std::string_view name, std::string_view value);
    // An interactive item or a keyed text; ignored when no part of `min`..`max` lies inside
    // the clip rectangle `clip_min`..`clip_max`.
    void item(std::string_view key, bool enabled, ImVec2 min, ImVec2 max, ImVec2 clip_min,
              ImVec2 clip_max, std::string_view label);
    void text(std::string_view key, ImVec2 min, ImVec2 max, ImVec2 clip_min, ImVec2 clip_max,
              std::string_view text);

    // The frame's lines, joined with "\n" and ending in one.
    std::string contents() const;
    uint64_t frame() const { return frame_; }

    // Replaces `path` atomically (a temporary file beside it, then a rename). Fails with the
    // OS error.
    Status write(const std::filesystem::path& path) const;

  private:
    void rect_line(std::string_view kind, std::string_view key, std::string_view extra, ImVec2 min,
                   ImVec2 max, ImVec2 clip_min, ImVec2 clip_max, std::string_view rest);
    uint64_t frame_ = 0;
    std::vector<std::string> headers_;
    std::vector<std::string> items_;
};

}  // namespace halvorne::ui
