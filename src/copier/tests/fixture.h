// Small file helpers for the copy engine's tests (temporary folders and mounted file systems come
// from the shared testing library).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace copier::testing {

// size bytes that differ from one seed to the next.
std::string PatternBytes(size_t size, uint64_t seed);
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Pages of the file resident in the page cache (mincore over a mapping of it); -1 on failure.
int64_t ResidentPages(const std::string& path);

}  // namespace copier::testing
