// The append-only audit log: every change leaves one entry, chained to the one before by SHA-256,
// so that a later change, removal or insertion of entries is detected by Verify.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "store/store.h"

namespace audit {

struct Entry {
  int64_t Seq = 0;
  std::string TS;
  std::string Actor;
  std::string Action;
  std::string Entity;
  std::string Payload;
  std::string PrevHash;
  std::string Hash;
};

// The entry under the keys the front end reads.
base::Json ToJson(const Entry& e);

// Appends one entry inside tx, the open transaction of the change it records: the change and its
// entry are stored together or not at all, and reading the chain's last entry and adding the next
// one is a single step that no other writer can come between. The payload is stored as its compact
// JSON text (null for no value). Fails, writing nothing, when the payload cannot be encoded
// ("audit payload: %w") or a statement fails; the caller then rolls the change back.
base::Status Append(const base::Context& ctx, store::Tx& tx, const std::string& actor, const std::string& action,
                    const std::string& entity, const base::Json& payload);

// SHA-256 over PrevHash, Seq in decimal, TS, Actor, Action, Entity and Payload, each followed by one
// zero byte, as 64 lower-case hexadecimal digits. The entry's own Hash is ignored.
std::string hashOf(const Entry& e);

// Checks the whole chain; Ok() when it is intact (an empty log is). Changes nothing.
base::Status Verify(const base::Context& ctx, store::DB& db);

// The newest entries first whose entity matches prefix followed by % under the database's LIKE
// (ASCII letters ignore case; % and _ in the prefix are wildcards). A limit of 0 or less means 500.
base::Result<std::vector<Entry>> List(const base::Context& ctx, store::DB& db, const std::string& prefix, int limit);

}  // namespace audit
