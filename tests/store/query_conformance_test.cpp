// Filters and sorts behave as MongoDB's for the kinds the node stores. Every case runs on three
// collections: two whose paths are indexed by the engine (Blocks: header.number and header.hash;
// persons: wallet) and one with no index, so the index plans must give exactly what a scan gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "store/database.h"
#include "store_test_support.h"

namespace qv::store {
namespace {

using testing::canonical_all;
using testing::doc;
using testing::find_all;
using testing::without_ids;

// Every case inserts its documents into each of these names in turn on the same database, so each
// collection is filled separately and the expected list is checked once per name.
const char* const kCollections[] = {"Blocks", "persons", "plain"};

// One filter case. The name becomes the test's suffix through the instantiation's name lambda, so
// it must be unique and hold only letters, digits and underscores.
struct FilterCase {
  const char* name;
  std::vector<std::string> documents;
  const char* filter;
  std::vector<std::string> expected;  // the matching documents, in insertion order
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterConformance : public ::testing::TestWithParam<FilterCase> {};

// Each collection is checked twice: find results, with _id removed, against the canonical expected
// list in order, and count against the expected size. Both must agree, so count cannot drift from
// find.
TEST_P(FilterConformance, MatchesTheDocumentsMongoDbMatches) {
  const FilterCase& c = GetParam();
  Database db = open_memory_database();
  for (const char* name : kCollections) {
    Collection collection = db.collection(name);
    for (const std::string& json : c.documents) ASSERT_TRUE(collection.insert_one(doc(json)).ok());
    EXPECT_EQ(without_ids(find_all(collection, doc(c.filter))), canonical_all(c.expected))
        << "collection " << name;
    auto counted = collection.count(doc(c.filter));
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(*counted, c.expected.size()) << "collection " << name;
  }
}

// Worked cases: the long 5 filter matches the int32, int64 and 5.0 double but not 5.5 or the
// string "5". The long 9007199254740993 has no exact double and would round to 9007199254740992.0,
// so it matches only if compared by converting to double. A top-level key literally named
// "header.hash" is not reached by the dotted path. In the regex cases, "10\\.0" in JSON is the
// pattern 10\.0, which matches "10.0" but not "10x0". The number 7 never matches a regex, while an
// array matches when any element holds the text.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilterConformance,
    ::testing::Values(
        FilterCase{"empty_filter_matches_all_in_insertion_order",
                   {R"({"wallet":"b"})", R"({"wallet":"a"})", R"({"x":1})"},
                   "{}",
                   {R"({"wallet":"b"})", R"({"wallet":"a"})", R"({"x":1})"}},
        FilterCase{
            "numbers_equal_across_int32_int64_double",
            {R"({"header":{"number":{"$numberInt":"5"}},"wallet":{"$numberInt":"5"}})",
             R"({"header":{"number":{"$numberLong":"5"}},"wallet":{"$numberLong":"5"}})",
             R"({"header":{"number":{"$numberDouble":"5.0"}},"wallet":{"$numberDouble":"5.0"}})",
             R"({"header":{"number":{"$numberDouble":"5.5"}},"wallet":{"$numberDouble":"5.5"}})",
             R"({"header":{"number":"5"},"wallet":"5"})"},
            R"({"header.number":{"$numberLong":"5"},"wallet":{"$numberInt":"5"}})",
            {R"({"header":{"number":{"$numberInt":"5"}},"wallet":{"$numberInt":"5"}})",
             R"({"header":{"number":{"$numberLong":"5"}},"wallet":{"$numberLong":"5"}})",
             R"({"header":{"number":{"$numberDouble":"5.0"}},"wallet":{"$numberDouble":"5.0"}})"}},
        FilterCase{"large_int64_is_compared_exactly_with_doubles",
                   {R"({"wallet":{"$numberLong":"9007199254740993"}})",
                    R"({"wallet":{"$numberLong":"9007199254740992"}})",
                    R"({"wallet":{"$numberDouble":"9007199254740992.0"}})"},
                   R"({"wallet":{"$numberDouble":"9007199254740992.0"}})",
                   {R"({"wallet":{"$numberLong":"9007199254740992"}})",
                    R"({"wallet":{"$numberDouble":"9007199254740992.0"}})"}},
        FilterCase{"strings_match_exactly_and_case_sensitively",
                   {R"({"wallet":"5Abc"})", R"({"wallet":"5abc"})", R"({"wallet":"5abc "})"},
                   R"({"wallet":"5abc"})",
                   {R"({"wallet":"5abc"})"}},
        FilterCase{"dotted_path_reaches_embedded_documents",
                   {R"({"header":{"hash":"h1","number":{"$numberLong":"1"}}})",
                    R"({"header":{"hash":"h2","number":{"$numberLong":"2"}}})",
                    R"({"header":"h2"})", R"({"header.hash":"h2"})"},
                   R"({"header.hash":"h2"})",
                   {R"({"header":{"hash":"h2","number":{"$numberLong":"2"}}})"}},
        FilterCase{
            "dotted_path_goes_through_arrays_of_documents",
            {R"({"header":[{"hash":"h1"},{"hash":"h2"}]})", R"({"header":[{"hash":"h3"}]})",
             R"({"header":{"hash":["h0","h2"]}})"},
            R"({"header.hash":"h2"})",
            {R"({"header":[{"hash":"h1"},{"hash":"h2"}]})", R"({"header":{"hash":["h0","h2"]}})"}},
        FilterCase{"array_field_matches_an_element_or_the_whole_array",
                   {R"({"wallet":["a","b"]})", R"({"wallet":"b"})", R"({"wallet":["c"]})"},
                   R"({"wallet":"b"})",
                   {R"({"wallet":["a","b"]})", R"({"wallet":"b"})"}},
        FilterCase{"whole_array_equality",
                   {R"({"wallet":["a","b"]})", R"({"wallet":["b","a"]})", R"({"wallet":"a"})"},
                   R"({"wallet":["a","b"]})",
                   {R"({"wallet":["a","b"]})"}},
        FilterCase{
            "null_matches_null_and_missing",
            {R"({"wallet":null})", R"({"other":1})", R"({"wallet":"x"})", R"({"wallet":[1]})"},
            R"({"wallet":null})",
            {R"({"wallet":null})", R"({"other":1})"}},
        FilterCase{"eq_operator_is_plain_equality",
                   {R"({"wallet":"a"})", R"({"wallet":"b"})"},
                   R"({"wallet":{"$eq":"b"}})",
                   {R"({"wallet":"b"})"}},
        FilterCase{
            "embedded_document_equality_is_exact_and_ordered",
            {R"({"header":{"number":1,"hash":"h"}})", R"({"header":{"hash":"h","number":1}})",
             R"({"header":{"number":1,"hash":"h","x":0}})"},
            R"({"header":{"number":1,"hash":"h"}})",
            {R"({"header":{"number":1,"hash":"h"}})"}},
        FilterCase{"other_types_never_equal_numbers_or_strings",
                   {R"({"wallet":true})", R"({"wallet":1})", R"({"wallet":"true"})"},
                   R"({"wallet":true})",
                   {R"({"wallet":true})"}},
        FilterCase{
            "all_terms_must_hold",
            {R"({"wallet":"a","header":{"number":1}})", R"({"wallet":"a","header":{"number":2}})",
             R"({"wallet":"b","header":{"number":2}})"},
            R"({"wallet":"a","header.number":{"$numberLong":"2"}})",
            {R"({"wallet":"a","header":{"number":2}})"}},
        FilterCase{"regex_is_a_literal_substring_match",
                   {R"({"addr":"/ip4/10.0.0.5/tcp/4001/p2p/12D3KooWAbc"})",
                    R"({"addr":"/ip4/10.0.0.6/tcp/4001/p2p/12D3KooWXyz"})", R"({"addr":7})",
                    R"({"addr":["x","12D3KooWAbc"]})"},
                   R"({"addr":{"$regex":"12D3KooWAbc"}})",
                   {R"({"addr":"/ip4/10.0.0.5/tcp/4001/p2p/12D3KooWAbc"})",
                    R"({"addr":["x","12D3KooWAbc"]})"}},
        FilterCase{"escaped_metacharacters_match_themselves_only",
                   {R"({"addr":"10x0"})", R"({"addr":"10.0"})", R"j({"addr":"a+b(c)"})j"},
                   R"({"addr":{"$regex":"10\\.0"}})",
                   {R"({"addr":"10.0"})"}},
        FilterCase{"regex_with_empty_options",
                   {R"j({"addr":"a+b(c)"})j", R"j({"addr":"ab(c)"})j"},
                   R"j({"addr":{"$regex":"a\\+b\\(c\\)","$options":""}})j",
                   {R"j({"addr":"a+b(c)"})j"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Each filter must fail in find, count and delete_many alike, rather than silently matching too
// much or too little. The final count of 1 confirms that no refused delete_many removed the stored
// document.
TEST(FilterRefusal, UnsupportedFiltersFailInsteadOfMatchingWrongly) {
  Database db = open_memory_database();
  Collection relays = db.collection("relays");
  ASSERT_TRUE(relays.insert_one(doc(R"({"addr":"abc"})")).ok());
  // Refused shapes are real regex syntax, a case-insensitive option, range operators, top-level
  // $or, and a path with an empty component between two dots.
  for (const char* filter : {
           R"({"addr":{"$regex":"a.*"}})",  // real regular expression syntax
           R"({"addr":{"$regex":"\\d"}})",  // a class, not a literal
           R"({"addr":{"$regex":"a","$options":"i"}})",
           R"({"addr":{"$gt":"a"}})",
           R"({"$or":[{"addr":"abc"}]})",
           R"({"a..b":1})",
       }) {
    EXPECT_FALSE(relays.find(doc(filter)).ok()) << filter;
    EXPECT_FALSE(relays.count(doc(filter)).ok()) << filter;
    EXPECT_FALSE(relays.delete_many(doc(filter)).ok()) << filter;
  }
  auto left = relays.count(doc("{}"));
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 1u);
}

TEST(EscapeRegex, AnyTextBecomesALiteralPattern) {
  Database db = open_memory_database();
  Collection relays = db.collection("relays");
  const std::string tricky = "/ip4/1.2.3.4/tcp/1/p2p/a+b*(c)?[d]{e}|^$\\";
  ASSERT_TRUE(relays.insert_one(doc(R"({"addr":"x1.2.3.4y"})")).ok());
  Document stored;
  bson_append_utf8(stored.mutable_bson(), "addr", 4, ("pre" + tricky + "post").c_str(), -1);
  ASSERT_TRUE(relays.insert_one(stored).ok());
  for (const std::string& text : {tricky, std::string("1.2.3.4"), std::string("12D3KooW")}) {
    Document filter;
    bson_t regex;
    // The sub-document must be closed with bson_append_document_end before the filter is read, or
    // the outer document is left incomplete.
    bson_append_document_begin(filter.mutable_bson(), "addr", 4, &regex);
    std::string pattern = escape_regex(text);
    bson_append_utf8(&regex, "$regex", 6, pattern.c_str(), static_cast<int>(pattern.size()));
    bson_append_document_end(filter.mutable_bson(), &regex);
    auto count = relays.count(filter);
    ASSERT_TRUE(count.ok()) << count.error();
    EXPECT_EQ(*count, text == tricky ? 1u : (text == "1.2.3.4" ? 2u : 0u)) << text;
  }
}

// ---- sorts ----

struct SortCase {
  // Worked sort input fields: skip and limit are passed straight to FindOptions. A limit of 0
  // returns every document, as the cases with limit 0 show.
  const char* name;
  std::vector<std::string> documents;
  const char* sort;
  std::int64_t skip;
  std::int64_t limit;
  std::vector<std::string> expected;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class SortConformance : public ::testing::TestWithParam<SortCase> {};

// find_one is given the same options and must return the first document of the full find. Cases
// that expect nothing skip it, because find_one then has no first document to compare.
TEST_P(SortConformance, OrdersAsMongoDbDoes) {
  const SortCase& c = GetParam();
  Database db = open_memory_database();
  for (const char* name : kCollections) {
    Collection collection = db.collection(name);
    for (const std::string& json : c.documents) ASSERT_TRUE(collection.insert_one(doc(json)).ok());
    // Holds the sort document, skip and limit, in that order, matching the brace-initialised
    // options used elsewhere.
    FindOptions options{doc(c.sort), c.skip, c.limit};
    EXPECT_EQ(without_ids(find_all(collection, doc("{}"), options)), canonical_all(c.expected))
        << "collection " << name;
    if (!c.expected.empty()) {
      auto one = collection.find_one(doc("{}"), options);
      ASSERT_TRUE(one.ok() && one.value());
      EXPECT_EQ(testing::without_id(**one), testing::canonical(c.expected.front()));
    }
  }
}

// Mixed kinds under header.number: int32, int64, double, missing (d), null (f) and a string (g). a
// and h are equal numbers of different widths, and d and f compare equal, so the cases can show
// how ties are ordered.
const std::vector<std::string> kMixedNumbers = {
    R"({"n":"a","header":{"number":{"$numberInt":"2"}}})",
    R"({"n":"b","header":{"number":{"$numberLong":"10"}}})",
    R"({"n":"c","header":{"number":{"$numberDouble":"3.5"}}})",
    R"({"n":"d"})",
    R"({"n":"e","header":{"number":{"$numberLong":"1"}}})",
    R"({"n":"f","header":{"number":null}})",
    R"({"n":"g","header":{"number":"9"}})",
    R"({"n":"h","header":{"number":{"$numberLong":"2"}}})",
};

// Descending order is g (the string sorts above all numbers), b 10, c 3.5, a, h, e 1, then d and
// f. Ascending order is d, f, e, a, h, c, b, g. In both directions the ties keep insertion order:
// a before h and d before f. With skip 2 and limit 3, the descending order gives c, a, h. A limit
// of -2 gives the first two, g and b. A textual sort of 1, 10, 2 would put "2" first, so getting
// 10 proves numeric order. An array sorts by its largest element descending and its smallest
// ascending. Mixed kinds ascend minKey, number, string, object, ObjectId, bool, maxKey. With two
// keys, x descending decides first, then wallet ascending breaks the tie between a and b.
INSTANTIATE_TEST_SUITE_P(
    Sorts, SortConformance,
    ::testing::Values(
        SortCase{"descending_by_value_across_numeric_kinds_strings_above_missing_lowest",
                 kMixedNumbers,
                 R"({"header.number":-1})",
                 0,
                 0,
                 {kMixedNumbers[6], kMixedNumbers[1], kMixedNumbers[2], kMixedNumbers[0],
                  kMixedNumbers[7], kMixedNumbers[4], kMixedNumbers[3], kMixedNumbers[5]}},
        SortCase{"ascending_keeps_insertion_order_between_equals",
                 kMixedNumbers,
                 R"({"header.number":1})",
                 0,
                 0,
                 {kMixedNumbers[3], kMixedNumbers[5], kMixedNumbers[4], kMixedNumbers[0],
                  kMixedNumbers[7], kMixedNumbers[2], kMixedNumbers[1], kMixedNumbers[6]}},
        SortCase{"numeric_not_textual",
                 {R"({"header":{"number":{"$numberLong":"1"}}})",
                  R"({"header":{"number":{"$numberLong":"10"}}})",
                  R"({"header":{"number":{"$numberLong":"2"}}})"},
                 R"({"header.number":{"$numberInt":"-1"}})",
                 0,
                 1,
                 {R"({"header":{"number":{"$numberLong":"10"}}})"}},
        SortCase{"skip_and_limit_page_through_the_sorted_order",
                 kMixedNumbers,
                 R"({"header.number":-1})",
                 2,
                 3,
                 {kMixedNumbers[2], kMixedNumbers[0], kMixedNumbers[7]}},
        SortCase{"negative_limit_means_its_absolute_value",
                 kMixedNumbers,
                 R"({"header.number":-1})",
                 0,
                 -2,
                 {kMixedNumbers[6], kMixedNumbers[1]}},
        SortCase{"skip_past_the_end_gives_nothing",
                 kMixedNumbers,
                 R"({"header.number":-1})",
                 100,
                 4,
                 {}},
        SortCase{"an_array_sorts_by_its_largest_element_descending",
                 {R"({"header":{"number":5}})", R"({"header":{"number":[1,20]}})",
                  R"({"header":{"number":7}})"},
                 R"({"header.number":-1})",
                 0,
                 0,
                 {R"({"header":{"number":[1,20]}})", R"({"header":{"number":7}})",
                  R"({"header":{"number":5}})"}},
        SortCase{"an_array_sorts_by_its_smallest_element_ascending",
                 {R"({"header":{"number":5}})", R"({"header":{"number":[1,20]}})",
                  R"({"header":{"number":7}})"},
                 R"({"header.number":1})",
                 0,
                 0,
                 {R"({"header":{"number":[1,20]}})", R"({"header":{"number":5}})",
                  R"({"header":{"number":7}})"}},
        SortCase{"by_type_order_for_other_kinds",
                 {R"({"wallet":true})", R"({"wallet":{"$oid":"0123456789abcdef01234567"}})",
                  R"({"wallet":{"a":1}})", R"({"wallet":"s"})", R"({"wallet":1})",
                  R"({"wallet":{"$minKey":1}})", R"({"wallet":{"$maxKey":1}})"},
                 R"({"wallet":1})",
                 0,
                 0,
                 {R"({"wallet":{"$minKey":1}})", R"({"wallet":1})", R"({"wallet":"s"})",
                  R"({"wallet":{"a":1}})", R"({"wallet":{"$oid":"0123456789abcdef01234567"}})",
                  R"({"wallet":true})", R"({"wallet":{"$maxKey":1}})"}},
        SortCase{
            "two_keys",
            {R"({"wallet":"b","x":1})", R"({"wallet":"a","x":1})", R"({"wallet":"c","x":2})"},
            R"({"x":-1,"wallet":1})",
            0,
            0,
            {R"({"wallet":"c","x":2})", R"({"wallet":"a","x":1})", R"({"wallet":"b","x":1})"}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

// A negative skip, a direction other than 1 or -1 (here 2 or "desc"), and a skip of INT64_MIN are
// each refused. INT64_MAX is accepted, so only the sign of the skip is checked, not how large it
// is.
TEST(FindOptionsRefusal, BadSkipOrSortDirectionFails) {
  Database db = open_memory_database();
  Collection blocks = db.collection("Blocks");
  ASSERT_TRUE(blocks.insert_one(doc(R"({"header":{"number":1}})")).ok());
  EXPECT_FALSE(blocks.find(doc("{}"), {doc("{}"), -1, 0}).ok());
  EXPECT_FALSE(blocks.find(doc("{}"), {doc(R"({"header.number":2})"), 0, 0}).ok());
  EXPECT_FALSE(blocks.find(doc("{}"), {doc(R"({"header.number":"desc"})"), 0, 0}).ok());
  EXPECT_FALSE(blocks.find_one(doc("{}"), {doc("{}"), INT64_MIN, 0}).ok());
  // The largest skip a caller can send is taken, and simply finds nothing.
  auto far = blocks.find(doc("{}"), {doc(R"({"header.number":-1})"), INT64_MAX, 4});
  ASSERT_TRUE(far.ok());
  EXPECT_TRUE(testing::read_all(std::move(far.value())).empty());
}

}  // namespace
}  // namespace qv::store
