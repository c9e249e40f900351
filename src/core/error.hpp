// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// Errors as values: a message plus the ordered chain of causes beneath it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include "core/expected.hpp"

namespace halvorne {

struct Error {
    std::string message;              // outermost context
    std::vector<std::string> causes;  // next-lower first, the root cause last
};

template <class T>
using Result = expected<T, Error>;
using Status = expected<void, Error>;

// Puts `inner` under a new context message; the inner message becomes the first cause.
Error wrap(std::string context, Error inner);

// Wraps the error of a failed result; passes a success through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string context) {
    if (r) return r;
    return unexpected(wrap(std::move(context), std::move(r.error())));
}

// An error for an errno value, worded like "No such file or directory (os error 2)".
Error os_error(int errnum);

// The same for an error code returned by the standard library.
Error os_error(const std::error_code& ec);

// "{context}" with the errno text as its only cause.
Error os_error(std::string context, int errnum);

// The error on one line: its message and each cause, joined by ": ".
std::string one_line(const Error& e);

// The reason of a failure in plain words for a person: the OS error at its root worded for
// the common cases ("the disk is read-only", "the disk is full", "permission denied", ...),
// else its root cause (its message when it has none); another OS error, on one line.
std::string plain_reason(const Error& e);

// The top-level report: "Error: ..." and, with causes, the "Caused by:" block; ends with "\n".
std::string format_report(const Error& e);

}  // namespace halvorne
