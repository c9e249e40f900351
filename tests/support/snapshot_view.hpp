// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The window's snapshot lines read back: headers, items and keyed texts with their rectangles.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace halvorne::testing {

// Turns the window's snapshot text into maps that tests query by key. parse takes a line at a
// time: "item" and "text" lines become Drawn records, and other lines become headers named by
// their first word. When a key repeats, the later line wins. Lookups return copies, with nullopt
// for a missing item or text.
struct Drawn {
    bool enabled = true;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::string value;  // an item's label or a text, still escaped

    // The centre is where UiDriver::click puts the mouse.
    float cx() const { return (x0 + x1) / 2; }
    float cy() const { return (y0 + y1) / 2; }
};

struct SnapshotView {
    std::map<std::string, std::string> headers;
    std::map<std::string, Drawn> items, texts;

    static SnapshotView parse(const std::string& contents) {
        SnapshotView v;
        std::istringstream in(contents);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, key;
            words >> kind;
            if (kind == "item" || kind == "text") {
                Drawn d;
                words >> key;
                // Item lines carry one more number than text lines, the enabled flag before the
                // rectangle: "item nav.Scan 1 0 0 80 20 Scan".
                if (kind == "item") {
                    int e = 0;
                    words >> e;
                    d.enabled = e != 0;
                }
                words >> d.x0 >> d.y0 >> d.x1 >> d.y1;
                std::getline(words, d.value);
                // getline keeps the space that separates the value from y1. Just that one goes, so
                // leading spaces of the value itself survive.
                if (!d.value.empty()) d.value.erase(0, 1);
                (kind == "item" ? v.items : v.texts)[key] = d;
            } else {
                // "view Scan" gives the header view with "Scan"; a line without a space becomes a
                // name with an empty value.
                const size_t space = line.find(' ');
                v.headers[line.substr(0, space)] =
                    space == std::string::npos ? "" : line.substr(space + 1);
            }
        }
        return v;
    }

    std::optional<Drawn> item(const std::string& key) const { return find(items, key); }
    std::optional<Drawn> text(const std::string& key) const { return find(texts, key); }
    // A missing header and an empty one look the same to the caller.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }

  private:
    static std::optional<Drawn> find(const std::map<std::string, Drawn>& m, const std::string& k) {
        const auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace halvorne::testing
