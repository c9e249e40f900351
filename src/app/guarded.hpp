// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The controller's own helpers, shared by its source files: one operation run so that an
// exception escaping it is logged, never passed to the window's loop, and the allow-list's
// reload.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

#include "app/controller.hpp"

namespace halvorne::detail {

template <class F>
void guarded(AppState& app, std::string_view operation, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        log_activity(app, ActivityLevel::Error, fmt::format("{} failed: {}", operation, e.what()));
    }
}

// Reloads the allow-list into the state; the caller holds the store lock. A failed query keeps
// the list as it was, with a warning in the activity log.
inline void reload_allow_list(AppState& app) {
    if (auto entries = app.store.list_allowed()) {
        app.allow_list = std::move(*entries);
    } else {
        log_activity(app, ActivityLevel::Warn,
                     "could not read the allow-list: " + entries.error().message);
    }
}

}  // namespace halvorne::detail
