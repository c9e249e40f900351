// The flows the entry point dispatches to, one per subcommand (or none: the window).
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "dbupdate/bootstrap.hpp"

namespace halvorne {

// Scans `paths` (the quick-scan locations when empty) and prints the report.
Status run_scan(const std::vector<std::filesystem::path>& paths, bool quick, bool quarantine);

// Prints what the loaded signature set holds.
Status run_info();

// Opens the desktop window and returns when it closes.
Status run_window();

// The whole program: logger, command line, one flow, exit status and error report.
int run_main(int argc, const char* const* argv);

}  // namespace halvorne
