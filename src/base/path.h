// Lexical handling of slash-separated paths, as Go's path package: no file-system access.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest equivalent path: repeated slashes collapsed, "." elements dropped, ".." elements
// resolved against what precedes them (dropped at the root), trailing slashes removed; "" becomes ".".
std::string CleanPath(std::string_view p);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Everything before the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view p);
// The last element after trailing slashes are removed; "." for "", "/" for the root.
std::string BasePath(std::string_view p);

// True when path equals root or lies below it, comparing cleaned texts element by element
// ("/a/bc" is not under "/a/b").
bool PathWithin(std::string_view path, std::string_view root);

}  // namespace base
