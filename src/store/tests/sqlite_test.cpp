#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace store {
namespace {

// Uses EXPECT because the fatal ASSERT macros need a function that returns void.
std::unique_ptr<Conn> Mem() {
  auto c = Conn::OpenFile(":memory:");
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->ExecScript("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  return std::move(*c);
}

TEST(Conn, bindsAndReadsEveryValueKind) {
  auto db = Mem();
  ASSERT_TRUE(db->Exec("INSERT INTO t (k, v) VALUES (?, ?)", {7, "seven"}));
  ASSERT_TRUE(db->Exec("INSERT INTO t (k, v) VALUES (?, ?)", {8, nullptr}));
  // The empty optional goes through Value's template constructor and is bound as NULL, which comes
  // back as column 3.
  auto rows = db->Query("SELECT k, v, 2.5, ? FROM t ORDER BY k", {std::optional<int64_t>{}});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int(0), 7);
  EXPECT_EQ((*rows)[0].Text(1), "seven");
  EXPECT_DOUBLE_EQ((*rows)[0].Real(2), 2.5);
  EXPECT_TRUE((*rows)[0].IsNull(3));
  EXPECT_EQ((*rows)[1].OptText(1), std::nullopt);
  // Bytes after a NUL survive.
  ASSERT_TRUE(db->Exec("INSERT INTO t (k, v) VALUES (9, ?)", {std::string("a\0b", 3)}));
  // The explicit length 3 matters: built from a plain literal, the string would end at the NUL and
  // hold just "a".
  EXPECT_EQ(db->QueryRow("SELECT v FROM t WHERE k = 9")->Text(0), std::string("a\0b", 3));
}

TEST(Conn, reportsNoRowsAndBadStatements) {
  auto db = Mem();
  auto r = db->QueryRow("SELECT v FROM t WHERE k = 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoRows));
  EXPECT_FALSE(db->Exec("INSERT INTO nowhere VALUES (1)"));
  EXPECT_FALSE(db->Exec("INSERT INTO t (k) VALUES (?)", {}));  // missing argument
  EXPECT_FALSE(db->Exec("SELECT 1; SELECT 2"));                // scripts go through ExecScript
  ASSERT_TRUE(db->Exec("INSERT INTO t (k) VALUES (1)"));
  auto dup = db->Exec("INSERT INTO t (k) VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
}

TEST(Tx, rollsBackWhenNotCommitted) {
  auto db = Mem();
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES (1)"));
  }
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM t")->Int(0), 0);
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t (k) VALUES (2)"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->Exec("INSERT INTO t (k) VALUES (3)"));  // finished transactions refuse work
  // tx is still in scope, so this query also shows that Commit, not the destructor, hands the
  // connection back.
  EXPECT_EQ(db->QueryRow("SELECT count(*) FROM t")->Int(0), 1);
}

TEST(Tx, statementOnTheConnectionInsideOwnTransactionFailsInsteadOfHanging) {
  auto db = Mem();
  auto tx = db->Begin();
  ASSERT_TRUE(tx);
  // mu_ is not recursive, so waiting for it on the thread that already holds it would never end;
  // both calls must return an error instead.
  EXPECT_FALSE(db->Exec("INSERT INTO t (k) VALUES (1)"));
  EXPECT_FALSE(db->Begin());
  tx->Rollback();
  EXPECT_TRUE(db->Exec("INSERT INTO t (k) VALUES (1)"));
}

TEST(Tx, transactionsOfManyThreadsNeverInterleave) {
  auto db = Mem();
  ASSERT_TRUE(db->Exec("INSERT INTO t (k, v) VALUES (0, '0')"));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; j++) {
        auto tx = db->Begin();
        if (!tx) {
          failures++;
          continue;
        }
        // Read-modify-write: lost updates would show if two transactions ran side by side.
        auto v = tx->QueryRow("SELECT CAST(v AS INTEGER) FROM t WHERE k = 0");
        // If a step fails, tx is destroyed at the end of the iteration, which rolls back and lets
        // the other threads go on.
        if (!v || !tx->Exec("UPDATE t SET v = ? WHERE k = 0", {std::to_string(v->Int(0) + 1)}) || !tx->Commit())
          failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  // 8 threads with 50 increments each, starting from 0, give 400; a lost update would leave less.
  EXPECT_EQ(db->QueryRow("SELECT v FROM t WHERE k = 0")->Text(0), "400");
}

}  // namespace
}  // namespace store
