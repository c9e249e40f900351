// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The controller's operations on what the user keeps: the allow-list and the configuration.
#include <fmt/format.h>

#include "app/controller.hpp"
#include "app/guarded.hpp"
#include "core/text.hpp"
#include "engine/exclusions.hpp"
#include "storage/allow_list.hpp"

namespace halvorne {

namespace fs = std::filesystem;
using detail::guarded;
using detail::reload_allow_list;

void load_user_config(AppState& app, const fs::path& path) {
    guarded(app, "reading the configuration", [&] {
        // Set before the read, so that save_user_config has a place to write even when reading
        // fails.
        app.config_file = path;
        std::vector<std::string> warnings;
        auto config = read_config(path, warnings);
        // Logged before the result is checked, so warnings are shown for a failed read too.
        for (std::string& w : warnings)
            log_activity(app, ActivityLevel::Warn, std::move(w));
        if (!config) {
            log_activity(app, ActivityLevel::Error, one_line(config.error()));
            app.status = "The configuration file could not be read; no exclusions apply";
            // Back to the defaults, so that no exclusions from an earlier load stay in force
            // against what the status says.
            app.config = {};
            return;
        }
        app.config = std::move(*config);
    });
}

// True only once the file is written and the state updated. `saved` lives outside the guarded
// body, so an exception, which `guarded` logs and swallows, gives false.
bool save_user_config(AppState& app, const UserConfig& config) {
    bool saved = false;
    guarded(app, "saving the settings", [&] {
        // The filter is built only to check the patterns and then dropped. Doing it before the
        // write keeps a pattern that it rejects out of the file.
        if (auto checked = PathFilter::make(config.exclude_files, config.exclude_folders);
            !checked) {
            log_activity(app, ActivityLevel::Error,
                         "exclusions not saved: " + one_line(checked.error()));
            app.status = "Exclusions not saved: " + one_line(checked.error());
            return;
        }
        if (app.config_file.empty()) {
            log_activity(app, ActivityLevel::Error,
                         "exclusions not saved: there is no home folder to keep them in");
            app.status = "Exclusions not saved: no home folder";
            return;
        }
        if (auto written = write_config(app.config_file, config); !written) {
            log_activity(app, ActivityLevel::Error,
                         "exclusions not saved: " + one_line(written.error()));
            app.status = "Exclusions not saved: " + written.error().message;
            return;
        }
        // Changed only after the write succeeded, so a failed save leaves the settings in use as
        // they were.
        app.config = config;
        log_activity(app, ActivityLevel::Info,
                     fmt::format("exclusions saved: {} file pattern(s), {} folder pattern(s)",
                                 config.exclude_files.size(), config.exclude_folders.size()));
        app.status = "Exclusions saved";
        saved = true;
    });
    return saved;
}

void ignore_result(AppState& app, std::string_view key, bool every_rule) {
    guarded(app, "ignoring", [&] {
        // An unknown key, such as one whose result was already ignored, does nothing.
        if (!app.result_keys.contains(std::string(key))) return;
        const auto it = std::find_if(app.results.begin(), app.results.end(),
                                     [&](const Detection& d) { return result_key(d) == key; });
        if (it == app.results.end()) return;
        // Declared outside the lock's scope so that the result can be reported after the store is
        // released.
        Result<std::pair<AllowEntry, bool>> added;
        {
            std::lock_guard lock(app.store_mutex);
            added = allow_detection(app.store, *it, every_rule);
            // Must stay inside this scope, as reload_allow_list expects its caller to hold the
            // store lock.
            if (added) reload_allow_list(app);
        }
        if (!added) {
            log_activity(app, ActivityLevel::Error, "could not ignore: " + one_line(added.error()));
            app.status = "Could not ignore " + it->virus_name;
            return;
        }
        const std::string what = every_rule ? "any rule" : it->virus_name;
        log_activity(app, ActivityLevel::Info,
                     fmt::format("ignored {} for {} (allow-list entry {})",
                                 printable_path(it->path), what, added->first.id));
        app.status = fmt::format("Ignored {}: not reported again while the file is unchanged",
                                 it->virus_name);
        // The key and the result leave together, and the count is taken again from what remains: 3
        // results become 2. Erasing invalidates `it`, so the messages that read from it come
        // first.
        app.result_keys.erase(std::string(key));
        app.results.erase(it);
        app.live.threats_found = app.results.size();
    });
}

void remove_allow_entry(AppState& app, int64_t id) {
    guarded(app, "removing from the allow-list", [&] {
        Result<bool> removed;
        {
            std::lock_guard lock(app.store_mutex);
            removed = app.store.remove_allowed(id);
            // Runs whether or not the removal worked, so that the list shown follows what the
            // store holds.
            reload_allow_list(app);
        }
        if (!removed) {
            log_activity(app, ActivityLevel::Error,
                         "could not remove the allow-list entry: " + one_line(removed.error()));
            app.status = "Could not remove the allow-list entry";
            return;
        }
        log_activity(app, ActivityLevel::Info, fmt::format("allow-list entry {} removed", id));
        app.status = "Removed from the allow-list: it is reported again";
    });
}

}  // namespace halvorne
