// The console flows: scan and info.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/data_dir.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dbupdate/bootstrap.hpp"
#include "dbupdate/mirror.hpp"
#include "engine/scan_service.hpp"
#include "engine/targets.hpp"
#include "main/flows.hpp"
#include "main/report.hpp"
#include "storage/allow_list.hpp"
#include "storage/config.hpp"
#include "storage/scan_settings.hpp"
#include "storage/store.hpp"
#include "storage/vault.hpp"

namespace halvorne {

namespace fs = std::filesystem;

namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Collects the detections for the report, and says at once, on standard error, what could not
// be scanned: a mistyped path or an unreadable file must not pass for a clean one.
class ConsoleObserver : public CollectingObserver {
  public:
    void on_skipped(const SkippedItem& item) override {
        log::warn("halvorne", "{}", skipped_text(item));
    }
};

// The configuration file, its warnings logged.
Result<UserConfig> user_config() {
    std::vector<std::string> warnings;
    auto config = read_config(config_path(process_environment()), warnings);
    for (const std::string& w : warnings)
        log::warn("halvorne", "{}", w);
    return config;
}

}  // namespace

Status run_scan(const ScanCommand& command) {
    const std::vector<fs::path>& paths = command.paths;
    auto config = user_config();
    if (!config) return unexpected(config.error());
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    // The user's settings are checked before the signatures are loaded: a mistyped pattern
    // is reported at once.
    ScanOptions options = default_scan_options();
    if (command.quick) options.section_hashes = options.logical_rules = false;
    if (command.no_archives) options.archives = false;
    auto store = open_store(*dir);
    if (!store) return unexpected(store.error());
    if (auto applied = apply_user_settings(options, *store, *config, command.exclude_files,
                                           command.exclude_folders);
        !applied)
        return unexpected(applied.error());
    auto set = load_signature_set(dir->signatures, run_update_db);
    if (!set) return unexpected(set.error());

    const ScanTarget target{paths.empty() ? ScanKind::Quick : ScanKind::Custom, paths};
    const std::vector<fs::path> locations = resolve_targets(target);
    if (locations.empty()) return unexpected(Error{"no valid paths to scan", {}});

    print(scan_header(locations, (*set)->counts.total));

    ScanProgress progress;
    ConsoleObserver observer;
    const auto started = std::chrono::steady_clock::now();
    if (auto scanned = execute_scan(make_scan_request(locations, options, dir->root), **set,
                                    observer, progress);
        !scanned)
        return unexpected(scanned.error());
    const std::vector<Detection> detections = observer.detections();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t files = progress.files_scanned.load(), bytes = progress.bytes_scanned.load();
    print(scan_summary(elapsed, files, bytes, detections, progress.allowed.load()));
    if (command.quarantine && !detections.empty()) {
        print("\n");
        for (const Detection& d : detections)
            print(quarantine_line(d, quarantine_file(*store, d)));
    }

    (void)store->insert_scan(
        ScanRecord{.started_at = wall_seconds(std::chrono::system_clock::now()),
                   .scan_type = std::string(display_name(target.kind)),
                   .targets = targets_text(locations),
                   .files_scanned = files,
                   .bytes_scanned = bytes,
                   .threats_found = detections.size(),
                   .duration_secs = elapsed});
    return {};
}

Status run_info() {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto set = load_signature_set(dir->signatures, run_update_db);
    if (!set) return unexpected(set.error());
    print(info_report(dir->signatures, **set));
    return {};
}

Status run_quarantine(const QuarantineCommand& command) {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto store = open_store(*dir);
    if (!store) return unexpected(store.error());
    using Action = QuarantineCommand::Action;
    switch (command.action) {
        case Action::List: {
            auto entries = store->list_quarantine();
            if (!entries) return unexpected(entries.error());
            print(quarantine_list_report(*entries));
            return {};
        }
        case Action::Restore: {
            auto restored = restore_entry(*store, command.id);
            if (!restored) return unexpected(restored.error());
            print(fmt::format("restored {}\n", printable_path(*restored)));
            return {};
        }
        case Action::Delete: {
            if (auto r = delete_entry(*store, command.id); !r) return unexpected(r.error());
            print(fmt::format("deleted quarantine entry {}\n", command.id));
            return {};
        }
        case Action::Empty: {
            auto n = empty_quarantine(*store);
            if (!n) return unexpected(n.error());
            print(fmt::format("emptied quarantine ({} items)\n", *n));
            return {};
        }
    }
    return {};
}

Status run_allow(const AllowCommand& command) {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    auto store = open_store(*dir);
    if (!store) return unexpected(store.error());
    using Action = AllowCommand::Action;
    switch (command.action) {
        case Action::Add: {
            auto added = allow_file(*store, command.path, command.signature);
            if (!added) return unexpected(added.error());
            const auto& [entry, is_new] = *added;
            if (is_new) {
                print(fmt::format("added allow-list entry {} for {}\n", entry.id,
                                  printable_path(command.path)));
            } else {
                print(fmt::format("{} is on the allow-list already (entry {})\n",
                                  printable_path(command.path), entry.id));
            }
            return {};
        }
        case Action::List: {
            auto entries = store->list_allowed();
            if (!entries) return unexpected(entries.error());
            print(allow_list_report(*entries));
            return {};
        }
        case Action::Remove: {
            auto removed = store->remove_allowed(command.id);
            if (!removed) return unexpected(removed.error());
            if (!*removed)
                return unexpected(
                    Error{fmt::format("no allow-list entry with id {}", command.id), {}});
            print(fmt::format("removed allow-list entry {}\n", command.id));
            return {};
        }
    }
    return {};
}

Status run_update_db() {
    auto dir = resolve_data_dir();
    if (!dir) return unexpected(dir.error());
    print(fmt::format("Updating signature databases in {}\n", display_path(dir->signatures)));
    auto outcomes = update_databases(dir->signatures);
    if (!outcomes) return unexpected(outcomes.error());
    bool failed = false;
    for (const UpdateOutcome& o : *outcomes) {
        if (o.ok) {
            print(fmt::format("  {:<16} updated ({} bytes)\n", o.name, o.size));
        } else {
            print(fmt::format("  {:<16} FAILED: {}\n", o.name, o.error.value_or("")));
            failed = true;
        }
    }
    if (failed) return unexpected(Error{"one or more databases could not be updated", {}});
    return {};
}

}  // namespace halvorne
