// The desktop window: the flow that opens it over the data directory and runs its frames.
#pragma once

#include "core/error.hpp"
#include "dbupdate/bootstrap.hpp"

namespace halvorne::ui {

// Resolves the data directory, loads the signature set (`download` fills an empty signature
// directory), opens the record store twice (the window's handle and the scan jobs' slot) and
// runs the window until it is closed. Fails with the error of any of those steps before a
// window appears, or with "could not start the user interface: {}" and the toolkit's own
// words. Closing the window while a scan runs cancels it and waits up to 2 s for it to record
// itself; if background work still runs then, the process ends at once with status 0.
Status run_window(const BootstrapDownload& download);

}  // namespace halvorne::ui
