/*
 * Checks the JSON reader against the writer and against fixed messages. Records the writer
 * produced must read back equal and write again to the same bytes, and other accepted spellings
 * must normalise to the canonical text. Every malformed, mistyped or out-of-range input must give
 * a set message with a line and column. Most cases go through outcome, which reads the whole text
 * and reduces the result to "ok" or the error message, so a table of text and message pairs can be
 * checked one row at a time. The later tests drive JsonReader directly for the nesting budget,
 * list order and the record core that other readers use.
 */
#include "chain/json_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chain/json_writer.h"
#include "json_samples.h"

namespace qv::chain {
namespace {

using namespace samples;

// A signature in written form: 128 hex characters.
const std::string kSig(128, 'a');
// Key text used wherever a valid wallet key is needed.
const std::string kKey = "5C4hrfjw9DjXZTzV3MwzrrAr9P1MJhSrvWGWqi1eSuyUpnhM";
// A Sign object with signatgure before key, the order the writer uses.
const std::string kSignText = "{\"signatgure\":\"" + kSig + "\",\"key\":\"" + kKey + "\"}";

// Builds TrxData text with from fixed to "Coinbase" and fee "0". value, salt and to are passed as
// raw JSON, and an empty to_json puts kKey in as a string. For example, ("\"1\"", "7", "[]") gives
// "to":[] and "salt":7.
std::string trx_data_text(std::string_view value_json, std::string_view salt_json = "7",
                          std::string_view to_json = "") {
  return "{\"from\":\"Coinbase\",\"to\":" +
         (to_json.empty() ? "\"" + kKey + "\"" : std::string(to_json)) +
         ",\"value\":" + std::string(value_json) +
         ",\"fee\":\"0\",\"salt\":" + std::string(salt_json) + "}";
}

// Wraps the data in a Transaction with hash "h", kSignText and an empty date, so only the data
// part varies.
std::string transaction_text(std::string_view data_json) {
  return "{\"hash\":\"h\",\"data\":" + std::string(data_json) + ",\"sign\":" + kSignText +
         ",\"date\":\"\"}";
}

// The message of reading `text` whole with `read`, or "ok".
template <typename Record>
std::string outcome(std::string_view text, bool (*read)(JsonReader&, Record&)) {
  // read_whole_json also requires the text to end after the record, which the "trailing
  // characters" cases rely on.
  auto result = read_whole_json<Record>(text, read);
  return result.ok() ? "ok" : result.error().message;
}

// Runs for blocks with and without a transaction. Each block and each block message pairing it
// with a peer must round-trip equal, and the block must rewrite to the same bytes.
TEST(JsonReader, ReadsWhatTheWriterWritesBackToTheSameBytes) {
  for (bool with_transaction : {false, true}) {
    const Block b = block(with_transaction);
    const std::string text = write_block_json(b);
    auto read = block_from_json(text);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read.value(), b);
    EXPECT_EQ(write_block_json(read.value()), text);

    const BlockMessage message{b, peer(9)};
    auto read_message = block_message_from_json(write_block_message_json(message));
    ASSERT_TRUE(read_message.ok()) << read_message.error().to_string();
    EXPECT_EQ(read_message.value(), message);
  }
  // A user transaction round-trips to identical text.
  const Transaction t = user_transaction();
  auto read = transaction_from_json(write_transaction_json(t));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(write_transaction_json(read.value()), write_transaction_json(t));
}

TEST(JsonReader, NormalisesOtherWrittenFormsToTheCanonicalText) {
  Ed25519PublicKey raw{};
  raw.fill(0);
  const std::string polkadot_key = wallet_key_text_with_version(raw, 0);
  std::string upper_sig(128, 'A');
  const std::string text = " {\n \"date\" : \"\" , \"sign\":{\"key\":\"" + polkadot_key +
                           "\",\"signatgure\":\"0x" + upper_sig +
                           "\"},\t\"data\":[\"Coinbase\",\"" + polkadot_key +
                           "\",\"+1_000.5\",\"-0.000\",0],\"hash\":\"h\\u0041\"}\r\n";
  auto read = transaction_from_json(text);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(
      write_transaction_json(read.value()),
      "{\"hash\":\"hA\",\"data\":{\"from\":\"Coinbase\",\"to\":\"" + kKey +
          "\",\"value\":\"1000.5\",\"fee\":\"0.000\",\"salt\":0},\"sign\":{\"signatgure\":\"" +
          std::string(128, 'a') + "\",\"key\":\"" + kKey + "\"},\"date\":\"\"}");
}

// Reads Sign alone, covering both the object and the array form.
TEST(JsonReader, RecordShapesAndTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Objects accept fields in any order, escaped names, and unknown fields even when repeated and
  // of any shape. A repeated known field is refused as soon as its name is read, before its value,
  // as the {]]] case shows. Arrays need exactly two elements: fewer reports the length, and more
  // reports trailing characters or a trailing comma. Only a lowercase 0x prefix is allowed. 127
  // digits is odd, and 126 is the wrong length.
  const Case cases[] = {
      {kSignText, "ok"},
      {"{\"key\":\"" + kKey + "\",\"signatgure\":\"" + kSig + "\"}", "ok"},
      {"{\"\\u0073ignatgure\":\"" + kSig + "\",\"k\\u0065y\":\"" + kKey + "\"}", "ok"},
      {"[\"" + kSig + "\",\"" + kKey + "\"]", "ok"},
      {"[ \"" + kSig + "\" , \"" + kKey + "\" ]", "ok"},
      {"{\"x\":1,\"x\":[1,{\"a\":null}],\"signatgure\":\"" + kSig + "\",\"key\":\"" + kKey +
           "\",\"x\":{}}",
       "ok"},
      {"{}", "missing field `signatgure`"},
      {"{\"signature\":\"" + kSig + "\",\"key\":\"" + kKey + "\"}", "missing field `signatgure`"},
      {"{\"signatgure\":\"" + kSig + "\"}", "missing field `key`"},
      {"{\"signatgure\":\"" + kSig + "\",\"signatgure\":\"" + kSig + "\"}",
       "duplicate field `signatgure`"},
      {"{\"signatgure\":\"" + kSig + "\",\"signatgure\": {]]]", "duplicate field `signatgure`"},
      {"[\"" + kSig + "\"]", "invalid length 1, expected struct Sign with 2 elements"},
      {"[]", "invalid length 0, expected struct Sign with 2 elements"},
      {"[\"" + kSig + "\",\"" + kKey + "\",\"x\"]", "trailing characters"},
      {"[\"" + kSig + "\",\"" + kKey + "\",]", "trailing comma"},
      {"[\"" + kSig + "\",\"" + kKey + "\" 1]", "trailing characters"},
      {"[\"" + kSig + "\",]", "trailing comma"},
      {"[\"" + kSig + "\" \"" + kKey + "\"]", "expected `,` or `]`"},
      {"null", "invalid type: null, expected struct Sign"},
      {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct Sign"},
      {"5", "invalid type: integer `5`, expected struct Sign"},
      {"-5", "invalid type: integer `-5`, expected struct Sign"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Sign"},
      {"1e20", "invalid type: floating point `1e20`, expected struct Sign"},
      {"true", "invalid type: boolean `true`, expected struct Sign"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"x", "expected value"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"{\"signatgure\" \"" + kSig + "\"}", "expected `:`"},
      {"{\"signatgure\":\"" + kSig + "\" \"key\":1}", "expected `,` or `}`"},
      {"{\"signatgure\":\"" + kSig + "\",}", "trailing comma"},
      {"{1:2}", "key must be a string"},
      {"{\"signatgure\":\"" + kSig + "\"", "EOF while parsing an object"},
      {kSignText + " x", "trailing characters"},
      {kSignText + "{}", "trailing characters"},
      {"{\"signatgure\":\"0x" + std::string(128, 'F') + "\",\"key\":\"" + kKey + "\"}", "ok"},
      {"{\"signatgure\":\"0X" + std::string(128, 'F') + "\",\"key\":\"" + kKey + "\"}",
       "Invalid string length"},
      {"{\"signatgure\":\"" + std::string(127, 'a') + "\",\"key\":\"" + kKey + "\"}",
       "Odd number of digits"},
      {"{\"signatgure\":\"" + std::string(126, 'a') + "\",\"key\":\"" + kKey + "\"}",
       "Invalid string length"},
      {"{\"signatgure\":5,\"key\":\"" + kKey + "\"}",
       "invalid type: integer `5`, expected a string"},
      {"{\"signatgure\":\"" + kSig + "\",\"key\":\"Coinbase\"}", "Length is bad"},
      {"{\"signatgure\":\"" + kSig + "\",\"key\":\"0\"}", "Base 58 requirement is violated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Sign>(c.text, read_sign_json), c.message) << c.text;
  }
}

// value must be a decimal string. salt must fit i32: 2147483647 and -2147483648 pass, and one step
// beyond either fails. 1e2 counts as a float and prints as 100.0. A leading zero, a bare minus or
// a trailing dot is an invalid number, and 1e999 is out of range. to must be a string of valid key
// length.
TEST(JsonReader, FieldValuesAndTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {trx_data_text("\"1.50\""), "ok"},
      {trx_data_text("1.5"), "invalid type: floating point `1.5`, expected a string"},
      {trx_data_text("\"\""), "Invalid decimal: empty"},
      {trx_data_text("\"1e5\""), "Invalid decimal: unknown character"},
      {trx_data_text("null"), "invalid type: null, expected a string"},
      {trx_data_text("\"1\"", "2147483647"), "ok"},
      {trx_data_text("\"1\"", "-2147483648"), "ok"},
      {trx_data_text("\"1\"", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {trx_data_text("\"1\"", "-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {trx_data_text("\"1\"", "1.0"), "invalid type: floating point `1.0`, expected i32"},
      {trx_data_text("\"1\"", "1e2"), "invalid type: floating point `100.0`, expected i32"},
      {trx_data_text("\"1\"", "\"7\""), "invalid type: string \"7\", expected i32"},
      {trx_data_text("\"1\"", "01"), "invalid number"},
      {trx_data_text("\"1\"", "-"), "invalid number"},
      {trx_data_text("\"1\"", "1."), "invalid number"},
      {trx_data_text("\"1\"", "1e999"), "number out of range"},
      {trx_data_text("\"1\"", "7", "\"Coinbase\""), "Length is bad"},
      {trx_data_text("\"1\"", "7", "[]"), "invalid type: sequence, expected a string"},
      {trx_data_text("\"1\"", "7", "{}"), "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<TrxData>(c.text, read_trx_data_json), c.message) << c.text;
  }
  // "1.50" keeps both fractional digits, so its scale is 2 and is not trimmed.
  auto fees = trx_data_from_json(trx_data_text("\"1.50\""));
  ASSERT_TRUE(fees.ok());
  EXPECT_EQ(fees.value().value.scale(), 2u);
}

TEST(JsonReader, IntegerKindsOfHeaderAndCoinbase) {
  Block b = block(false);
  const std::string text = write_block_json(b);
  // Replaces the first occurrence of a written fragment. The expectation fails if the fragment is
  // absent, so a change to the writer's text shows up here.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string changed = text;
    const std::size_t at = changed.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    return changed;
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // number is i64 and size is u64. A value just above i64 max is reported as an integer out of
  // range. Values below i64 min or above u64 max are reported as floating point, in the printed
  // form shown. The element [1,] fails on its type before the trailing comma is reached. Field
  // names must match exactly: the header expects "signature" while Sign expects "signatgure", and
  // "Hash" does not stand for "hash".
  const Case cases[] = {
      {with("\"number\":7", "\"number\":-9223372036854775808"), "ok"},
      {with("\"number\":7", "\"number\":9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with("\"number\":7", "\"number\":-9223372036854775809"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {with("\"size\":0", "\"size\":18446744073709551615"), "ok"},
      {with("\"size\":0", "\"size\":-1"), "invalid value: integer `-1`, expected u64"},
      {with("\"size\":0", "\"size\":18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with("\"transactions\":[]", "\"transactions\":null"),
       "invalid type: null, expected a sequence"},
      {with("\"transactions\":[]", "\"transactions\":{}"),
       "invalid type: map, expected a sequence"},
      {with("\"transactions\":[]", "\"transactions\":[1,]"),
       "invalid type: integer `1`, expected struct Transaction"},
      {with("\"transactions\":[]",
            "\"transactions\":[" + write_transaction_json(user_transaction()) + ",]"),
       "trailing comma"},
      {with("\"validator\":\"", "\"validator\":\"x"),
       "invalid value: string \"x" + b.header.validator.to_text() + "\", expected valid peer id"},
      {with("\"validator\":\"" + b.header.validator.to_text() + "\"", "\"validator\":5"),
       "invalid type: integer `5`, expected valid peer id"},
      {with("\"signature\":{", "\"signatgure\":{"), "missing field `signature`"},
      {with("{\"hash\":\"" + std::string(64, 'c'), "{\"Hash\":\"" + std::string(64, 'c')),
       "missing field `hash`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Block>(c.text, read_block_json), c.message) << c.text;
  }
}

// Lines and columns start at 1, and the column is the last byte read. For the first case, 15 bytes
// up to the opening quote, 128 signature bytes, then the quote and the brace give 145. Syntax
// errors point at the offending byte: in {"key" 1} that is the '1' at column 8. A value error
// points at the value's last byte, the closing quote of "bad" at 156.
TEST(JsonReader, ErrorsArePlacedByLineAndColumn) {
  struct Case {
    std::string text;
    std::uint64_t line;
    std::uint64_t column;
  };
  const Case cases[] = {
      // One line of 145 bytes; the place is behind the closing brace.
      {"{\"signatgure\":\"" + kSig + "\"}", 1, 145},
      {"{\n\"signatgure\":\"" + kSig + "\"\n}", 3, 1},
      {"{}", 1, 2},
      {"[]", 1, 2},
      // Behind the repeated key and the blanks after it.
      {"{\"key\":\"" + kKey + "\",\n\"key\"  :1}", 2, 7},
      // Behind the offending value.
      {"{\"signatgure\":\"" + kSig + "\",\"key\":\"bad\"   }", 1, 156},
      // Syntax errors at the byte where they are found.
      {"{\"key\" 1}", 1, 8},
      {"\n\n  x", 3, 3},
      {"{", 1, 1},
  };
  for (const auto& c : cases) {
    auto result = sign_from_json(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().line, c.line) << c.text << " " << result.error().to_string();
    EXPECT_EQ(result.error().column, c.column) << c.text << " " << result.error().to_string();
  }
  // to_string appends the place to the message in this form.
  EXPECT_EQ(sign_from_json("{}").error().to_string(),
            "missing field `signatgure` at line 1 column 2");
}

// A leading surrogate at the end of a string reports an unexpected end. A leading surrogate
// followed by a non-trailing escape, or a trailing surrogate alone, reports a lone leading
// surrogate. Every raw-byte case reports an invalid unicode code point. These checks run even
// inside the unknown field x, which is otherwise skipped.
TEST(JsonReader, StringsMustBeValidUtf8WithWellFormedEscapes) {
  struct Case {
    std::string key_value;
    std::string message;
  };
  const Case cases[] = {
      {"\"x\":\"Grüße \\u00e9 \\ud83d\\ude00\"", "ok"},
      {"\"x\":\"\\ud800\"", "unexpected end of hex escape"},
      {"\"x\":\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"x\":\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"x\":\"\\u12g4\"", "invalid escape"},
      {"\"x\":\"\\q\"", "invalid escape"},
      {"\"x\":\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"x\":\"\xff\"", "invalid unicode code point"},
      {"\"x\":\"\xc0\xaf\"", "invalid unicode code point"},
      {"\"x\":\"\xed\xa0\x80\"", "invalid unicode code point"},
      {"\"x\":\"\xf4\x90\x80\x80\"", "invalid unicode code point"},
      {"\"x\":\"\xe2\x82\"", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    const std::string text =
        "{" + c.key_value + ",\"signatgure\":\"" + kSig + "\",\"key\":\"" + kKey + "\"}";
    EXPECT_EQ(outcome<Sign>(text, read_sign_json), c.message) << c.key_value;
  }
  EXPECT_EQ(outcome<Sign>("{\"x\":\"abc", read_sign_json), "EOF while parsing a string");
  // The same checks hold for text that becomes a record.
  const std::string bad_from =
      "{\"from\":\"\xfe\",\"to\":\"" + kKey + "\",\"value\":\"1\",\"fee\":\"0\",\"salt\":1}";
  EXPECT_EQ(outcome<TrxData>(bad_from, read_trx_data_json), "invalid unicode code point");
  // The escaped pair must decode to the four UTF-8 bytes shown, and a record field takes it as its
  // value.
  std::string key_with_escape = "{\"from\":\"\\ud83d\\ude00\",\"to\":\"" + kKey +
                                "\",\"value\":\"1\",\"fee\":\"0\",\"salt\":1}";
  auto read = trx_data_from_json(key_with_escape);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().from, "\xf0\x9f\x98\x80");
}

// Skips a million levels of arrays or of objects inside an unknown field, which a recursive
// skipper could not. An unclosed run reports EOF, and a brace closing brackets reports expected
// value.
TEST(JsonReader, SkipsUnknownValuesOfAnyDepthWithoutRecursion) {
  const std::size_t depth = 1'000'000;
  std::string deep = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                     ",\"signatgure\":\"" + kSig + "\",\"key\":\"" + kKey + "\"}";
  EXPECT_EQ(outcome<Sign>(deep, read_sign_json), "ok");
  std::string objects = "{\"x\":";
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(depth, '}');
  objects += ",\"signatgure\":\"" + kSig + "\",\"key\":\"" + kKey + "\"}";
  EXPECT_EQ(outcome<Sign>(objects, read_sign_json), "ok");
  const std::string unclosed = "{\"x\":" + std::string(depth, '[');
  EXPECT_EQ(outcome<Sign>(unclosed, read_sign_json), "EOF while parsing a value");
  const std::string unbalanced = "{\"x\":" + std::string(depth, '[') + "}";
  EXPECT_EQ(outcome<Sign>(unbalanced, read_sign_json), "expected value");
  const std::string skipped_syntax[] = {"[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:1}",
                                        "01",   "\"\\x\"",    "tru",   "[1}"};
  // Each broken value inside x must fail with its own error, not with the missing key that comes
  // later. That shows the skipper checks syntax rather than just matching brackets.
  for (const auto& value : skipped_syntax) {
    EXPECT_NE(
        outcome<Sign>("{\"x\":" + value + ",\"signatgure\":\"" + kSig + "\"}", read_sign_json),
        "missing field `key`")
        << value;
  }
}

// Reads arrays nested `levels` deep through the reading core, as message readers do.
bool read_nested(JsonReader& reader) {
  // Each element is read as another array, so the recursion stops at the innermost empty array.
  // The limit comes from the reader's budget, not from this function.
  return reader.read_array("a sequence", [](JsonReader& r) { return read_nested(r); });
}

TEST(JsonReader, NestingBudgetAllows127OpenContainers) {
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // 127 levels must read and 128 must not.
  const std::string within = nested(127);
  const std::string beyond = nested(128);
  const std::string message_text = write_block_message_json({block(true), peer(1)});
  const std::string transaction = transaction_text(trx_data_text("\"1\""));
  {
    JsonReader reader(within);
    EXPECT_TRUE(read_nested(reader) && reader.expect_end()) << reader.error().to_string();
    // After a successful read the budget is back to kDepthBudget, so each level taken when a
    // container opens is returned when it closes.
    EXPECT_EQ(reader.depth_budget(), JsonReader::kDepthBudget);
  }
  {
    JsonReader reader(beyond);
    EXPECT_FALSE(read_nested(reader));
    EXPECT_EQ(reader.error().message, "recursion limit exceeded");
    // Column 128 is the 128th '[', the one that exceeds the budget.
    EXPECT_EQ(reader.error().column, 128u);
  }
  {
    // A message reader whose own object holds a level: the deepest record still reads.
    JsonReader reader(message_text);
    reader.set_depth_budget(JsonReader::kDepthBudget - 1);
    BlockMessage message;
    EXPECT_TRUE(read_block_message_json(reader, message));
  }
  {
    JsonReader reader(transaction);
    // A budget of 2 is too small for a transaction, whose object holds the data and sign objects.
    reader.set_depth_budget(2);
    Transaction t;
    EXPECT_FALSE(read_transaction_json(reader, t));
    EXPECT_EQ(reader.error().message, "recursion limit exceeded");
  }
}

// Elements come out in text order, with blanks around the comma allowed.
TEST(JsonReader, ListOfTransactionsKeepsItsOrder) {
  Transaction first = user_transaction();
  Transaction second = payout("1.5");
  const std::string text =
      "[" + write_transaction_json(first) + " , " + write_transaction_json(second) + "]";
  JsonReader reader(text);
  std::vector<Transaction> list;
  ASSERT_TRUE(read_transaction_list_json(reader, list) && reader.expect_end());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[1], second);
  JsonReader empty("[]");
  // list still holds two entries here, and reading [] leaves it empty, so the reader replaces the
  // list rather than appending to it.
  EXPECT_TRUE(read_transaction_list_json(empty, list));
  EXPECT_TRUE(list.empty());
}

// A record of another subsystem read through the public core, as the node's message readers do.
struct Greeting {
  std::string wallet;
  std::int64_t waiting = 0;
};
// The order of these names sets the index passed to the field callback and the element order in
// the array form.
constexpr std::string_view kGreetingFields[] = {"wallet", "waiting"};
// The first text names the type in type errors, and the second names it in length errors.
constexpr JsonRecordShape kGreetingShape{"struct Greeting", "struct Greeting with 2 elements",
                                         kGreetingFields};

bool read_greeting(JsonReader& reader, Greeting& out) {
  // read_record calls back with the index of each known field it meets. Index 0 reads wallet, and
  // any other index reads waiting.
  return reader.read_record(kGreetingShape, [&out](JsonReader& r, std::size_t field) {
    return field == 0 ? r.read_string(out.wallet) : r.read_i64(out.waiting);
  });
}

// The same rules apply to this record: unknown fields are skipped, the array form goes in field
// order, and missing, short and mistyped inputs give the same messages.
TEST(JsonReader, CoreReadsOtherRecordsWithTheSameRules) {
  EXPECT_EQ(outcome<Greeting>("{\"waiting\":-3,\"wallet\":\"w\",\"extra\":[{}]}", read_greeting),
            "ok");
  EXPECT_EQ(outcome<Greeting>("[\"w\",1]", read_greeting), "ok");
  EXPECT_EQ(outcome<Greeting>("{\"waiting\":1}", read_greeting), "missing field `wallet`");
  EXPECT_EQ(outcome<Greeting>("[\"w\"]", read_greeting),
            "invalid length 1, expected struct Greeting with 2 elements");
  EXPECT_EQ(outcome<Greeting>("false", read_greeting),
            "invalid type: boolean `false`, expected struct Greeting");
  const std::string values = "[true, false, null, 5, 4294967296, \"x\"]";
  JsonReader reader(values);
  bool flag = false;
  bool was_null = false;
  std::uint32_t small = 0;
  // enter_container consumes the '[', and advance steps over a ','.
  ASSERT_TRUE(reader.peek() == '[' && reader.enter_container());
  EXPECT_TRUE(reader.read_bool(flag) && flag);
  reader.advance();  // ','
  EXPECT_TRUE(reader.read_bool(flag) && !flag);
  reader.advance();
  EXPECT_TRUE(reader.read_null_if_present(was_null) && was_null);
  reader.advance();
  // read_null_if_present only consumes a null. Otherwise it leaves the value in place, so the 5 is
  // then read by read_u32 without an advance.
  EXPECT_TRUE(reader.read_null_if_present(was_null) && !was_null);
  EXPECT_TRUE(reader.read_u32(small) && small == 5);
  reader.advance();
  // 4294967296 is one more than u32 can hold, so the read fails with an out-of-range message.
  EXPECT_FALSE(reader.read_u32(small));
  EXPECT_EQ(reader.error().message, "invalid value: integer `4294967296`, expected u32");
  auto read = read_whole_json<Greeting>("{\"wallet\":\"w\",\"waiting\":9}", read_greeting);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().waiting, 9);
}

}  // namespace
}  // namespace qv::chain
