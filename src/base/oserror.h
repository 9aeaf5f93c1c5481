// Errors of failed system calls, worded as the file system reports them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The system's reason for errnum with a lower-case first letter ("no such file or directory").
// Safe on any thread.
std::string ErrnoText(int errnum);

// "<op> <path>: <reason>", e.g. "open /a/b: no such file or directory".
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
