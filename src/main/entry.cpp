// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
#include <fmt/format.h>

#include <iostream>
#include <new>
#include <variant>

#include "core/log.hpp"
#include "core/process.hpp"
#include "main/cli.hpp"
#include "main/flows.hpp"
#include "ui/window.hpp"

namespace halvorne {

namespace {

// Merges several lambdas into one object by inheriting from all of them. The using-declaration
// brings their call operators into one overload set, from which std::visit picks by the
// alternative's type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

int run_main(int argc, const char* const* argv) {
    log::init_from_environment();
    end_children_on_termination();
    auto cli = parse_command_line(argc, argv, std::cout, std::cerr);
    // No command to run: the parser has already printed its answer, and its error value is the
    // exit status, 0 after help or version.
    if (!cli) {
        std::cout.flush();
        return cli.error();
    }
    Status result;
    // std::visit needs one return type for all alternatives, so the scan's exit status travels
    // through this variable and the lambdas return a plain Status.
    int success_status = 0;
    // Scripts that asked for it get 2 on an error, as command-line scanners give.
    const auto* scan = std::get_if<ScanCommand>(&cli->command);
    const int failure_status = scan && scan->exit_code ? 2 : 1;
    try {
        // A command type added to the variant without a lambda here does not compile.
        result = std::visit(Overloaded{
                                [&](const ScanCommand& c) -> Status {
                                    auto r = run_scan(c);
                                    if (!r) return unexpected(r.error());
                                    success_status = *r;
                                    return {};
                                },
                                [](const UpdateDbCommand&) { return run_update_db(); },
                                [](const InfoCommand&) { return run_info(); },
                                [](const QuarantineCommand& c) { return run_quarantine(c); },
                                [](const AllowCommand& c) { return run_allow(c); },
                                [](const ServeCommand& c) { return run_serve(c); },
                                [](const GuardCommand& c) { return run_guard(c); },
                                [](const WindowCommand&) { return ui::run_window(); },
                            },
                            cli->command);
    } catch (const std::bad_alloc&) {
        // Memory ran out somewhere below: a clear report and status 1, never an abort.
        result = unexpected(Error{"out of memory", {}});
    }
    // Pushes out pending output before the error report, so that the two appear in order on a
    // terminal.
    std::cout.flush();
    if (result) return success_status;
    std::cerr << format_report(result.error());
    std::cerr.flush();
    return failure_status;
}

}  // namespace halvorne
