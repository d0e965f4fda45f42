// The writes, counts, the `$min` aggregation, drops and collection names behave as the node
// expects of MongoDB: types and field order are kept, first-match operations take the first
// document in insertion order, and bad arguments fail without changing anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include "store/database.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

using testing::canonical;
using testing::canonical_all;
using testing::doc;
using ::testing::ElementsAre;
using testing::find_all;
using testing::without_id;
using testing::without_ids;

// Tests loop over these two names, so each rule is checked both for a collection the node uses by
// name and for a name it never uses.
const char* const kCollections[] = {"validators", "plain"};

// Key of the first element, or an empty string for an empty document; used to prove that _id comes
// first.
std::string first_key(const Document& document) {
  bson_iter_t it;
  bson_iter_init(&it, document.bson());
  return bson_iter_next(&it) ? bson_iter_key(&it) : "";
}

// ---- insert_one ----

TEST(InsertOne, AddsAnObjectIdFirstAndKeepsEveryTypeAndTheFieldOrder) {
  Database db = open_memory_database();
  Collection validators = db.collection("validators");
  // Covers an int64, an int32 and a double of equal value, a nested document with keys out of name
  // order, a mixed array, null and false. Any change of type or order therefore shows in the
  // comparison below.
  const char* json =
      R"({"peerid":"p","waiting":{"$numberLong":"7"},"salt":{"$numberInt":"7"},)"
      R"("value":{"$numberDouble":"7.0"},"nested":{"z":1,"a":[1,"x",null]},"flag":false})";
  ASSERT_TRUE(validators.insert_one(doc(json)).ok());
  auto stored = validators.find_one(doc("{}"));
  ASSERT_TRUE(stored.ok() && stored.value());
  // The added _id must be an ObjectId and must be placed first.
  EXPECT_EQ(first_key(**stored), "_id");
  bson_iter_t id;
  ASSERT_TRUE(bson_iter_init_find(&id, (*stored)->bson(), "_id"));
  EXPECT_EQ(bson_iter_type(&id), BSON_TYPE_OID);
  // Apart from the added _id, the stored document equals the input in types and field order.
  EXPECT_EQ(without_id(**stored), canonical(json));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, (*stored)->bson(), "waiting"));
  // waiting stays int64 and salt stays int32, though both hold 7.
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  ASSERT_TRUE(bson_iter_init_find(&it, (*stored)->bson(), "salt"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
}

TEST(InsertOne, ADocumentWithItsIdFirstIsStoredByteForByte) {
  Database db = open_memory_database();
  Collection blocks = db.collection("Blocks");
  Document original =
      doc(R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"header":{"number":{"$numberLong":"3"}}})");
  ASSERT_TRUE(blocks.insert_one(original).ok());
  auto stored = blocks.find_one(doc("{}"));
  ASSERT_TRUE(stored.ok() && stored.value());
  // With _id already first, the store keeps the document exactly as given.
  EXPECT_TRUE(**stored == original);
}

TEST(InsertOne, AnIdElsewhereMovesToTheFront) {
  Database db = open_memory_database();
  Collection c = db.collection("plain");
  // _id sits between a and b here; once stored it moves to the front, and a and b keep their
  // order.
  ASSERT_TRUE(c.insert_one(doc(R"({"a":1,"_id":"mine","b":2})")).ok());
  auto stored = c.find_one(doc("{}"));
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ((*stored)->to_json(), canonical(R"({"_id":"mine","a":1,"b":2})"));
}

TEST(InsertOne, RefusesDuplicateAndImpossibleIdsAndChangesNothing) {
  Database db = open_memory_database();
  for (const char* name : kCollections) {
    Collection c = db.collection(name);
    ASSERT_TRUE(c.insert_one(doc(R"({"_id":1,"v":"first"})")).ok());
    EXPECT_FALSE(c.insert_one(doc(R"({"_id":1,"v":"again"})")).ok()) << name;
    // 1.0 and 1L are the same key as 1.
    EXPECT_FALSE(c.insert_one(doc(R"({"_id":{"$numberDouble":"1.0"}})")).ok()) << name;
    EXPECT_FALSE(c.insert_one(doc(R"({"_id":{"$numberLong":"1"}})")).ok()) << name;
    // An array and a regular expression can't be an _id.
    EXPECT_FALSE(c.insert_one(doc(R"({"_id":[1,2]})")).ok()) << name;
    EXPECT_FALSE(
        c.insert_one(doc(R"({"_id":{"$regularExpression":{"pattern":"a","options":""}}})")).ok());
    // The string "1" is a different key from the number 1, so this insert succeeds.
    EXPECT_TRUE(c.insert_one(doc(R"({"_id":"1"})")).ok()) << name;
    // Only the first document and the string-keyed one remain: each refused insert stored nothing.
    EXPECT_THAT(without_ids(find_all(c, doc("{}"))),
                ElementsAre(canonical(R"({"v":"first"})"), canonical("{}")));
  }
}

TEST(InsertOne, RefusesMalformedUtf8) {
  Database db = open_memory_database();
  Document bad;
  // These bytes are not valid UTF-8, so the insert must fail and the count below stays 0.
  bson_append_utf8(bad.mutable_bson(), "wallet", 6, "\xff\xfe", 2);
  EXPECT_FALSE(db.collection("persons").insert_one(bad).ok());
  auto count = db.collection("persons").count(doc("{}"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
}

// ---- $set ----

struct SetCase {
  // Used as the test name suffix, so it may hold only letters, digits and underscores.
  const char* name;
  const char* before;
  const char* update;
  const char* after;  // nullptr: the update is refused and the document unchanged
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetConformance : public ::testing::TestWithParam<SetCase> {};

// Each case runs against three collections of one fresh database. Each collection holds just the
// before document, so the empty filter matches that one.
TEST_P(SetConformance, UpdatesAsMongoDbDoes) {
  const SetCase& c = GetParam();
  Database db = open_memory_database();
  for (const char* name : {"reciepts", "validators", "plain"}) {
    Collection collection = db.collection(name);
    ASSERT_TRUE(collection.insert_one(doc(c.before)).ok());
    auto result = collection.update_one(doc("{}"), doc(c.update));
    auto stored = collection.find_one(doc("{}"));
    ASSERT_TRUE(stored.ok() && stored.value());
    if (c.after == nullptr) {
      EXPECT_FALSE(result.ok()) << name;
      EXPECT_EQ(without_id(**stored), canonical(c.before)) << name;
    } else {
      // Prints the store's error, so a failing case says why.
      ASSERT_TRUE(result.ok()) << name << ": " << result.error();
      EXPECT_EQ(result->matched, 1u);
      EXPECT_EQ(without_id(**stored), canonical(c.after)) << name;
      // An update must leave _id as the first field.
      EXPECT_EQ(first_key(**stored), "_id");
    }
  }
}

// Worked cases: a $set of z then m appends m before z. A $set of h.x changes x inside h without
// moving y, and n.k creates n as {k:1}. Setting the same _id is allowed and only a changes. A path
// through the scalar a, a new _id, $inc, a plain replacement document and the overlapping paths a
// and a.b are all refused.
INSTANTIATE_TEST_SUITE_P(
    Updates, SetConformance,
    ::testing::Values(
        SetCase{"existing_field_keeps_its_position_and_takes_the_new_type",
                R"({"peerid":"p","waiting":{"$numberInt":"1"},"ip":"x"})",
                R"({"$set":{"waiting":{"$numberLong":"9"}}})",
                R"({"peerid":"p","waiting":{"$numberLong":"9"},"ip":"x"})"},
        SetCase{
            "receipt_confirmation_keeps_the_field_order",
            R"({"block":{"$numberLong":"0"},"hash":"h","status":"Pending","description":"d","date":"t"})",
            R"({"$set":{"status":"Confirmed","description":"Transaction confirmed and placed in block #4","block":{"$numberLong":"4"}}})",
            R"({"block":{"$numberLong":"4"},"hash":"h","status":"Confirmed","description":"Transaction confirmed and placed in block #4","date":"t"})"},
        SetCase{"new_fields_go_at_the_end_in_name_order", R"({"a":1})", R"({"$set":{"z":1,"m":2}})",
                R"({"a":1,"m":2,"z":1})"},
        SetCase{"dotted_path_into_an_embedded_document", R"({"h":{"x":1,"y":2},"t":0})",
                R"({"$set":{"h.x":5}})", R"({"h":{"x":5,"y":2},"t":0})"},
        SetCase{"dotted_path_creates_missing_documents", R"({"a":1})", R"({"$set":{"n.k":1}})",
                R"({"a":1,"n":{"k":1}})"},
        SetCase{"setting_the_same_id_is_allowed", R"({"_id":"x","a":1})",
                R"({"$set":{"_id":"x","a":2}})", R"({"a":2})"},
        SetCase{"the_id_cannot_change", R"({"a":1})", R"({"$set":{"_id":"other"}})", nullptr},
        SetCase{"a_field_inside_a_scalar_cannot_be_made", R"({"a":1})", R"({"$set":{"a.b":1}})",
                nullptr},
        SetCase{"other_operators_are_refused", R"({"a":1})", R"({"$inc":{"a":1}})", nullptr},
        SetCase{"a_plain_document_is_no_update", R"({"a":1})", R"({"a":2})", nullptr},
        SetCase{"conflicting_paths_are_refused", R"({"a":{"b":1}})", R"({"$set":{"a":1,"a.b":2}})",
                nullptr}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return info.param.name; });

TEST(UpdateOne, ChangesOnlyTheFirstMatchAndCountsWhatChanged) {
  Database db = open_memory_database();
  for (const char* name : kCollections) {
    Collection c = db.collection(name);
    ASSERT_TRUE(c.insert_one(doc(R"({"peerid":"p","waiting":{"$numberLong":"1"}})")).ok());
    ASSERT_TRUE(c.insert_one(doc(R"({"peerid":"p","waiting":{"$numberLong":"1"}})")).ok());
    // Two identical documents match, and only the first in insertion order takes the new value, as
    // the list below shows.
    auto result =
        c.update_one(doc(R"({"peerid":"p"})"), doc(R"({"$set":{"waiting":{"$numberLong":"5"}}})"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->matched, 1u);
    EXPECT_EQ(result->modified, 1u);
    EXPECT_THAT(without_ids(find_all(c, doc("{}"))),
                ElementsAre(canonical(R"({"peerid":"p","waiting":{"$numberLong":"5"}})"),
                            canonical(R"({"peerid":"p","waiting":{"$numberLong":"1"}})")));
    // Setting the value it already holds matches but modifies nothing; the compare-and-set loop in
    // the concurrency test relies on modified telling these cases apart.
    auto same =
        c.update_one(doc(R"({"peerid":"p"})"), doc(R"({"$set":{"waiting":{"$numberLong":"5"}}})"));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->matched, 1u);
    EXPECT_EQ(same->modified, 0u);
    auto none = c.update_one(doc(R"({"peerid":"q"})"), doc(R"({"$set":{"waiting":1}})"));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->matched, 0u);
    auto count = c.count(doc("{}"));
    ASSERT_TRUE(count.ok());
    // A missing match inserts nothing, so only the two original documents remain.
    EXPECT_EQ(*count, 2u) << "no upsert";
  }
}

TEST(UpdateMany, ChangesEveryMatchOrNothing) {
  Database db = open_memory_database();
  for (const char* name : {"reciepts", "plain"}) {
    Collection c = db.collection(name);
    ASSERT_TRUE(c.insert_one(doc(R"({"hash":"h","status":"Pending"})")).ok());
    ASSERT_TRUE(c.insert_one(doc(R"({"hash":"other","status":"Pending"})")).ok());
    ASSERT_TRUE(c.insert_one(doc(R"({"hash":"h","status":"Pending"})")).ok());
    // The first and third documents match hash h; the second stays Pending.
    auto result = c.update_many(doc(R"({"hash":"h"})"), doc(R"({"$set":{"status":"Confirmed"}})"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->matched, 2u);
    EXPECT_EQ(result->modified, 2u);
    EXPECT_THAT(without_ids(find_all(c, doc("{}"))),
                ElementsAre(canonical(R"({"hash":"h","status":"Confirmed"})"),
                            canonical(R"({"hash":"other","status":"Pending"})"),
                            canonical(R"({"hash":"h","status":"Confirmed"})")));
    // The second match can't take the update: the first must not keep it either.
    ASSERT_TRUE(c.insert_one(doc(R"({"hash":"x","status":{"s":1}})")).ok());
    ASSERT_TRUE(c.insert_one(doc(R"({"hash":"x","status":"scalar"})")).ok());
    // status.s can be set inside the first x document but not inside the scalar of the second. The
    // whole call therefore fails and both documents keep their values.
    EXPECT_FALSE(c.update_many(doc(R"({"hash":"x"})"), doc(R"({"$set":{"status.s":2}})")).ok());
    EXPECT_THAT(without_ids(find_all(c, doc(R"({"hash":"x"})"))),
                ElementsAre(canonical(R"({"hash":"x","status":{"s":1}})"),
                            canonical(R"({"hash":"x","status":"scalar"})")));
  }
}

// ---- replace_one ----

TEST(ReplaceOne, ReplacesTheFirstMatchKeepingItsIdAndPlace) {
  Database db = open_memory_database();
  Collection persons = db.collection("persons");
  ASSERT_TRUE(persons.insert_one(doc(R"({"wallet":"w","balance":"1.0"})")).ok());
  ASSERT_TRUE(persons.insert_one(doc(R"({"wallet":"v","balance":"2.0"})")).ok());
  ASSERT_TRUE(persons.insert_one(doc(R"({"wallet":"w","balance":"3.0"})")).ok());
  auto before = find_all(persons, doc("{}"));
  // Two documents have wallet w; the replacement goes to the first, balance 1.0, and not to the
  // third.
  auto result = persons.replace_one(doc(R"({"wallet":"w"})"),
                                    doc(R"({"wallet":"w","balance":"9.5","trxs_hashes":["h"]})"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->matched, 1u);
  EXPECT_EQ(result->modified, 1u);
  auto after = find_all(persons, doc("{}"));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(without_id(after[0]),
            canonical(R"({"wallet":"w","balance":"9.5","trxs_hashes":["h"]})"));
  // The untouched documents stay equal, _id included.
  EXPECT_TRUE(after[1] == before[1]);
  EXPECT_TRUE(after[2] == before[2]);
  bson_iter_t old_id, new_id;
  ASSERT_TRUE(bson_iter_init_find(&old_id, before[0].bson(), "_id"));
  ASSERT_TRUE(bson_iter_init_find(&new_id, after[0].bson(), "_id"));
  // The replaced document keeps its ObjectId, and its _id stays first.
  EXPECT_EQ(0, bson_oid_compare(bson_iter_oid(&old_id), bson_iter_oid(&new_id)));
  EXPECT_EQ(first_key(after[0]), "_id");
}

TEST(ReplaceOne, NoMatchInsertsNothingAndBadReplacementsFail) {
  Database db = open_memory_database();
  Collection persons = db.collection("persons");
  ASSERT_TRUE(persons.insert_one(doc(R"({"_id":"a","wallet":"w"})")).ok());
  auto none = persons.replace_one(doc(R"({"wallet":"nobody"})"), doc(R"({"wallet":"nobody"})"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->matched, 0u);
  // An update document is not a valid replacement.
  EXPECT_FALSE(persons.replace_one(doc(R"({"wallet":"w"})"), doc(R"({"$set":{"a":1}})")).ok());
  // A replacement naming another _id is refused; one naming the same _id, below, is allowed.
  EXPECT_FALSE(persons.replace_one(doc(R"({"wallet":"w"})"), doc(R"({"_id":"b"})")).ok());
  EXPECT_TRUE(
      persons.replace_one(doc(R"({"wallet":"w"})"), doc(R"({"_id":"a","wallet":"w2"})")).ok());
  EXPECT_THAT(testing::without_ids(find_all(persons, doc("{}"))),
              ElementsAre(canonical(R"({"wallet":"w2"})")));
}

// A rewrite that moves an indexed value must move its index entry, and one that keeps it must
// keep it, or lookups by the index would find the wrong documents.
TEST(ReplaceOne, LookupsFollowIndexedValuesThatARewriteChangesOrKeeps) {
  Database db = open_memory_database();
  Collection persons = db.collection("persons");
  Collection blocks = db.collection("Blocks");
  ASSERT_TRUE(persons.insert_one(doc(R"({"_id":"a","wallet":"w","balance":"1"})")).ok());
  ASSERT_TRUE(persons.insert_one(doc(R"({"_id":"b","wallet":"v","balance":"1"})")).ok());
  // Keeps wallet w, changes v to u, then turns w into the array x, y. Lookups must find documents
  // by the new values and no longer by the old ones.
  ASSERT_TRUE(
      persons.replace_one(doc(R"({"wallet":"w"})"), doc(R"({"wallet":"w","balance":"2"})")).ok());
  ASSERT_TRUE(persons.replace_one(doc(R"({"wallet":"v"})"), doc(R"({"wallet":"u"})")).ok());
  ASSERT_TRUE(
      persons.update_one(doc(R"({"wallet":"w"})"), doc(R"({"$set":{"wallet":["x","y"]}})")).ok());
  EXPECT_TRUE(find_all(persons, doc(R"({"wallet":"w"})")).empty());
  EXPECT_TRUE(find_all(persons, doc(R"({"wallet":"v"})")).empty());
  EXPECT_EQ(find_all(persons, doc(R"({"wallet":"u"})")).size(), 1u);
  EXPECT_EQ(find_all(persons, doc(R"({"wallet":"y"})")).size(), 1u);
  // The lookup by _id still finds the document rewritten twice.
  EXPECT_EQ(find_all(persons, doc(R"({"_id":"a"})")).size(), 1u);

  ASSERT_TRUE(blocks.insert_one(doc(R"({"header":{"number":1,"hash":"h1"}})")).ok());
  ASSERT_TRUE(blocks.insert_one(doc(R"({"header":{"number":2,"hash":"h2"}})")).ok());
  // Block h1 goes from number 1 to 3, so the descending sort must now put it ahead of h2's 2.
  ASSERT_TRUE(
      blocks.update_one(doc(R"({"header.hash":"h1"})"), doc(R"({"$set":{"header.number":3}})"))
          .ok());
  auto newest = blocks.find_one(doc("{}"), {doc(R"({"header.number":-1})"), 0, 1});
  ASSERT_TRUE(newest.ok() && newest.value());
  EXPECT_EQ(without_id(**newest), canonical(R"({"header":{"number":3,"hash":"h1"}})"));
  EXPECT_EQ(find_all(blocks, doc(R"({"header.number":3})")).size(), 1u);
}

// ---- delete, count ----

TEST(Delete, DeleteOneTakesTheFirstMatchDeleteManyAll) {
  Database db = open_memory_database();
  for (const char* name : {"relay", "validators"}) {
    Collection c = db.collection(name);
    for (const char* json : {R"({"peerid":"a","n":1})", R"({"peerid":"b","n":2})",
                             R"({"peerid":"a","n":3})", R"({"peerid":"a","n":4})"}) {
      ASSERT_TRUE(c.insert_one(doc(json)).ok());
    }
    // Three documents have peerid a, and only the first, n 1, is deleted.
    auto one = c.delete_one(doc(R"({"peerid":"a"})"));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, 1u);
    EXPECT_THAT(
        without_ids(find_all(c, doc("{}"))),
        ElementsAre(canonical(R"({"peerid":"b","n":2})"), canonical(R"({"peerid":"a","n":3})"),
                    canonical(R"({"peerid":"a","n":4})")));
    // No match gives a result of 0, not an error.
    auto nothing = c.delete_one(doc(R"({"peerid":"zz"})"));
    ASSERT_TRUE(nothing.ok());
    EXPECT_EQ(*nothing, 0u);
    // n 3 and n 4 are left with peerid a.
    auto counted = c.count(doc(R"({"peerid":"a"})"));
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(*counted, 2u);
    auto all = c.delete_many(doc("{}"));
    ASSERT_TRUE(all.ok());
    // All three remaining documents go, whatever their peerid.
    EXPECT_EQ(*all, 3u);
    auto left = c.count(doc("{}"));
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, 0u);
  }
}

// transactions is never written here: reads see nothing, writes report zero and a drop of it still
// succeeds.
TEST(MissingCollection, ReadsFindNothingAndWritesChangeNothing) {
  Database db = open_memory_database();
  Collection c = db.collection("transactions");
  EXPECT_TRUE(find_all(c, doc("{}")).empty());
  auto one = c.find_one(doc("{}"));
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one.value());
  auto count = c.count(doc("{}"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
  auto deleted = c.delete_many(doc("{}"));
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 0u);
  auto updated = c.update_many(doc("{}"), doc(R"({"$set":{"a":1}})"));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->matched, 0u);
  EXPECT_TRUE(c.drop().ok());
}

// ---- $group / $min ----

std::vector<Document> min_waiting(const Collection& validators) {
  std::vector<Document> pipeline;
  // The one pipeline shape the store accepts: a single $group with _id null and a $min of a
  // $-prefixed field.
  pipeline.push_back(doc(R"({"$group":{"_id":null,"minWaiting":{"$min":"$waiting"}}})"));
  auto cursor = validators.aggregate(pipeline);
  // A refused pipeline is reported and gives an empty result, so the caller's comparison still
  // runs.
  if (!cursor.ok()) {
    ADD_FAILURE() << cursor.error();
    return {};
  }
  return testing::read_all(std::move(cursor.value()));
}

struct MinCase {
  const char* name;
  // Documents as JSON, inserted in this order; the order decides which of two equal values wins.
  std::vector<std::string> documents;
  // The expected output documents, empty when no document is produced.
  std::vector<std::string> expected;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MinCase& c, std::ostream* os) { *os << c.name; }

class MinConformance : public ::testing::TestWithParam<MinCase> {};

TEST_P(MinConformance, GivesTheSmallestWithItsStoredType) {
  const MinCase& c = GetParam();
  Database db = open_memory_database();
  Collection validators = db.collection("validators");
  for (const std::string& json : c.documents) ASSERT_TRUE(validators.insert_one(doc(json)).ok());
  std::vector<std::string> results;
  // Results are compared as canonical JSON, so the type of each number shows.
  for (const Document& result : min_waiting(validators)) results.push_back(result.to_json());
  EXPECT_EQ(results, canonical_all(c.expected));
}

// Worked cases: int 5, long 3 and double 4.5 give long 3, keeping its type. Null and missing
// fields are skipped, and with nothing else the result is null. A number beats any string. Int 3
// inserted before long 3 gives int 3. An empty collection gives no document at all, not one
// holding null.
INSTANTIATE_TEST_SUITE_P(
    Aggregation, MinConformance,
    ::testing::Values(
        MinCase{"empty_collection_gives_no_document", {}, {}},
        MinCase{"mixed_numeric_kinds_compare_by_value",
                {R"({"waiting":{"$numberInt":"5"}})", R"({"waiting":{"$numberLong":"3"}})",
                 R"({"waiting":{"$numberDouble":"4.5"}})"},
                {R"({"_id":null,"minWaiting":{"$numberLong":"3"}})"}},
        MinCase{"null_and_missing_are_ignored",
                {R"({"waiting":null})", R"({"peerid":"x"})", R"({"waiting":{"$numberLong":"8"}})"},
                {R"({"_id":null,"minWaiting":{"$numberLong":"8"}})"}},
        MinCase{"only_null_and_missing_give_null",
                {R"({"waiting":null})", R"({"peerid":"x"})"},
                {R"({"_id":null,"minWaiting":null})"}},
        MinCase{"numbers_sort_below_strings",
                {R"({"waiting":"1"})", R"({"waiting":{"$numberDouble":"99.5"}})"},
                {R"({"_id":null,"minWaiting":{"$numberDouble":"99.5"}})"}},
        MinCase{"the_first_of_equal_values_is_kept",
                {R"({"waiting":{"$numberInt":"3"}})", R"({"waiting":{"$numberLong":"3"}})"},
                {R"({"_id":null,"minWaiting":{"$numberInt":"3"}})"}}),
    [](const ::testing::TestParamInfo<MinCase>& info) { return info.param.name; });

TEST(Aggregation, OtherPipelinesAreRefused) {
  Database db = open_memory_database();
  Collection validators = db.collection("validators");
  // Refused shapes: a $match stage, grouping by a field, $max, $min of a literal without $, and a
  // $group without _id. The empty pipeline below fails too.
  for (const char* stage :
       {R"({"$match":{}})", R"({"$group":{"_id":"$peerid","m":{"$min":"$waiting"}}})",
        R"({"$group":{"_id":null,"m":{"$max":"$waiting"}}})",
        R"({"$group":{"_id":null,"m":{"$min":"waiting"}}})",
        R"({"$group":{"m":{"$min":"$waiting"}}})"}) {
    std::vector<Document> pipeline;
    pipeline.push_back(doc(stage));
    EXPECT_FALSE(validators.aggregate(pipeline).ok()) << stage;
  }
  EXPECT_FALSE(validators.aggregate({}).ok());
}

// ---- names, drops, cursors ----

TEST(CollectionNames, InvalidNamesFailEveryOperation) {
  Database db = open_memory_database();
  // Rejected names: empty, holding $, starting with system., and one with an embedded NUL, built
  // with an explicit length of 3 so the NUL survives.
  for (const std::string& name :
       {std::string(""), std::string("a$b"), std::string("system.users"), std::string("a\0b", 3)}) {
    Collection c = db.collection(name);
    EXPECT_FALSE(c.insert_one(doc("{}")).ok());
    EXPECT_FALSE(c.find(doc("{}")).ok());
    EXPECT_FALSE(c.find_one(doc("{}")).ok());
    EXPECT_FALSE(c.count(doc("{}")).ok());
    EXPECT_FALSE(c.update_many(doc("{}"), doc(R"({"$set":{"a":1}})")).ok());
    EXPECT_FALSE(c.delete_many(doc("{}")).ok());
    EXPECT_FALSE(c.drop().ok());
    EXPECT_FALSE(c.restore("/dev/null").ok());
  }
  // Accepted: system alone or not at the start, capitals, a space and non-ASCII letters.
  for (const char* name : {"system", "x.system.y", "Blocks", "a b", "ünï"}) {
    EXPECT_TRUE(db.collection(name).insert_one(doc("{}")).ok()) << name;
  }
}

TEST(Drop, DropsOneCollectionOrTheWholeDatabase) {
  Database db = open_memory_database();
  ASSERT_TRUE(db.collection("Blocks").insert_one(doc(R"({"header":{"number":1}})")).ok());
  ASSERT_TRUE(db.collection("relays").insert_one(doc(R"({"addr":"a"})")).ok());
  // Dropping Blocks leaves relays alone.
  ASSERT_TRUE(db.collection("Blocks").drop().ok());
  EXPECT_TRUE(find_all(db.collection("Blocks"), doc("{}")).empty());
  EXPECT_EQ(find_all(db.collection("relays"), doc("{}")).size(), 1u);
  // A dropped collection can be written again and found through a dotted path.
  ASSERT_TRUE(db.collection("Blocks").insert_one(doc(R"({"header":{"number":2}})")).ok());
  EXPECT_EQ(find_all(db.collection("Blocks"), doc(R"({"header.number":2})")).size(), 1u);
  ASSERT_TRUE(db.drop().ok());
  EXPECT_TRUE(find_all(db.collection("Blocks"), doc("{}")).empty());
  EXPECT_TRUE(find_all(db.collection("relays"), doc("{}")).empty());
  // The second drop finds nothing and still succeeds.
  ASSERT_TRUE(db.drop().ok()) << "dropping an empty database is no error";
}

TEST(Cursor, YieldsWhatItsFindSawWhateverIsWrittenMeanwhile) {
  Database db = open_memory_database();
  Collection relays = db.collection("relays");
  ASSERT_TRUE(relays.insert_one(doc(R"({"addr":"1"})")).ok());
  ASSERT_TRUE(relays.insert_one(doc(R"({"addr":"2"})")).ok());
  auto cursor = relays.find(doc("{}"));
  ASSERT_TRUE(cursor.ok());
  // After the cursor is made, its documents are deleted and a new one is added; it still yields
  // the two that existed when find ran.
  ASSERT_TRUE(relays.delete_many(doc("{}")).ok());
  ASSERT_TRUE(relays.insert_one(doc(R"({"addr":"3"})")).ok());
  EXPECT_THAT(without_ids(testing::read_all(std::move(cursor.value()))),
              ElementsAre(canonical(R"({"addr":"1"})"), canonical(R"({"addr":"2"})")));
}

TEST(Document, OwnsItsBytesAndChecksThemWhenMadeFromBytes) {
  Document a = doc(R"({"x":1})");
  Document b = a;
  // b is a separate copy, so appending to it leaves a unchanged.
  bson_append_int32(b.mutable_bson(), "y", 1, 2);
  EXPECT_EQ(a.to_json(), canonical(R"({"x":1})"));
  Document c = std::move(b);
  // The moved-from document is left empty.
  EXPECT_TRUE(b.empty());
  // Reading a document's own bytes back gives an equal document.
  auto copy = Document::from_bytes({c.data(), c.size()});
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE(*copy == c);
  std::vector<std::uint8_t> truncated(c.data(), c.data() + c.size() - 1);
  // Bytes one short of a whole document are refused, and so is malformed JSON.
  EXPECT_FALSE(Document::from_bytes(truncated).ok());
  EXPECT_FALSE(Document::from_json("{not json").ok());
}

}  // namespace
}  // namespace qv::store
