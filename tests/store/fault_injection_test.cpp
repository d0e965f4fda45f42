// The fault-injecting wrapper makes exactly the chosen calls fail, changes nothing when it does,
// and passes every other call through to the real engine.
#include "store/fault_injection.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

using testing::doc;
using testing::find_all;

// inner is the real in-memory database and db is the same one seen through the injector. Members
// are built in declaration order, so inner and faults exist before with_faults uses them. Reading
// through inner shows the true state without passing the injector.
struct Faulty {
  Database inner = open_memory_database();
  std::shared_ptr<FaultInjector> faults = std::make_shared<FaultInjector>();
  Database db = with_faults(inner, faults);
};

// One call per operation, giving whether it failed with the injected text.
using Call = bool (*)(const Database&);

// Matching the exact text keeps a failure from the engine itself from passing as an injected one.
bool failed_with_injected_text(const std::string& error) { return error == kInjectedFaultText; }

template <typename R>
bool injected(const R& result) {
  return !result.ok() && failed_with_injected_text(result.error());
}

struct OperationCase {
  const char* name;
  Operation operation;
  Call call;
};

// One entry per operation, each acting on collection "c", which the first test fills with one
// document. The lambdas capture nothing, so they convert to Call.
const OperationCase kOperations[] = {
    {"find", Operation::find,
     [](const Database& db) { return injected(db.collection("c").find(doc("{}"))); }},
    {"find_one", Operation::find_one,
     [](const Database& db) { return injected(db.collection("c").find_one(doc("{}"))); }},
    {"insert_one", Operation::insert_one,
     [](const Database& db) { return injected(db.collection("c").insert_one(doc(R"({"n":9})"))); }},
    {"replace_one", Operation::replace_one,
     [](const Database& db) {
       return injected(db.collection("c").replace_one(doc("{}"), doc(R"({"n":9})")));
     }},
    {"update_one", Operation::update_one,
     [](const Database& db) {
       return injected(db.collection("c").update_one(doc("{}"), doc(R"({"$set":{"n":9}})")));
     }},
    {"update_many", Operation::update_many,
     [](const Database& db) {
       return injected(db.collection("c").update_many(doc("{}"), doc(R"({"$set":{"n":9}})")));
     }},
    {"delete_one", Operation::delete_one,
     [](const Database& db) { return injected(db.collection("c").delete_one(doc("{}"))); }},
    {"delete_many", Operation::delete_many,
     [](const Database& db) { return injected(db.collection("c").delete_many(doc("{}"))); }},
    {"count", Operation::count,
     [](const Database& db) { return injected(db.collection("c").count(doc("{}"))); }},
    {"aggregate", Operation::aggregate,
     [](const Database& db) {
       std::vector<Document> pipeline;
       pipeline.push_back(doc(R"({"$group":{"_id":null,"m":{"$min":"$n"}}})"));
       return injected(db.collection("c").aggregate(pipeline));
     }},
    {"drop_collection", Operation::drop_collection,
     [](const Database& db) { return injected(db.collection("c").drop()); }},
    {"restore", Operation::restore,
     [](const Database& db) { return injected(db.collection("c").restore("/dev/null")); }},
    {"drop_database", Operation::drop_database,
     [](const Database& db) { return injected(db.drop()); }},
};

TEST(FaultInjection, EveryOperationCanBeMadeToFailAndThenChangesNothing) {
  for (const OperationCase& c : kOperations) {
    // A fresh database per case, so a drop or delete made by one case cannot change what the next
    // one starts from.
    Faulty f;
    ASSERT_TRUE(f.inner.collection("c").insert_one(doc(R"({"n":1})")).ok());
    auto before = find_all(f.inner.collection("c"), doc("{}"));
    f.faults->fail(c.operation);
    EXPECT_TRUE(c.call(f.db)) << c.name;
    // The failed call is counted, and exactly one call reached the injector.
    EXPECT_EQ(f.faults->calls(c.operation), 1u) << c.name;
    auto after = find_all(f.inner.collection("c"), doc("{}"));
    ASSERT_EQ(after.size(), before.size()) << c.name;
    // Whole documents, _id included, must be equal, so the failed call left nothing behind.
    EXPECT_TRUE(after[0] == before[0]) << c.name;
    f.faults->clear();
    // EXPECT_FALSE here accepts success or any failure that doesn't carry the injected text.
    EXPECT_FALSE(c.call(f.db)) << c.name << " passes through once cleared";
  }
}

TEST(FaultInjection, OnlyTheNamedCollectionAndTheNthCallFail) {
  Faulty f;
  // Only the second insert into Blocks fails; the insert into relays does not advance the count
  // toward 2.
  f.faults->fail(Operation::insert_one, "Blocks", 2);
  EXPECT_TRUE(f.db.collection("relays").insert_one(doc("{}")).ok());
  EXPECT_TRUE(f.db.collection("Blocks").insert_one(doc("{}")).ok());
  EXPECT_TRUE(injected(f.db.collection("Blocks").insert_one(doc("{}"))));
  EXPECT_TRUE(f.db.collection("Blocks").insert_one(doc("{}")).ok());
  // The first and third Blocks inserts are stored; the failed second one is not.
  EXPECT_EQ(find_all(f.inner.collection("Blocks"), doc("{}")).size(), 2u);
  // calls counts every insert_one, across collections and including the failed one: 1 + 3 = 4.
  EXPECT_EQ(f.faults->calls(Operation::insert_one), 4u);
}

TEST(FaultInjection, ACursorFailsAtItsKthDocumentAndStaysFailed) {
  Faulty f;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(f.db.collection("transactions").insert_one(doc("{}")).ok());
  // The cursor itself opens; its first two documents come through, and the third and every later
  // next() fail.
  f.faults->fail_cursor(Operation::find, "transactions", 3);
  auto cursor = f.db.collection("transactions").find(doc("{}"));
  ASSERT_TRUE(cursor.ok());
  EXPECT_TRUE(cursor->next().ok());
  EXPECT_TRUE(cursor->next().ok());
  EXPECT_TRUE(injected(cursor->next()));
  EXPECT_TRUE(injected(cursor->next()));
  // A cursor failing at its first document is how "an error instead of a first result" is made.
  f.faults->clear();
  f.faults->fail_cursor(Operation::find, "transactions", 1);
  auto first = f.db.collection("transactions").find(doc("{}"));
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(injected(first->next()));
}

TEST(FaultInjection, AnAggregationCursorCanFailToo) {
  Faulty f;
  ASSERT_TRUE(f.db.collection("validators").insert_one(doc(R"({"waiting":1})")).ok());
  // The $group/$min cursor opens and then fails at its only result.
  f.faults->fail_cursor(Operation::aggregate, "validators", 1);
  std::vector<Document> pipeline;
  pipeline.push_back(doc(R"({"$group":{"_id":null,"minWaiting":{"$min":"$waiting"}}})"));
  auto cursor = f.db.collection("validators").aggregate(pipeline);
  ASSERT_TRUE(cursor.ok());
  EXPECT_TRUE(injected(cursor->next()));
}

}  // namespace
}  // namespace qv::store
