// The library's tables, indexes and triggers as one idempotent script.
#pragma once

#include <string_view>

namespace store {

// Only CREATE ... IF NOT EXISTS statements, so running it over an existing library changes nothing
// that exists. Indexes on columns that older libraries lack are made by the upgrade steps instead.
extern const std::string_view kSchemaV1;

// The definition of `copies` with its current columns, used when an old table is rebuilt.
extern const std::string_view kCopiesNewTable;

inline constexpr int kSchemaVersion = 2;

}  // namespace store
