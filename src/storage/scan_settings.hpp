// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// A scan's options as the user set them, in one place for the console and the window.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/scan_types.hpp"
#include "storage/config.hpp"
#include "storage/store.hpp"

namespace halvorne {

// Adds to `options` the exclusions of `config` followed by `extra_files` and `extra_folders`
// (patterns given for this scan alone), its archive limits and the allow-list of `store`. Fails
// with the first bad pattern ("exclusion pattern \"{p}\"") or the store's error; `options` is then
// unchanged.
Status apply_user_settings(ScanOptions& options, Store& store, const UserConfig& config,
                           const std::vector<std::string>& extra_files = {},
                           const std::vector<std::string>& extra_folders = {});

}  // namespace halvorne
