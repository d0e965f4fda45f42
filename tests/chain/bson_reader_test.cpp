// Reading stored documents back into records, on the document path and the raw path: lenient
// forms, the exact failure texts, repeated keys, malformed and hostile bytes.
#include "chain/bson_reader.h"

#include <gtest/gtest.h>

#include "bson_test_support.h"
#include "chain/bson_writer.h"
#include "test_bytes.h"

namespace qv::chain {
namespace {

using testing::bytes_of;
using testing::Edit;
using testing::edited;
using testing::keep_and_append;
using testing::remove_value;
using testing::replace_with;
using testing::sample_block;

// Both paths must give the same outcome, except where a test says otherwise.
struct Outcome {
  // True when the read gave a record; `text` is then left empty, so comparing two Outcomes
  // compares only failure texts.
  bool ok;
  std::string text;  // the error text when !ok
};

// Reduces any Result to a flag and its error text, so the document path and the raw path can be
// checked against the same expectation whatever record type they return.
template <typename T>
Outcome outcome(const Result<T>& result) {
  return result.ok() ? Outcome{true, ""} : Outcome{false, result.error()};
}

// The document path hands the parsed bson_t straight to read_block_bson.
Outcome document_path(const bson_t& document) { return outcome(read_block_bson(document)); }
// The raw path turns the same document into its byte form with bytes_of and reads those bytes with
// read_block_bson_raw, so both paths see identical input.
Outcome raw_path(const bson_t& document) {
  return outcome(read_block_bson_raw(bytes_of(document)));
}

// Each path is checked against the expected text on its own, not against the other path, so a
// failure report shows which path went wrong and what it said.
void expect_both_fail(const bson_t& document, const std::string& text) {
  const Outcome via_document = document_path(document);
  const Outcome via_raw = raw_path(document);
  EXPECT_FALSE(via_document.ok);
  EXPECT_EQ(via_document.text, text);
  EXPECT_FALSE(via_raw.ok);
  EXPECT_EQ(via_raw.text, text);
}

// Builds the writer's document for sample_block(count) and puts an `_id` ObjectId in front of it;
// count defaults to 2 transactions' worth of sample data.
BsonDocument stored_block(std::size_t count = 2) {
  BsonDocument stored = block_to_document(sample_block(count)).value();
  // As the database stores it: an `_id` ObjectId in front.
  BsonDocument with_id;
  // A fixed ObjectId keeps the stored bytes the same on every run.
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65f1c0ffee0123456789abcd");
  // Key length 3 is the length of "_id"; appending it before the concat is what makes `_id` the
  // first key.
  bson_append_oid(with_id.get(), "_id", 3, &oid);
  // Copies every element of the writer's document after `_id`, keeping their order.
  bson_concat(with_id.get(), stored.get());
  return with_id;
}

// One reading must ignore `_id`, unknown scalar keys, unknown keys holding nested documents and
// arrays, and a Sign field name placed in a Header, and still give the original block.
TEST(ReadBlockBson, RoundTripsOnBothPathsWithIdAndUnknownKeys) {
  const Block expected = sample_block(3);
  BsonDocument base = block_to_document(expected).value();
  // The nested document holding an array makes the reader skip a whole container under an unknown
  // key, not just a scalar.
  const BsonDocument document =
      edited(*base, {
                        {"header", keep_and_append([](bson_t& parent) {
                           BSON_APPEND_UTF8(&parent, "extra", "x");
                           bson_t nested, deeper;
                           bson_append_document_begin(&parent, "nested", -1, &nested);
                           bson_append_array_begin(&nested, "list", -1, &deeper);
                           BSON_APPEND_INT32(&deeper, "0", 1);
                           bson_append_array_end(&nested, &deeper);
                           bson_append_document_end(&parent, &nested);
                         })},
                        {"header.hash", keep_and_append([](bson_t& parent) {
                           BSON_APPEND_NULL(&parent,
                                            "signatgure");  // a Sign key means nothing in a Header
                         })},
                    });
  // stored_block(3) holds the same sample block plus `_id`, so a match shows `_id` is dropped.
  Result<Block> from_stored = read_block_bson(*stored_block(3));
  ASSERT_TRUE(from_stored.ok()) << from_stored.error();
  EXPECT_EQ(*from_stored, expected);
  Result<Block> via_document = read_block_bson(*document);
  ASSERT_TRUE(via_document.ok()) << via_document.error();
  EXPECT_EQ(*via_document, expected);
  Result<Block> via_raw = read_block_bson_raw(bytes_of(*document));
  ASSERT_TRUE(via_raw.ok()) << via_raw.error();
  EXPECT_EQ(*via_raw, expected);
  // And written again, the block's document is the writer's form.
  EXPECT_TRUE(std::ranges::equal(block_to_document(*via_raw)->bytes(), base.bytes()));
}

// Fields are matched by key, not by position: a header with its keys in reverse order reads to the
// same block.
TEST(ReadBlockBson, EntriesInAnyOrderReadTheSame) {
  const Block expected = sample_block(1);
  BsonDocument base = block_to_document(expected).value();
  // Rebuild the header with its keys reversed.
  bson_iter_t iter, header;
  // Collects the header's keys in the writer's order, so they can be walked backwards below.
  bson_iter_init_find(&iter, base.get(), "header");
  std::vector<std::string> keys;
  bson_iter_recurse(&iter, &header);
  while (bson_iter_next(&header)) keys.push_back(bson_iter_key(&header));
  const BsonDocument reversed =
      edited(*base, {{"header", replace_with([&](bson_t& parent, const char* key) {
                        bson_t child;
                        bson_append_document_begin(&parent, key, -1, &child);
                        // A bson_iter_t only moves forward, so each key is looked up with a fresh
                        // iterator from the start of the original header.
                        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
                          bson_iter_t again, inner;
                          bson_iter_init_find(&again, base.get(), "header");
                          bson_iter_recurse(&again, &inner);
                          bson_iter_find(&inner, k->c_str());
                          // bson_append_iter copies the element's type and value unchanged, so
                          // only the order differs from the base.
                          bson_append_iter(&child, k->c_str(), -1, &inner);
                        }
                        bson_append_document_end(&parent, &child);
                      })}});
  EXPECT_EQ(*read_block_bson(*reversed), expected);
  EXPECT_EQ(*read_block_bson_raw(bytes_of(*reversed)), expected);
}

// An int32 number widens to the i64 field, but a double is refused by type even when whole, and
// the message prints the double with its decimal point, as in `5.0`.
TEST(ReadBlockBson, NumberAsInt32ReadsAndAsDoubleFails) {
  BsonDocument base = stored_block();
  const BsonDocument narrow = edited(
      *base, {{"header.number",
               replace_with([](bson_t& p, const char* k) { BSON_APPEND_INT32(&p, k, 42); })}});
  EXPECT_EQ(read_block_bson(*narrow)->header.number, 42);
  EXPECT_EQ(read_block_bson_raw(bytes_of(*narrow))->header.number, 42);

  const BsonDocument whole_double = edited(
      *base, {{"header.number",
               replace_with([](bson_t& p, const char* k) { BSON_APPEND_DOUBLE(&p, k, 5.0); })}});
  expect_both_fail(*whole_double, "invalid type: floating point `5.0`, expected i64");
  const BsonDocument fraction = edited(
      *base, {{"header.number",
               replace_with([](bson_t& p, const char* k) { BSON_APPEND_DOUBLE(&p, k, -2.5); })}});
  expect_both_fail(*fraction, "invalid type: floating point `-2.5`, expected i64");
}

// When several fields are missing, the message names the first in the record's declaration order:
// `previous` before `merkel`, `header` before `body`.
TEST(ReadBlockBson, FirstMissingFieldInDeclarationOrder) {
  BsonDocument base = stored_block();
  expect_both_fail(
      *edited(*base, {{"header.previous", remove_value()}, {"header.merkel", remove_value()}}),
      "missing field `previous`");
  expect_both_fail(*edited(*base, {{"header", remove_value()}, {"body", remove_value()}}),
                   "missing field `header`");
  // A missing field deep inside the signature is named alone, with no path to it in the text.
  expect_both_fail(*edited(*base, {{"header.signature.signatgure", remove_value()}}),
                   "missing field `signatgure`");
}

// Appends the header's eight values (optionally fewer, or one more) as an array.
Edit header_as_array(std::size_t count) {
  // Copies the first `count` values of the original header, in document order, as array elements
  // "0", "1", …; with fewer than `count` values present the copy stops when they run out.
  return [count](bson_t& parent, const char* key, const bson_iter_t& original) {
    // The original iterator is const, and bson_iter_recurse needs one it can use, so a copy is
    // taken.
    bson_iter_t fields = original;
    bson_iter_t inner;
    bson_iter_recurse(&fields, &inner);
    bson_t array;
    bson_append_array_begin(&parent, key, -1, &array);
    std::size_t index = 0;
    while (index < count && bson_iter_next(&inner)) {
      bson_append_iter(&array, std::to_string(index++).c_str(), -1, &inner);
    }
    // For counts above eight a ninth element is added whose value is text of no Header type; the 9
    // case still reading shows elements after the eighth are ignored.
    if (count > 8) BSON_APPEND_UTF8(&array, "8", "ignored");
    bson_append_array_end(&parent, &array);
  };
}

TEST(ReadBlockBson, HeaderInArrayForm) {
  const Block expected = sample_block(1);
  BsonDocument base = block_to_document(expected).value();
  // Eight and nine elements read as the block; seven and zero fail with a length message that
  // states the eight expected.
  for (std::size_t count : {8u, 9u}) {
    const BsonDocument array_form = edited(*base, {{"header", header_as_array(count)}});
    EXPECT_EQ(*read_block_bson(*array_form), expected) << count;
    EXPECT_EQ(*read_block_bson_raw(bytes_of(*array_form)), expected) << count;
  }
  expect_both_fail(*edited(*base, {{"header", header_as_array(7)}}),
                   "invalid length 7, expected struct Header with 8 elements");
  expect_both_fail(*edited(*base, {{"header", header_as_array(0)}}),
                   "invalid length 0, expected struct Header with 8 elements");
}

// Replaces the whole header with values of other BSON kinds; each case pairs a kind with the exact
// failure text.
TEST(ReadBlockBson, RecordOfAnotherKind) {
  BsonDocument base = stored_block();
  struct Case {
    const char* name;
    std::function<void(bson_t&, const char*)> append;
    const char* text;
  };
  // The first five kinds fail as though given a map without `number`, while the rest fail by type,
  // each message describing the value found.
  const Case cases[] = {
      {"object id",
       [](bson_t& p, const char* k) {
         bson_oid_t oid;
         bson_oid_init_from_string(&oid, "65f1c0ffee0123456789abcd");
         bson_append_oid(&p, k, -1, &oid);
       },
       "missing field `number`"},
      {"date time",
       [](bson_t& p, const char* k) { bson_append_date_time(&p, k, -1, 1700000000000); },
       "missing field `number`"},
      {"decimal128",
       [](bson_t& p, const char* k) {
         bson_decimal128_t value;
         bson_decimal128_from_string("1.5", &value);
         bson_append_decimal128(&p, k, -1, &value);
       },
       "missing field `number`"},
      {"binary subtype 4",
       [](bson_t& p, const char* k) {
         const std::uint8_t bytes[16] = {};
         bson_append_binary(&p, k, -1, BSON_SUBTYPE_UUID, bytes, 16);
       },
       "missing field `number`"},
      {"code with scope",
       [](bson_t& p, const char* k) {
         bson_t scope;
         bson_init(&scope);
         BSON_APPEND_INT32(&scope, "x", 1);
         bson_append_code_with_scope(&p, k, -1, "f()", &scope);
         bson_destroy(&scope);
       },
       "missing field `number`"},
      {"string", [](bson_t& p, const char* k) { BSON_APPEND_UTF8(&p, k, "x\"y"); },
       "invalid type: string \"x\\\"y\", expected struct Header"},
      {"null", [](bson_t& p, const char* k) { BSON_APPEND_NULL(&p, k); },
       "invalid type: unit value, expected struct Header"},
      {"boolean", [](bson_t& p, const char* k) { BSON_APPEND_BOOL(&p, k, true); },
       "invalid type: boolean `true`, expected struct Header"},
      {"int64", [](bson_t& p, const char* k) { BSON_APPEND_INT64(&p, k, -9); },
       "invalid type: integer `-9`, expected struct Header"},
      {"binary subtype 0",
       [](bson_t& p, const char* k) {
         const std::uint8_t bytes[2] = {1, 2};
         bson_append_binary(&p, k, -1, BSON_SUBTYPE_BINARY, bytes, 2);
       },
       "invalid type: byte array, expected struct Header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_both_fail(*edited(*base, {{"header", replace_with(c.append)}}), c.text);
  }
  // The Block itself given an ObjectId reports its own first field.
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65f1c0ffee0123456789abcd");
  BsonDocument holder;
  bson_append_oid(holder.get(), "v", 1, &oid);
  bson_iter_t iter;
  bson_iter_init_find(&iter, holder.get(), "v");
  // The value is built by hand for the raw path from the ObjectId's 12 bytes, with no document
  // around it.
  BsonValue value{BsonKind::object_id, bson_iter_value(&iter)->value.v_oid.bytes, 12,
                  BsonPath::raw};
  // Each reader names its own record's missing field: `header` for a Block, `wallet` for a Relay.
  EXPECT_EQ(read_block_bson(value).error(), "missing field `header`");
  EXPECT_EQ(read_relay_bson(value).error(), "missing field `wallet`");
}

// An empty array reads as no transactions; null and a document are refused, the document being
// described as a map.
TEST(ReadBlockBson, TransactionsList) {
  BsonDocument base = stored_block();
  const BsonDocument empty =
      edited(*base, {{"body.transactions", replace_with([](bson_t& p, const char* k) {
                        bson_t array;
                        bson_append_array_begin(&p, k, -1, &array);
                        bson_append_array_end(&p, &array);
                      })}});
  EXPECT_TRUE(read_block_bson(*empty)->body.transactions.empty());
  EXPECT_TRUE(read_block_bson_raw(bytes_of(*empty))->body.transactions.empty());
  expect_both_fail(*edited(*base, {{"body.transactions", replace_with([](bson_t& p, const char* k) {
                                      BSON_APPEND_NULL(&p, k);
                                    })}}),
                   "invalid type: unit value, expected a sequence");
  expect_both_fail(*edited(*base, {{"body.transactions", replace_with([](bson_t& p, const char* k) {
                                      bson_t doc;
                                      bson_append_document_begin(&p, k, -1, &doc);
                                      bson_append_document_end(&p, &doc);
                                    })}}),
                   "invalid type: map, expected a sequence");
}

// The length is passed explicitly, so the string's bytes go in as given, with no NUL terminator
// needed; later tests use this to place texts the reader must reject.
Edit text_value(std::string text) {
  return replace_with([text](bson_t& p, const char* k) {
    bson_append_utf8(&p, k, -1, text.data(), static_cast<int>(text.size()));
  });
}

// Signature text is accepted in upper case and with a lower-case "0x" prefix on either case;
// truncated text and an upper-case "0X" prefix are refused.
TEST(ReadBlockBson, SignatureTextForms) {
  const Block expected = sample_block(0);
  BsonDocument base = block_to_document(expected).value();
  const std::string lower = expected.header.signature.signatgure.to_text();
  std::string upper = lower;
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& form : {upper, "0x" + lower, "0x" + upper}) {
    const BsonDocument document =
        edited(*base, {{"header.signature.signatgure", text_value(form)}});
    EXPECT_EQ(read_block_bson(*document)->header.signature, expected.header.signature) << form;
    EXPECT_EQ(read_block_bson_raw(bytes_of(*document))->header.signature, expected.header.signature)
        << form;
  }
  // Cut to 127 and 126 characters, and the "0X" form, all must fail.
  for (const std::string& form : {lower.substr(0, 127), lower.substr(0, 126), "0X" + lower}) {
    const BsonDocument document =
        edited(*base, {{"header.signature.signatgure", text_value(form)}});
    const Outcome via_document = document_path(*document);
    EXPECT_FALSE(via_document.ok) << form;
    // On the document path the message is exactly what Signature::from_text gives for the same
    // text.
    EXPECT_EQ(via_document.text, outcome(Signature::from_text(form)).text);
    // The raw path is only required to fail here; its text is not compared.
    EXPECT_FALSE(raw_path(*document).ok) << form;
  }
}

// Generic-subtype binary holding the given bytes, replacing whatever value sat at the path.
Edit binary_value(std::vector<std::uint8_t> bytes) {
  return replace_with([bytes](bson_t& p, const char* k) {
    bson_append_binary(&p, k, -1, BSON_SUBTYPE_BINARY, bytes.data(),
                       static_cast<std::uint32_t>(bytes.size()));
  });
}

// Peer ids and text fields also accept binary: the validator as its own bytes and the hash as its
// text's bytes both read back to the same block.
TEST(ReadBlockBson, BinaryFormsOfPeerIdsAndTexts) {
  const Block expected = sample_block(0);
  BsonDocument base = block_to_document(expected).value();
  const std::string hash = expected.header.hash;
  const BsonDocument document = edited(
      *base, {
                 {"header.validator", binary_value(expected.header.validator.bytes())},
                 {"header.hash", binary_value(std::vector<std::uint8_t>(hash.begin(), hash.end()))},
             });
  EXPECT_EQ(*read_block_bson(*document), expected);
  EXPECT_EQ(*read_block_bson_raw(bytes_of(*document)), expected);

  // `fees` refuses binary by type, while `hash` accepts binary and refuses these particular bytes
  // by value: the "invalid type" and "invalid value" prefixes mark the difference.
  expect_both_fail(*edited(*base, {{"body.coinbase.data.fees", binary_value({'1'})}}),
                   "invalid type: byte array, expected a string");
  expect_both_fail(*edited(*base, {{"header.hash", binary_value({0xC3, 0x28})}}),
                   "invalid value: byte array, expected a string");
  // Binary that does not parse as a peer id fails by value, as does text that does not.
  expect_both_fail(*edited(*base, {{"header.relay", binary_value({0x12, 0x20, 1})}}),
                   "invalid value: byte array, expected valid peer id");
  expect_both_fail(*edited(*base, {{"header.relay", text_value("not a peer")}}),
                   "invalid value: string \"not a peer\", expected valid peer id");
}

// The two paths see an ObjectId differently where a peer id is expected: the document path reports
// a map, the raw path a byte array.
TEST(ReadBlockBson, ObjectIdWherePeerIdIsExpectedDiffersByPath) {
  BsonDocument base = stored_block();
  const BsonDocument document =
      edited(*base, {{"header.validator", replace_with([](bson_t& p, const char* k) {
                        bson_oid_t oid;
                        bson_oid_init_from_string(&oid, "65f1c0ffee0123456789abcd");
                        bson_append_oid(&p, k, -1, &oid);
                      })}});
  EXPECT_EQ(document_path(*document).text, "invalid type: map, expected valid peer id");
  EXPECT_EQ(raw_path(*document).text, "invalid value: byte array, expected valid peer id");
}

// A second `hash` key after the first: the document path keeps the later value, while the raw path
// refuses any repeated known field.
TEST(ReadBlockBson, RepeatedKeyDiffersByPath) {
  const Block expected = sample_block(0);
  BsonDocument base = block_to_document(expected).value();
  const BsonDocument document =
      edited(*base, {
                        {"header.hash",
                         keep_and_append([](bson_t& p) { BSON_APPEND_UTF8(&p, "hash", "later"); })},
                    });
  Result<Block> via_document = read_block_bson(*document);
  ASSERT_TRUE(via_document.ok()) << via_document.error();
  EXPECT_EQ(via_document->header.hash, "later");
  EXPECT_EQ(raw_path(*document).text, "duplicate field `hash`");

  // The later value takes the earlier one's place: its failure comes before later fields'.
  const BsonDocument both_bad = edited(
      *base,
      {
          {"header.number",
           keep_and_append([](bson_t& p) { BSON_APPEND_BOOL(&p, "previous", false); })},
          {"header.hash", keep_and_append([](bson_t& p) { BSON_APPEND_NULL(&p, "number"); })},
      });
  // The later null `number` is checked in the first `number`'s place, ahead of `previous`, so its
  // failure is the one reported on the document path.
  EXPECT_EQ(document_path(*both_bad).text, "invalid type: unit value, expected i64");
  // Unknown keys may repeat freely on both paths.
  const BsonDocument unknown_twice =
      edited(*base, {
                        {"header.hash", keep_and_append([](bson_t& p) {
                           BSON_APPEND_INT32(&p, "other", 1);
                           BSON_APPEND_INT32(&p, "other", 2);
                         })},
                    });
  EXPECT_TRUE(document_path(*unknown_twice).ok);
  EXPECT_TRUE(raw_path(*unknown_twice).ok);
}

// Integers are range-checked against each field's Rust-style type: u64 refuses negatives from
// int64 and int32 alike, and i32 takes an int64 only inside its range.
TEST(ReadBlockBson, IntegerRanges) {
  BsonDocument base = stored_block(1);
  // Each call makes a fresh edit of the same base, replacing the value at `path` with whatever
  // `append` writes.
  auto with = [&](const char* path, std::function<void(bson_t&, const char*)> append) {
    return edited(*base, {{path, replace_with(std::move(append))}});
  };
  expect_both_fail(
      *with("body.coinbase.size", [](bson_t& p, const char* k) { BSON_APPEND_INT64(&p, k, -3); }),
      "invalid value: integer `-3`, expected u64");
  expect_both_fail(
      *with("body.coinbase.size", [](bson_t& p, const char* k) { BSON_APPEND_INT32(&p, k, -1); }),
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_block_bson(*with("body.coinbase.size",
                                  [](bson_t& p, const char* k) { BSON_APPEND_INT32(&p, k, 1); }))
                ->body.coinbase.size,
            1u);
  const char* salt = "body.transactions.0.data.salt";
  // An int64 holding the smallest i32 reads; it is written as -2147483647 - 1 because 2147483648
  // does not fit in int.
  EXPECT_EQ(
      read_block_bson(
          *with(salt, [](bson_t& p, const char* k) { BSON_APPEND_INT64(&p, k, -2147483648LL); }))
          ->body.transactions[0]
          .data.salt,
      -2147483647 - 1);
  // One past the i32 maximum fails by value; a double and a string fail by type.
  expect_both_fail(
      *with(salt, [](bson_t& p, const char* k) { BSON_APPEND_INT64(&p, k, 2147483648LL); }),
      "invalid value: integer `2147483648`, expected i32");
  expect_both_fail(*with(salt, [](bson_t& p, const char* k) { BSON_APPEND_DOUBLE(&p, k, 1.0); }),
                   "invalid type: floating point `1.0`, expected i32");
  expect_both_fail(*with(salt, [](bson_t& p, const char* k) { BSON_APPEND_UTF8(&p, k, "1"); }),
                   "invalid type: string \"1\", expected i32");
}

// Messages from the value parsers pass through unchanged, with no prefix or path added.
TEST(ReadBlockBson, ValueReaderMessagesPassUnchanged) {
  BsonDocument base = stored_block(1);
  expect_both_fail(*edited(*base, {{"body.coinbase.data.fees", text_value("1.2.3")}}),
                   "Invalid decimal: two decimal points");
  expect_both_fail(*edited(*base, {{"body.coinbase.data.fees", text_value("abc")}}),
                   "Invalid decimal: unknown character");
  // The `to` field is parsed as an address, so text such as "Coinbase" fails there with the
  // parser's own message.
  expect_both_fail(*edited(*base, {{"body.transactions.0.data.to", text_value("Coinbase")}}),
                   "Length is bad");
  // `from` is plain text: "Coinbase" reads.
  EXPECT_EQ(read_block_bson(*base)->body.coinbase.data.reward.data.from, "Coinbase");
  // Amounts keep the scale of their text.
  const BsonDocument scaled = edited(*base, {{"body.coinbase.data.fees", text_value("0.50")}});
  // "0.50" keeps its trailing zero when written back as text, so the amount keeps its scale.
  EXPECT_EQ(read_block_bson(*scaled)->body.coinbase.data.fees.to_text(), "0.50");
}

// A failure several levels down reports only the innermost message.
TEST(ReadBlockBson, DeepFailureKeepsTheInnermostText) {
  BsonDocument base = stored_block(1);
  expect_both_fail(
      *edited(*base, {{"body.coinbase.size", replace_with([](bson_t& p, const char* k) {
                         BSON_APPEND_INT64(&p, k, -7);
                       })}}),
      "invalid value: integer `-7`, expected u64");
  // The expected text is whatever WalletKey::from_text says for "x", so the test follows that
  // parser's wording.
  expect_both_fail(*edited(*base, {{"body.coinbase.data.relay_fee.sign.key", text_value("x")}}),
                   outcome(WalletKey::from_text("x")).text);
}

TEST(DescribeBsonValue, FoundValues) {
  BsonDocument holder;
  BSON_APPEND_DOUBLE(holder.get(), "a", 5.0);
  BSON_APPEND_DOUBLE(holder.get(), "b", 0.1);
  BSON_APPEND_DOUBLE(holder.get(), "c", 1e21);
  BSON_APPEND_UTF8(holder.get(), "d", "q\"b\\n\nt\t\x01");
  BSON_APPEND_UTF8(holder.get(), "e", "\xC3\xA9");
  BSON_APPEND_BOOL(holder.get(), "f", false);
  BSON_APPEND_INT32(holder.get(), "g", -2147483647 - 1);
  const char* expected[] = {
      "floating point `5.0`",
      "floating point `0.1`",
      "floating point `1000000000000000000000.0`",
      "string \"q\\\"b\\\\n\\nt\\t\\u{1}\"",
      "string \"\xC3\xA9\"",
      "boolean `false`",
      "integer `-2147483648`",
  };
  // The document's bytes are wrapped as one raw-path value, and the cursor then yields its
  // elements in order, a through g.
  Result<BsonValue> top = bson_document_value(bytes_of(*holder), BsonPath::raw);
  ASSERT_TRUE(top.ok());
  BsonCursor cursor(*top);
  BsonElement element;
  for (const char* text : expected) {
    // next gives a Result whose value is true while an element was read, so the dereference stops
    // the test if an element is absent.
    ASSERT_TRUE(*cursor.next(element));
    EXPECT_EQ(describe_bson_value(element.value), text);
  }
}

// --- Relays ------------------------------------------------------------------------------------

TEST(ReadRelayBson, OptionalPeerIdAndArrayForm) {
  // A stored relay: `_id` is ignored, and `wallet` is kept as its text without any decoding.
  const PeerId id = testing::sample_peer_id(5);
  BsonDocument with_id;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65f1c0ffee0123456789abcd");
  bson_append_oid(with_id.get(), "_id", 3, &oid);
  BSON_APPEND_UTF8(with_id.get(), "peerid", id.to_text().c_str());
  BSON_APPEND_UTF8(with_id.get(), "wallet", "5Gxyz not decoded");
  BSON_APPEND_UTF8(with_id.get(), "addr", "/ip4/127.0.0.1/tcp/4001");
  Result<Relay> relay = read_relay_bson(*with_id);
  ASSERT_TRUE(relay.ok()) << relay.error();
  EXPECT_EQ(relay->peerid, id);
  EXPECT_EQ(relay->wallet, "5Gxyz not decoded");
  EXPECT_EQ(relay->addr, "/ip4/127.0.0.1/tcp/4001");

  // `peerid` may be absent or null, and both read as no peer id; `wallet` is required.
  BsonDocument without;
  BSON_APPEND_UTF8(without.get(), "wallet", "w");
  BSON_APPEND_UTF8(without.get(), "addr", "a");
  EXPECT_EQ(read_relay_bson(*without)->peerid, std::nullopt);
  BsonDocument null_id;
  BSON_APPEND_NULL(null_id.get(), "peerid");
  BSON_APPEND_UTF8(null_id.get(), "wallet", "w");
  BSON_APPEND_UTF8(null_id.get(), "addr", "a");
  EXPECT_EQ(read_relay_bson(*null_id)->peerid, std::nullopt);

  BsonDocument no_wallet;
  BSON_APPEND_UTF8(no_wallet.get(), "addr", "a");
  EXPECT_EQ(read_relay_bson(*no_wallet).error(), "missing field `wallet`");

  // As an array inside a document: three elements needed, even with a null peer id.
  auto relay_array = [](std::size_t count) {
    BsonDocument holder;
    bson_t array;
    bson_append_array_begin(holder.get(), "r", 1, &array);
    if (count > 0) BSON_APPEND_NULL(&array, "0");
    if (count > 1) BSON_APPEND_UTF8(&array, "1", "w");
    if (count > 2) BSON_APPEND_UTF8(&array, "2", "a");
    bson_append_array_end(holder.get(), &array);
    return holder;
  };
  // Two elements fail with a length message and three read, so the array form needs all three even
  // when the peer id is null.
  for (std::size_t count : {2u, 3u}) {
    BsonDocument holder = relay_array(count);
    // The array is read by taking the first element's value with a cursor and passing it to
    // read_relay_bson directly.
    Result<BsonValue> top = bson_document_value(bytes_of(*holder), BsonPath::raw);
    BsonCursor cursor(*top);
    BsonElement element;
    ASSERT_TRUE(*cursor.next(element));
    Result<Relay> read = read_relay_bson(element.value);
    if (count == 3) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->wallet, "w");
      EXPECT_EQ(read->peerid, std::nullopt);
    } else {
      EXPECT_EQ(read.error(), "invalid length 2, expected struct Relay with 3 elements");
    }
  }
}

// --- Transactions on the raw path ---------------------------------------------------------------

TEST(ReadTransactionBsonRaw, ReadsAStoredTransaction) {
  const Transaction expected = testing::sample_transaction(3, "sender text");
  BsonDocument document;
  ASSERT_TRUE(write_transaction_bson(expected, *document).ok());
  Result<Transaction> read = read_transaction_bson_raw(document.bytes());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, expected);
}

// --- Malformed and hostile bytes ---------------------------------------------------------------

// A document holding one element of `type` under key "k" with the given value bytes, its
// length fields filled in.
std::vector<std::uint8_t> one_element(std::uint8_t type, std::string_view key,
                                      const std::vector<std::uint8_t>& value) {
  // Layout: four length bytes, the type byte, the key and its NUL, the value, then the document's
  // closing NUL; the length is written last, little-endian, once the size is known. A null-typed
  // element with key "k" and no value bytes gives 4+1+1+1+0+1 = 8, so the first byte is 8.
  std::vector<std::uint8_t> bytes(4, 0);
  bytes.push_back(type);
  bytes.insert(bytes.end(), key.begin(), key.end());
  bytes.push_back(0);
  bytes.insert(bytes.end(), value.begin(), value.end());
  bytes.push_back(0);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return bytes;
}

// A BSON string value: a little-endian length that counts the trailing NUL, then the text and the
// NUL; "abc" gives length 4 and 8 bytes in all.
std::vector<std::uint8_t> string_value(std::string_view text) {
  std::vector<std::uint8_t> value;
  const auto length = static_cast<std::uint32_t>(text.size() + 1);
  for (int i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  value.insert(value.end(), text.begin(), text.end());
  value.push_back(0);
  return value;
}

TEST(ReadBlockBsonRaw, MalformedBytesFailWithDecoderText) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Dropping the last three bytes leaves the declared document length longer than the bytes
  // present.
  std::vector<std::uint8_t> cut = one_element(0x02, "k", string_value("abc"));
  cut.resize(cut.size() - 3);
  std::vector<std::uint8_t> long_string = one_element(0x02, "k", string_value("abc"));
  // Four length bytes, one type byte and the key "k" with its NUL come first, so offset 7 is the
  // low byte of the string's length.
  long_string[4 + 1 + 2] = 200;  // the string's length points past the document
  // Every case must fail with the "malformed BSON: " prefix; key "k" is unknown to Block, so the
  // text cases show even values the reader would skip are checked.
  const Case cases[] = {
      {"empty", {}},
      {"short frame", {5, 0, 0}},
      {"frame longer than bytes", {9, 0, 0, 0, 0}},
      {"cut off", cut},
      {"no terminator", {5, 0, 0, 0, 1}},
      {"bytes after the document", {5, 0, 0, 0, 0, 0}},
      {"unknown element type", one_element(0x42, "k", {})},
      {"string length past end", long_string},
      {"invalid UTF-8 in a skipped text", one_element(0x02, "k", string_value("\xC0\xAF"))},
      {"surrogate in a skipped text", one_element(0x02, "k", string_value("\xED\xA0\x80"))},
      {"invalid UTF-8 in a key", one_element(0x0A, "\xFF", {})},
      {"boolean of 2", one_element(0x08, "k", {2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Block> raw = read_block_bson_raw(c.bytes);
    ASSERT_FALSE(raw.ok());
    // rfind with start 0 only matches at the beginning, so this is a prefix test.
    EXPECT_EQ(raw.error().rfind("malformed BSON: ", 0), 0u) << raw.error();
  }
}

// Strict UTF-8: the empty string and an embedded NUL are valid, while overlong forms, surrogates,
// code points above U+10FFFF, cut-off sequences and stray bytes are not.
TEST(IsValidUtf8, StrictUnicodeForms) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {std::string_view("a\0b", 3), true},
      {"\xC3\xA9", true},           // U+00E9
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // cut off
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        is_valid_utf8({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}),
        c.valid)
        << testing::hex_of({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
  }
}

// Invalid UTF-8 in a known text field is reported as malformed BSON on both paths, never as a
// record-level error.
TEST(ReadBlockBsonRaw, InvalidUtf8NeverReachesARecord) {
  BsonDocument base = stored_block(1);
  const std::string bad = "bad \xF8\x88\x80\x80\x80 text";
  const BsonDocument document = edited(*base, {{"header.date", text_value(bad)}});
  const Outcome via_raw = raw_path(*document);
  EXPECT_FALSE(via_raw.ok);
  EXPECT_EQ(via_raw.text.rfind("malformed BSON: ", 0), 0u) << via_raw.text;
  const Outcome via_document = document_path(*document);
  EXPECT_FALSE(via_document.ok);
  EXPECT_EQ(via_document.text.rfind("malformed BSON: ", 0), 0u) << via_document.text;
}

// The raw path reads in document order and reports the first error it meets: the header's boolean
// number comes before the bad text in the body.
TEST(ReadBlockBsonRaw, RecordErrorMetFirstIsReportedFirst) {
  BsonDocument base = stored_block(1);
  const BsonDocument document = edited(
      *base, {
                 {"header.number",
                  replace_with([](bson_t& p, const char* k) { BSON_APPEND_BOOL(&p, k, true); })},
                 {"body.coinbase.hash", text_value("\xFF")},
             });
  EXPECT_EQ(raw_path(*document).text, "invalid type: boolean `true`, expected i64");
  // The document path checks the whole document first.
  EXPECT_EQ(document_path(*document).text.rfind("malformed BSON: ", 0), 0u);
}

// The raw path stops reading the header array after its eight elements, so a ninth holding bad
// text is never checked; the document path does check it.
TEST(ReadBlockBsonRaw, ElementsBehindAnArrayFormsLastFieldAreNotChecked) {
  const Block expected = sample_block(0);
  BsonDocument base = block_to_document(expected).value();
  const BsonDocument document =
      edited(*base, {{"header", [](bson_t& parent, const char* key, const bson_iter_t& original) {
                        header_as_array(8)(parent, key, original);
                      }}});
  // Corrupt the bytes of a ninth element appended by hand: an element with invalid UTF-8 text.
  std::vector<std::uint8_t> bytes(document.bytes().begin(), document.bytes().end());
  // Find the header array and append a bad element before its terminator.
  bson_iter_t iter;
  bson_iter_init_find(&iter, document.get(), "header");
  std::uint32_t array_length = 0;
  const std::uint8_t* array_data = nullptr;
  // bson_iter_array gives a pointer to the array's bytes inside the document, so its distance from
  // the document's start is the array's offset in `bytes`.
  bson_iter_array(&iter, &array_length, &array_data);
  const std::size_t array_offset =
      static_cast<std::size_t>(array_data - bson_get_data(document.get()));
  // A string element with key "8", followed below by the string value.
  std::vector<std::uint8_t> extra = {0x02, '8', 0};
  const std::vector<std::uint8_t> bad_text = string_value("\xFF\xFE");
  extra.insert(extra.end(), bad_text.begin(), bad_text.end());
  // Inserted just before the array's closing NUL, at offset plus length minus one, so it becomes
  // the array's last element.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(array_offset + array_length - 1),
               extra.begin(), extra.end());
  // Reads the little-endian length at `offset`, adds the inserted size and writes it back; only
  // the outer document and the array enclose the new element, so both lengths grow.
  auto bump = [&](std::size_t offset) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    length += static_cast<std::uint32_t>(extra.size());
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(length >> (8 * i));
  };
  bump(0);
  bump(array_offset);
  Result<Block> raw = read_block_bson_raw(bytes);
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(*raw, expected);
  // The document path builds the whole document value first, so it finds the fault.
  std::optional<BsonDocument> copy = BsonDocument::from_bytes(bytes);
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(read_block_bson(**copy).ok());
}

// A document whose key "deep" holds `depth` nested documents, built straight as bytes.
std::vector<std::uint8_t> deeply_nested(std::size_t depth, std::uint8_t innermost_type) {
  // Each level: type 0x03, key "a\0", then an inner document: length, content, terminator.
  // Built from the inside out into one buffer, writing lengths as the sizes become known.
  std::vector<std::uint8_t> inner = {5, 0, 0, 0, 0};
  // A nonzero type makes the innermost document hold one element of that type, key "x", with no
  // value bytes; zero leaves it an empty document.
  if (innermost_type != 0) inner = one_element(innermost_type, "x", {});
  std::vector<std::uint8_t> out;
  out.reserve(inner.size() + depth * 8 + 16);
  // The byte layout is: [len][03 'a' 00]x depth ... inner ... [00] x depth (terminators).
  std::vector<std::size_t> length_offsets;
  // Each level writes a length placeholder and then an embedded-document element with key "a", so
  // level k's length field opens the document that is the value of level k-1's element.
  for (std::size_t level = 0; level < depth; ++level) {
    length_offsets.push_back(out.size());
    out.insert(out.end(), {0, 0, 0, 0, 0x03, 'a', 0});
  }
  out.insert(out.end(), inner.begin(), inner.end());
  // Counts down from depth-1 to 0 without unsigned wrap-around, closing the innermost document
  // first.
  for (std::size_t level = depth; level-- > 0;) {
    out.push_back(0);
    // The closing NUL is pushed before measuring, so each length counts its own terminator; with
    // depth 1 and an empty inner document the total is 4+3+5+1 = 13.
    const auto length = static_cast<std::uint32_t>(out.size() - length_offsets[level]);
    for (int i = 0; i < 4; ++i) {
      out[length_offsets[level] + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
  }
  return out;
}

TEST(ReadBlockBson, DocumentNestedAMillionLevelsIsSkippedWithoutACrash) {
  // The outer document is level 0; its key "a" is unknown to Block, so the whole tower is
  // skipped and the block fails only for its missing fields.
  const std::vector<std::uint8_t> tower = deeply_nested(1'000'000, 0);
  Result<Block> raw = read_block_bson_raw(tower);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), "missing field `header`");
  std::optional<BsonDocument> document = BsonDocument::from_bytes(tower);
  ASSERT_TRUE(document.has_value());
  Result<Block> via_document = read_block_bson(**document);
  ASSERT_FALSE(via_document.ok());
  EXPECT_EQ(via_document.error(), "missing field `header`");

  // A fault at the very bottom is still found.
  const std::vector<std::uint8_t> bad_bottom = deeply_nested(1'000'000, 0x42);
  Result<Block> bad = read_block_bson_raw(bad_bottom);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("malformed BSON: ", 0), 0u);
}

}  // namespace
}  // namespace qv::chain
