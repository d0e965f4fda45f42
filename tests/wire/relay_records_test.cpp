// Relay records: the stored document of a Relay (written here, read back by the chain's reader)
// and the relay-list answer `Addresses`.
#include "wire/relay_records.h"

#include <gtest/gtest.h>

#include "chain/bson_reader.h"

namespace qv::wire {
namespace {

chain::PeerId peer() {
  std::vector<std::uint8_t> multihash = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  multihash.insert(multihash.end(), 32, 7);
  return chain::PeerId::from_bytes(multihash).value();
}

// A relay built from a list entry carries no peer id; it is written as an explicit null, and
// reading the document back must give an equal relay, so null has to map back to "no peer id".
TEST(RelayDocument, ListRelayIsStoredWithNullPeerIdAndReadsBackWithout) {
  const chain::Relay relay = relay_from_address({"/ip4/1.2.3.4/tcp/4001/p2p/x", "wallet"});
  chain::BsonDocument document = relay_to_document(relay);
  // Relaxed extended JSON makes the exact field order (peerid, wallet, addr) and the null visible
  // in one string comparison; the string must be released with bson_free.
  char* json = bson_as_relaxed_extended_json(document.get(), nullptr);
  EXPECT_STREQ(
      json, R"({ "peerid" : null, "wallet" : "wallet", "addr" : "/ip4/1.2.3.4/tcp/4001/p2p/x" })");
  bson_free(json);
  auto back = chain::read_relay_bson(*document);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, relay);
}

// The peer id is stored as a UTF-8 string equal to its to_text form, not as raw bytes, and the
// reader must parse that text back into the same id.
TEST(RelayDocument, PeerIdIsStoredAsItsText) {
  const chain::Relay relay{peer(), "w", "a"};
  chain::BsonDocument document = relay_to_document(relay);
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, document.get(), "peerid"));
  ASSERT_EQ(bson_iter_type(&iter), BSON_TYPE_UTF8);
  EXPECT_EQ(std::string(bson_iter_utf8(&iter, nullptr)), peer().to_text());
  auto back = chain::read_relay_bson(*document);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, relay);
}

// The reader accepts the answer as an object with keys in any order and unknown keys ignored, or
// as a two-element array [status, data] whose entries are [addr, wallet]; trailing whitespace
// after the value is allowed.
TEST(Addresses, ReadsTheRelayList) {
  struct Case {
    const char* name;
    std::string text;
    Addresses expected;
  };
  const Case cases[] = {
      {"empty list", R"({"status":"success","data":[]})", {"success", {}}},
      {"two entries, one with an extra key",
       R"({"data":[{"addr":"a1","wallet":"w1","x":[1]},{"wallet":"w2","addr":"a2"}],"status":"success"})",
       {"success", {{"a1", "w1"}, {"a2", "w2"}}}},
      {"array forms", R"(["error",[["a","w"]]])", {"error", {{"a", "w"}}}},
      {"trailing newline", "{\"status\":\"success\",\"data\":[]}\n", {"success", {}}},
  };
  for (const auto& c : cases) {
    auto read = addresses_from_json(c.text);
    // ASSERT stops at the first case that fails to parse, and the case name tells which one it
    // was.
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// One bad entry, duplicate key or stray text fails the whole answer; no partial list is returned.
TEST(Addresses, RefusesABadAnswerWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"entry without wallet", R"({"status":"success","data":[{"addr":"a"}]})",
       "missing field `wallet`"},
      {"trailing characters", R"({"status":"success","data":[]}x)", "trailing characters"},
      {"data not an array", R"({"status":"success","data":{}})", "invalid type: map"},
      {"short entry array", R"({"status":"success","data":[["a"]]})",
       "invalid length 1, expected struct Address with 2 elements"},
      {"short answer array", R"(["success"])",
       "invalid length 1, expected struct Addresses with 2 elements"},
      {"answer as string", R"("down")", "invalid type: string \"down\", expected struct Addresses"},
      {"entry as number", R"({"status":"s","data":[1]})",
       "invalid type: integer `1`, expected struct Address"},
      {"repeated status", R"({"status":"a","status":"b","data":[]})", "duplicate field `status`"},
  };
  for (const auto& c : cases) {
    auto read = addresses_from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    // rfind with position 0 only matches at the start, so this checks that the error begins with
    // error_start and lets any position details follow it.
    EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << c.name << ": " << read.error();
  }
}

}  // namespace
}  // namespace qv::wire
