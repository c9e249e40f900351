// Flows whose subsystems have not been built yet: each fails with a clear message.
#include "main/flows.hpp"

namespace halvorne {

namespace {

Status not_yet(const char* what) {
    return unexpected(Error{std::string(what) + " is not available in this build yet", {}});
}

}  // namespace

Status run_window() {
    return not_yet("the desktop window");
}

}  // namespace halvorne
