// Units of Database::run_in_transaction: committed whole on success, undone whole on a failure
// inside, each operation inside still atomic on its own, nested units, the fault-injecting
// wrapper, and other threads waiting for a unit instead of seeing half of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "store/database.h"
#include "store/fault_injection.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

using testing::doc;

// Counts every document in the named collection by matching an empty filter. A failed count is
// reported to the running test and read as 0, so the caller's EXPECT also fails on the number.
std::uint64_t count_of(const Database& db, std::string_view collection) {
  auto counted = db.collection(collection).count(Document());
  EXPECT_TRUE(counted.ok());
  return counted.ok() ? *counted : 0;
}

// A database with one wallet and one receipt, changed by the units below.
Database seeded() {
  // The two seed writes happen outside any unit. They are checked with EXPECT_TRUE, not
  // ASSERT_TRUE, because gtest's ASSERT macros can only return from a function that returns void.
  Database db = open_memory_database();
  EXPECT_TRUE(db.collection("persons").insert_one(doc(R"({"wallet":"a","balance":"5"})")).ok());
  EXPECT_TRUE(db.collection("reciepts").insert_one(doc(R"({"hash":"h","status":"Pending"})")).ok());
  return db;
}

// Several kinds of write, one of them creating a collection and one dropping another.
Status several_writes(const Database& db) {
  // The insert into Blocks makes a collection that did not exist. Without a commit it must be gone
  // again afterwards.
  QV_TRY_STATUS(db.collection("Blocks").insert_one(doc(R"({"header":{"number":1}})")));
  // The replace and the update results are checked by hand, and their errors are handed on as this
  // function's Status. The caller's unit then ends with the first failing step's error.
  auto replaced = db.collection("persons").replace_one(doc(R"({"wallet":"a"})"),
                                                       doc(R"({"wallet":"a","balance":"4"})"));
  if (!replaced.ok()) return replaced.take_error();
  auto updated =
      db.collection("reciepts")
          .update_many(doc(R"({"hash":"h"})"), doc(R"({"$set":{"status":"Confirmed"}})"));
  if (!updated.ok()) return updated.take_error();
  // The drop comes last. A committed unit leaves persons empty, while an undone one must bring
  // back the original balance "5" that the replace had changed to "4".
  return db.collection("persons").drop();
}

// Gives the wallet's balance text. It gives "none" when the lookup fails or matches nothing, and
// "no balance" when the field is absent. The wallet is pasted into the filter JSON as it is, so it
// must not contain a quote.
std::string balance_of(const Database& db, std::string_view wallet) {
  auto found =
      db.collection("persons").find_one(doc(R"({"wallet":")" + std::string(wallet) + R"("})"));
  if (!found.ok() || !*found) return "none";
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, (*found)->bson(), "balance")) return "no balance";
  // This reads the field as UTF-8 text, which matches the seeded balance being stored as the
  // string "5" rather than a number.
  return bson_iter_utf8(&iter, nullptr);
}

TEST(RunInTransaction, CommitsEveryOperationWhenTheWorkSucceeds) {
  Database db = seeded();
  // After the commit there is 1 block, 0 persons (the drop) and still 1 receipt, which the lookup
  // below finds as Confirmed.
  ASSERT_TRUE(db.run_in_transaction([&] { return several_writes(db); }).ok());
  EXPECT_EQ(count_of(db, "Blocks"), 1u);
  EXPECT_EQ(count_of(db, "persons"), 0u);
  EXPECT_EQ(count_of(db, "reciepts"), 1u);
  auto receipt = db.collection("reciepts").find_one(doc(R"({"status":"Confirmed"})"));
  ASSERT_TRUE(receipt.ok());
  EXPECT_TRUE(receipt->has_value());
}

TEST(RunInTransaction, AFailureInsideUndoesEverythingAndIsTheResult) {
  Database db = seeded();
  // The work does every write and then fails on its own. The unit's result must be this exact
  // error, not a generic rollback message.
  Status result = db.run_in_transaction([&]() -> Status {
    QV_TRY_STATUS(several_writes(db));
    return Error{"work failed"};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "work failed");
  EXPECT_EQ(count_of(db, "Blocks"), 0u);
  // A balance of "5" shows that both the replace to "4" and the later drop of persons were undone.
  EXPECT_EQ(balance_of(db, "a"), "5");
  auto receipt = db.collection("reciepts").find_one(doc(R"({"status":"Pending"})"));
  ASSERT_TRUE(receipt.ok());
  EXPECT_TRUE(receipt->has_value());
  // The collection made and then forgotten by the undone unit can be made again.
  ASSERT_TRUE(db.collection("Blocks").insert_one(doc(R"({"header":{"number":2}})")).ok());
  EXPECT_EQ(count_of(db, "Blocks"), 1u);
}

TEST(RunInTransaction, AnExceptionInsideUndoesEverythingAndPassesThrough) {
  Database db = seeded();
  // The result is cast to void because the call only exists to throw. The exception must reach the
  // test unchanged, after the rollback.
  EXPECT_THROW((void)db.run_in_transaction([&]() -> Status {
    (void)several_writes(db);
    throw std::runtime_error("thrown");
  }),
               std::runtime_error);
  EXPECT_EQ(count_of(db, "Blocks"), 0u);
  EXPECT_EQ(balance_of(db, "a"), "5");
  // A second unit on the same handle still commits, so the thrown unit left no transaction open
  // behind it.
  ASSERT_TRUE(db.run_in_transaction([&] { return several_writes(db); }).ok());
  EXPECT_EQ(count_of(db, "Blocks"), 1u);
}

TEST(RunInTransaction, AFailedOperationInsideChangesNothingAndTheUnitGoesOn) {
  Database inner = seeded();
  // Writes through db pass the wrapper and reach inner. Failing update_many on "reciepts" makes
  // only that operation fail, and only through the wrapper.
  auto faults = std::make_shared<FaultInjector>();
  Database db = with_faults(inner, faults);
  faults->fail(Operation::update_many, "reciepts");
  Status result = db.run_in_transaction([&]() -> Status {
    QV_TRY_STATUS(db.collection("Blocks").insert_one(doc(R"({"_id":1})")));
    // A duplicate `_id` is refused by the engine, the update by the wrapper: both change nothing.
    EXPECT_FALSE(db.collection("Blocks").insert_one(doc(R"({"_id":1,"again":true})")).ok());
    EXPECT_FALSE(db.collection("reciepts")
                     .update_many(doc("{}"), doc(R"({"$set":{"status":"Confirmed"}})"))
                     .ok());
    return db.collection("Blocks").insert_one(doc(R"({"_id":2})"));
  });
  ASSERT_TRUE(result.ok()) << result.error();
  // The count is taken on inner: _id 1 and _id 2 are stored and the refused duplicate is not,
  // giving 2.
  EXPECT_EQ(count_of(inner, "Blocks"), 2u);
  auto pending = inner.collection("reciepts").count(doc(R"({"status":"Pending"})"));
  ASSERT_TRUE(pending.ok());
  // The update refused by the wrapper changed nothing, so the one receipt is still Pending.
  EXPECT_EQ(*pending, 1u);
}

TEST(RunInTransaction, NestedUnitsUndoOnlyTheirOwnChangesAndCommitWithTheOuterOne) {
  Database db = seeded();
  Collection blocks = db.collection("Blocks");
  Status result = db.run_in_transaction([&]() -> Status {
    QV_TRY_STATUS(blocks.insert_one(doc(R"({"_id":"outer"})")));
    // The inner unit inserts "undone" and then fails. Only its own insert is undone, which is why
    // the count at this point is 1 ("outer").
    Status inner_failed = db.run_in_transaction([&]() -> Status {
      QV_TRY_STATUS(blocks.insert_one(doc(R"({"_id":"undone"})")));
      return Error{"inner failed"};
    });
    EXPECT_EQ(inner_failed.error(), "inner failed");
    EXPECT_EQ(count_of(db, "Blocks"), 1u);
    // The outer unit's result is this third unit's status, so "kept" commits together with
    // "outer", for 2 blocks in all.
    return db.run_in_transaction([&] { return blocks.insert_one(doc(R"({"_id":"kept"})")); });
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(count_of(db, "Blocks"), 2u);

  // An inner unit that succeeded is still undone with the outer one.
  result = db.run_in_transaction([&]() -> Status {
    QV_TRY_STATUS(
        db.run_in_transaction([&] { return blocks.insert_one(doc(R"({"_id":"later"})")); }));
    // The inner unit succeeded, but the outer one fails, so "later" is undone with it and the
    // count stays at 2.
    return Error{"outer failed"};
  });
  EXPECT_EQ(result.error(), "outer failed");
  EXPECT_EQ(count_of(db, "Blocks"), 2u);
}

TEST(RunInTransaction, TheWrapperCanFailAUnitBeforeItsWorkRuns) {
  auto faults = std::make_shared<FaultInjector>();
  Database db = with_faults(seeded(), faults);
  // As set here, only the first unit is failed by the wrapper. The second unit below runs and
  // commits.
  faults->fail(Operation::run_in_transaction, "", 1);
  bool ran = false;
  Status result = db.run_in_transaction([&] {
    ran = true;
    return Status{};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kInjectedFaultText);
  // ran stays false: the injected error is returned before the work is called.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(
      db.run_in_transaction([&] { return db.collection("Blocks").insert_one(doc("{}")); }).ok());
  EXPECT_EQ(count_of(db, "Blocks"), 1u);
  // The wrapper counts both calls, including the one it failed.
  EXPECT_EQ(faults->calls(Operation::run_in_transaction), 2u);
}

// While a unit is half done, a reader on another thread waits and then sees all of it (or, for
// an undone unit, none of it).
void another_thread_sees_whole_units(const Database& db) {
  // The loop runs once committing and once undoing. before is read again on each pass because the
  // committed pass leaves two more blocks.
  for (bool commit : {true, false}) {
    const std::uint64_t before = count_of(db, "Blocks");
    std::atomic<bool> inside{false};
    std::uint64_t seen = 0;
    // The reader spins until the first insert is done, so its count starts while the unit is half
    // done.
    std::thread reader([&] {
      while (!inside) std::this_thread::yield();
      // The reader counts through its own copy of the handle. Seeing exactly 0 or 2 new blocks,
      // never 1, shows the read waited for the unit to end; the 50 ms sleep keeps the unit open
      // long enough for that.
      Database mine = db;
      seen = count_of(mine, "Blocks");
    });
    Status result = db.run_in_transaction([&]() -> Status {
      QV_TRY_STATUS(db.collection("Blocks").insert_one(doc("{}")));
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      QV_TRY_STATUS(db.collection("Blocks").insert_one(doc("{}")));
      if (!commit) return Error{"undone"};
      return {};
    });
    // The reader is joined before seen is checked, because the reader thread writes seen.
    reader.join();
    EXPECT_EQ(result.ok(), commit);
    EXPECT_EQ(seen, before + (commit ? 2 : 0));
    EXPECT_EQ(count_of(db, "Blocks"), before + (commit ? 2 : 0));
  }
}

TEST(RunInTransaction, OtherThreadsWaitForTheWholeUnitInMemory) {
  another_thread_sees_whole_units(open_memory_database());
}

TEST(RunInTransaction, OtherThreadsWaitForTheWholeUnitOnAFile) {
  // The process id in the name keeps test processes running side by side from sharing one file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("qv-store-unit-" + std::to_string(::getpid()) + ".db");
  {
    auto db = open_database(file);
    ASSERT_TRUE(db.ok()) << db.error();
    another_thread_sees_whole_units(*db);
    // What a unit committed is in the file for the next opening.
    ASSERT_TRUE(db->run_in_transaction([&] {
                    return db->collection("Blocks").insert_one(doc("{}"));
                  }).ok());
  }
  {
    auto reopened = open_database(file);
    ASSERT_TRUE(reopened.ok());
    // The 3 blocks are the 2 from the committed pass plus 1 from the unit above; the undone pass
    // added none.
    EXPECT_EQ(count_of(*reopened, "Blocks"), 3u);
  }
  // Removes the file and its -wal and -shm companions. Errors are ignored because some of these
  // files may not exist.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(file.string() + suffix, ignored);
  }
}

}  // namespace
}  // namespace qv::store
