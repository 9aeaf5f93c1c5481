// Errors of failed system calls, worded as the file system reports them.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace base {

// The system's reason for errnum with a lower-case first letter ("no such file or directory").
// Safe on any thread.
std::string ErrnoText(int errnum);

// "<op> <path>: <reason>", e.g. "open /a/b: no such file or directory". The one wording of a failed
// system call: every module words them with these.
Error OsError(std::string_view op, std::string_view path, int errnum);
// The same for an error code of the standard library (std::filesystem): its errno's reason, or its
// own message, lower-cased, for a code of another category.
Error OsError(std::string_view op, std::string_view path, const std::error_code& ec);

}  // namespace base
