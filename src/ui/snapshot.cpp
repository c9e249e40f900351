// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include "ui/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/unique_fd.hpp"

namespace halvorne::ui {

// Builds a line-based text record of one frame and writes it to disk. Each frame starts with
// begin_frame, which empties both lists and adds the frame number; header, item and text then
// append lines in call order. contents puts the header lines ahead of the item lines, however the
// calls were mixed. Values and labels pass through escape_value so that a newline cannot split a
// line, while keys and header names go in as given.
std::string escape_value(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

void Snapshot::begin_frame() {
    ++frame_;
    headers_.clear();
    items_.clear();
    headers_.push_back(fmt::format("frame {}", frame_));
}

void Snapshot::header(std::string_view name, std::string_view value) {
    headers_.push_back(fmt::format("{} {}", name, escape_value(value)));
}

// Cuts the rectangle to the clip area, then rounds: x from 10.4 to 50 with a clip of 20 to 40 is
// recorded as 20 and 40.
void Snapshot::rect_line(std::string_view kind, std::string_view key, std::string_view extra,
                         ImVec2 min, ImVec2 max, ImVec2 clip_min, ImVec2 clip_max,
                         std::string_view rest) {
    const float x0 = std::max(min.x, clip_min.x), y0 = std::max(min.y, clip_min.y);
    const float x1 = std::min(max.x, clip_max.x), y1 = std::min(max.y, clip_max.y);
    // The negated test also drops a NaN in min or max. A sliver from 10.1 to 10.4 passes and is
    // recorded with equal edges, 10 and 10.
    if (!(x1 > x0 && y1 > y0)) return;  // nothing of it is visible
    items_.push_back(fmt::format("{} {}{} {} {} {} {} {}", kind, key, extra, std::lround(x0),
                                 std::lround(y0), std::lround(x1), std::lround(y1),
                                 escape_value(rest)));
}

void Snapshot::item(std::string_view key, bool enabled, ImVec2 min, ImVec2 max, ImVec2 clip_min,
                    ImVec2 clip_max, std::string_view label) {
    rect_line("item", key, enabled ? " 1" : " 0", min, max, clip_min, clip_max, label);
}

void Snapshot::text(std::string_view key, ImVec2 min, ImVec2 max, ImVec2 clip_min, ImVec2 clip_max,
                    std::string_view text) {
    rect_line("text", key, "", min, max, clip_min, clip_max, text);
}

std::string Snapshot::contents() const {
    std::string out;
    for (const auto& l : headers_)
        out += l + "\n";
    for (const auto& l : items_)
        out += l + "\n";
    return out;
}

Status Snapshot::write(const std::filesystem::path& path) const {
    const std::string data = contents();
    // The suffix keeps the temporary file in the same directory, as rename cannot cross file
    // systems.
    const std::filesystem::path tmp = path.native() + ".tmp";
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return unexpected(os_error(errno));
    size_t done = 0;
    while (done < data.size()) {
        // write may take only part of the data, so the loop resumes at done.
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(os_error(errno));
        done += static_cast<size_t>(n);
    }
    // Closing can report a late write error, so it comes before the rename, while the old file is
    // still in place.
    if (fd.close() != 0) return unexpected(os_error(errno));
    if (rename(tmp.c_str(), path.c_str()) != 0) return unexpected(os_error(errno));
    return {};
}

}  // namespace halvorne::ui
