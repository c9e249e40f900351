// The controller's own helper, shared by its source files: one operation run so that an
// exception escaping it is logged, never passed to the window's loop.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string_view>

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

}  // namespace halvorne::detail
