// Flows whose subsystems have not been built yet: each fails with a clear message.
#include "main/data_dir.hpp"
#include "main/flows.hpp"

namespace halvorne {

namespace {

Status not_yet(const char* what) {
    return std::unexpected(Error{std::string(what) + " is not available in this build yet", {}});
}

}  // namespace

Status run_scan(const std::vector<std::filesystem::path>&, bool, bool) {
    if (auto dir = resolve_data_dir(); !dir) return std::unexpected(dir.error());
    return not_yet("scanning");
}

Status run_info() {
    if (auto dir = resolve_data_dir(); !dir) return std::unexpected(dir.error());
    return not_yet("the signature database report");
}

Status run_window() { return not_yet("the desktop window"); }

}  // namespace halvorne
