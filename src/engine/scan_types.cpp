#include "engine/scan_types.hpp"

namespace halvorne {

std::string_view display_name(ScanKind kind) {
    switch (kind) {
        case ScanKind::Quick:
            return "Quick scan";
        case ScanKind::Full:
            return "Full scan";
        case ScanKind::Custom:
            return "Custom scan";
        case ScanKind::SingleFile:
            return "Single file";
    }
    return "Custom scan";
}

ScanOptions default_scan_options() {
    ScanOptions o;
    o.excluded_paths = {
        "/proc",    "/sys",  "/dev",          "/run",  "/var/lib/clamav",  "/var/cache",
        "/var/log", "/snap", "/node_modules", "/.git", "/.cargo/registry", "/.rustup"};
    return o;
}

}  // namespace halvorne
