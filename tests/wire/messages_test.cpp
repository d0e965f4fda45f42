// The node's messages: the exact JSON written for each record and variant, and what the readers
// accept and refuse (object and array forms, optional `waiting`, variants, trailing input).
#include "wire/messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "chain/json_writer.h"

namespace qv::wire {
namespace {

// Builds a peer id from fixed prefix bytes followed by 32 copies of fill, so different fills give
// different ids. value() assumes from_bytes accepts these bytes.
chain::PeerId peer(std::uint8_t fill) {
  std::vector<std::uint8_t> multihash = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  multihash.insert(multihash.end(), 32, fill);
  return chain::PeerId::from_bytes(multihash).value();
}

// Text forms of the two peers, pasted into the expected JSON below.
const std::string kPeer = peer(1).to_text();
const std::string kOtherPeer = peer(2).to_text();
// The wallet text of the 32 zero bytes, and the same text with its checksum damaged.
const std::string kWallet = "5C4hrfjw9DjXZTzV3MwzrrAr9P1MJhSrvWGWqi1eSuyUpnhM";
const std::string kBadWallet = "5C4hrfjw9DjXZTzV3MwzrrAr9P1MJhSrvWGWqi1eSuyUpnhN";

// The to wallet is the default WalletKey, the salt is negative and the date is empty. The expected
// JSON comes from chain::write_transaction_json, so the tests here only check the wrapping around
// it.
chain::Transaction transaction() {
  chain::Transaction trx;
  trx.hash = std::string(64, 'a');
  trx.data.from = kWallet;
  trx.data.to = chain::WalletKey{};
  trx.data.value = chain::Amount::from_text("10.5").value();
  trx.data.fee = chain::Amount::from_text("0.105").value();
  trx.data.salt = -7;
  trx.date = "";
  return trx;
}

// Arguments follow the written field order: peer, msg, wallet, waiting, ip, join_date. waiting is
// the only optional one. The default WalletKey is written as kWallet.
VSync vsync(std::optional<std::int64_t> waiting) {
  return VSync{peer(1), "hello", chain::WalletKey{}, waiting, "1.2.3.4", "2024-01-01"};
}

TEST(NodeMessages, WritersGiveTheExactCompactJson) {
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  // The request writer spells the variant OutNode and the gossip writer spells it Outnode. A quote
  // in the relay wallet is escaped, and a missing waiting is written as null rather than left out.
  const Case cases[] = {
      {"handshake request", write_node_request_json(handshake_request()),
       R"({"Handshake":"handshake"})"},
      {"start syncing", write_node_request_json(StartSyncing{"go"}), R"({"StartSyncing":"go"})"},
      {"request outnode", write_node_request_json(Outnode{peer(1), true}),
       R"({"OutNode":{"peerid":")" + kPeer + R"(","leader":true}})"},
      {"gossip outnode", write_gossip_message_json(Outnode{peer(1), false}),
       R"({"Outnode":{"peerid":")" + kPeer + R"(","leader":false}})"},
      {"validator request", write_gossip_message_json(ValidatorReq{peer(2)}),
       R"({"ValidatorReq":{"peerid":")" + kOtherPeer + R"("}})"},
      {"relay sync", write_gossip_message_json(RelaySync{peer(1), "w\"x", "/ip4/1.2.3.4/tcp/1"}),
       R"({"RelaySync":{"peerid":")" + kPeer + R"(","wallet":"w\"x","p2p":"/ip4/1.2.3.4/tcp/1"}})"},
      {"vsync without waiting", write_gossip_message_json(vsync(std::nullopt)),
       R"({"SyncMessage":{"peerid":")" + kPeer + R"(","msg":"hello","wallet":")" + kWallet +
           R"(","waiting":null,"ip":"1.2.3.4","join_date":"2024-01-01"}})"},
      {"vsync negative waiting", write_node_request_json(vsync(-12)),
       R"({"SyncMessage":{"peerid":")" + kPeer + R"(","msg":"hello","wallet":")" + kWallet +
           R"(","waiting":-12,"ip":"1.2.3.4","join_date":"2024-01-01"}})"},
      {"gossip transaction", write_gossip_message_json(transaction()),
       R"({"Transaction":)" + chain::write_transaction_json(transaction()) + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
  // 25 is the length of the handshake request text, the same text the envelope test wraps into 32
  // bytes.
  EXPECT_EQ(write_node_request_json(handshake_request()).size(), 25u);

  std::string handshake;
  // The newline in status comes out escaped as \n, and FirstNode::Yes is written as the plain
  // string "Yes".
  write_handshake_json(Handshake{"wal", FirstNode::Yes, true, "ok\n"}, handshake);
  EXPECT_EQ(handshake, R"({"wallet":"wal","first_node":"Yes","is_alone":true,"status":"ok\n"})");
}

TEST(NodeMessages, EveryVariantReadsBackAsWritten) {
  // The largest int64 waiting checks that the number is read back without losing precision.
  const GossipMessage gossip[] = {
      transaction(),         Outnode{peer(1), true},
      vsync(std::nullopt),   vsync(9'223'372'036'854'775'807LL),
      ValidatorReq{peer(2)}, RelaySync{peer(1), "wallet text", "/dns4/relay/tcp/1/p2p/x"},
  };
  for (const auto& message : gossip) {
    auto back = gossip_message_from_json(write_gossip_message_json(message));
    ASSERT_TRUE(back.ok()) << back.error();
    // On a mismatch, the variant's name tells which message failed.
    EXPECT_EQ(*back, message) << gossip_variant_name(message);
  }
  const NodeRequest requests[] = {
      handshake_request(), transaction(), StartSyncing{"now"}, Outnode{peer(2), false}, vsync(-1),
  };
  for (const auto& request : requests) {
    auto back = request_from_json(write_node_request_json(request));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, request) << request_variant_name(request);
  }
}

// Every VSync field except waiting, without braces, so cases can put waiting before it, after it,
// or leave it out.
const std::string kVSyncBody = R"("peerid":")" + kPeer + R"(","msg":"m","wallet":")" + kWallet +
                               R"(","ip":"i","join_date":"d")";

TEST(NodeMessages, ReadersAcceptTheLenientForms) {
  struct Case {
    const char* name;
    std::string text;
    GossipMessage expected;
  };
  // plain has no waiting; the copy below differs only in waiting being -5.
  const VSync plain{peer(1), "m", chain::WalletKey{}, std::nullopt, "i", "d"};
  VSync waiting = plain;
  waiting.waiting = -5;
  // A missing waiting and a null waiting both read as nullopt. The array form gives fields by
  // position in written order. Unknown keys are skipped with everything nested in them, escapes in
  // keys are decoded before matching, and whitespace around tokens is allowed.
  const Case cases[] = {
      {"vsync without waiting", R"({"SyncMessage":{)" + kVSyncBody + "}}", plain},
      {"vsync waiting null", R"({"SyncMessage":{"waiting":null,)" + kVSyncBody + "}}", plain},
      {"vsync negative waiting", R"({"SyncMessage":{)" + kVSyncBody + R"(,"waiting":-5}})",
       waiting},
      {"vsync array form",
       R"({"SyncMessage":[")" + kPeer + R"(","m",")" + kWallet + R"(",-5,"i","d"]})", waiting},
      {"outnode array form", R"({"Outnode":[")" + kPeer + R"(",true]})", Outnode{peer(1), true}},
      {"keys in another order with an unknown nested key",
       R"({"Outnode":{"leader":false,"x":{"a":[1,{"b":null}]},"peerid":")" + kPeer + R"("}})",
       Outnode{peer(1), false}},
      {"escaped key", R"({"Outnode":{"peer\u0069d":")" + kPeer + R"(","leader":true}})",
       Outnode{peer(1), true}},
      {"whitespace and a trailing newline",
       " { \"ValidatorReq\" : { \"peerid\" : \"" + kOtherPeer + "\" } }\r\n\t ",
       ValidatorReq{peer(2)}},
      {"relay wallet is not decoded",
       R"({"RelaySync":{"peerid":")" + kPeer + R"(","wallet":")" + kBadWallet +
           R"(","p2p":"addr"}})",
       RelaySync{peer(1), kBadWallet, "addr"}},
  };
  for (const auto& c : cases) {
    auto read = gossip_message_from_json(c.text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(NodeMessages, ReadersRefuseMalformedMessages) {
  struct Case {
    const char* name;
    std::string text;
    // error_start is compared as a prefix, so a message that goes on with its position still
    // matches.
    std::string error_start;  // empty: any error
  };
  // The RelaySync wallet stays raw text and accepts kBadWallet (see above), but the VSync wallet
  // is decoded and its checksum refused. The outer object may hold only one variant, and 1e3 is
  // refused even though its value is whole.
  const Case cases[] = {
      {"bad wallet checksum in vsync",
       R"({"SyncMessage":{"peerid":")" + kPeer + R"(","msg":"m","wallet":")" + kBadWallet +
           R"(","ip":"i","join_date":"d"}})",
       "Invalid checksum"},
      {"outnode array with a third element", R"({"Outnode":[")" + kPeer + R"(",true,1]})",
       "trailing characters"},
      {"outnode array too short", R"({"Outnode":[")" + kPeer + R"("]})",
       "invalid length 1, expected struct Outnode with 2 elements"},
      {"validator request empty array", R"({"ValidatorReq":[]})",
       "invalid length 0, expected struct ValidatorReq with 1 element"},
      {"relay sync short", R"({"RelaySync":[")" + kPeer + R"("]})",
       "invalid length 1, expected struct RelaySync with 3 elements"},
      {"vsync short", R"({"SyncMessage":[")" + kPeer + R"("]})",
       "invalid length 1, expected struct VSync with 6 elements"},
      {"empty outnode", R"({"Outnode":{}})", "missing field `peerid`"},
      {"vsync without ip",
       R"({"SyncMessage":{"peerid":")" + kPeer + R"(","msg":"m","wallet":")" + kWallet +
           R"(","join_date":"d"}})",
       "missing field `ip`"},
      {"repeated key", R"({"Outnode":{"peerid":")" + kPeer + R"(","peerid":")" + kPeer + R"("}})",
       "duplicate field `peerid`"},
      {"repeated waiting", R"({"SyncMessage":{"waiting":1,"waiting":2,)" + kVSyncBody + "}}",
       "duplicate field `waiting`"},
      {"second entry", R"({"Outnode":{"peerid":")" + kPeer + R"(","leader":true},"x":1})", ""},
      {"bare variant name", R"("Outnode")", "invalid type: unit variant, expected newtype variant"},
      {"unknown variant", R"({"outnode":{}})",
       "unknown variant `outnode`, expected one of `BlockMessage`, `Transaction`, `Outnode`, "
       "`SyncMessage`, `ValidatorReq`, `RelaySync`"},
      {"not an object", "[1]", ""},
      {"number", "5", ""},
      {"empty text", "", ""},
      {"trailing characters", R"({"ValidatorReq":{"peerid":")" + kPeer + R"("}} x)",
       "trailing characters"},
      {"bad peer id", R"({"ValidatorReq":{"peerid":"nope"}})",
       "invalid value: string \"nope\", expected valid peer id"},
      {"fraction in waiting", R"({"SyncMessage":{"waiting":1.5,)" + kVSyncBody + "}}",
       "invalid type: floating point"},
      {"exponent in waiting", R"({"SyncMessage":{"waiting":1e3,)" + kVSyncBody + "}}",
       "invalid type"},
      {"string leader", R"({"Outnode":{"peerid":")" + kPeer + R"(","leader":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {"record as string", R"({"Outnode":"x"})",
       "invalid type: string \"x\", expected struct Outnode"},
  };
  for (const auto& c : cases) {
    auto read = gossip_message_from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    if (!c.error_start.empty()) {
      // rfind with start 0 can only match at position 0, so a result of 0 means the error begins
      // with error_start.
      EXPECT_EQ(read.error().rfind(c.error_start, 0), 0u) << c.name << ": " << read.error();
    }
  }
}

TEST(NodeMessages, RequestVariantIsSpelledOutNode) {
  const std::string body = R"({"peerid":")" + kPeer + R"(","leader":true})";
  // The request reader only knows OutNode, the gossip reader only knows Outnode, and each refuses
  // the other's spelling, as the last line checks.
  auto wrong = request_from_json(R"({"Outnode":)" + body + "}");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("unknown variant `Outnode`, expected one of `Handshake`, "
                                "`Transaction`, `StartSyncing`, `OutNode`, `SyncMessage`",
                                0),
            0u)
      << wrong.error();
  auto right = request_from_json(R"({"OutNode":)" + body + "}");
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_EQ(std::get<Outnode>(*right), (Outnode{peer(1), true}));
  EXPECT_FALSE(gossip_message_from_json(R"({"OutNode":)" + body + "}").ok());
}

TEST(NodeMessages, ErrorsCarryTheirPlace) {
  auto read = gossip_message_from_json("{\"Outnode\":\n{}}");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "missing field `peerid` at line 2 column 2");
}

TEST(NodeMessages, DeeplyNestedUnknownValuesAreSkippedWithoutSpendingTheBudget) {
  // 100000 nested arrays as the value of an unknown key must still read. Skipped values are not
  // counted against the depth limit that refused deep nesting elsewhere.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto skipped = gossip_message_from_json(R"({"Outnode":{"x":)" + deep + R"(,"peerid":")" + kPeer +
                                          R"(","leader":true}})");
  EXPECT_TRUE(skipped.ok()) << skipped.error();
}

TEST(Handshake, ReadsBothFormsOfFirstNode) {
  struct Case {
    const char* name;
    std::string first_node;
    bool ok;
    FirstNode expected;
  };
  // first_node may be a string or an object with one key whose value is null. Names are
  // case-sensitive, and expected is unused when ok is false.
  const Case cases[] = {
      {"string Yes", R"("Yes")", true, FirstNode::Yes},
      {"string No", R"("No")", true, FirstNode::No},
      {"object Yes", R"({"Yes":null})", true, FirstNode::Yes},
      {"object No with spaces", R"({ "No" : null })", true, FirstNode::No},
      {"lower case", R"("yes")", false, FirstNode::No},
      {"object with a value", R"({"Yes":1})", false, FirstNode::No},
      {"object with two entries", R"({"Yes":null,"No":null})", false, FirstNode::No},
      {"number", "0", false, FirstNode::No},
  };
  for (const auto& c : cases) {
    // kBadWallet is accepted here: the handshake wallet is kept as text and its checksum is not
    // checked.
    const std::string text = R"({"wallet":")" + kBadWallet + R"(","first_node":)" + c.first_node +
                             R"(,"is_alone":false,"status":"s"})";
    auto read = read_handshake_json(text);
    ASSERT_EQ(read.ok(), c.ok) << c.name << (read.ok() ? "" : ": " + read.error());
    if (c.ok) {
      EXPECT_EQ(read->first_node, c.expected) << c.name;
      EXPECT_EQ(read->wallet, kBadWallet);
    }
  }
  auto unknown =
      read_handshake_json(R"({"wallet":"w","first_node":"yes","is_alone":true,"status":"s"})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("unknown variant `yes`, expected `Yes` or `No`", 0), 0u)
      << unknown.error();
  // The array form has 3 elements where Handshake has 4 fields.
  auto array = read_handshake_json(R"(["w","No",true])");
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().rfind("invalid length 3, expected struct Handshake with 4 elements", 0),
            0u);
  // A plain string is refused because a Handshake must be a record.
  auto string = read_handshake_json(R"("relay busy")");
  ASSERT_FALSE(string.ok());
  EXPECT_EQ(
      string.error().rfind("invalid type: string \"relay busy\", expected struct Handshake", 0), 0u)
      << string.error();
}

}  // namespace
}  // namespace qv::wire

namespace qv::wire {
namespace {

TEST(NodeMessages, DamagedMessagesGiveAnErrorNeverACrash) {
  // The fixed seed makes each run repeat the same damage. A damaged message may be accepted or
  // refused, because the results are ignored.
  std::mt19937 random(5);
  const std::string base = write_gossip_message_json(vsync(3));
  for (int round = 0; round < 20'000; ++round) {
    std::string input = base;
    // Each round overwrites 2 random characters and feeds the same text to both readers. The test
    // passes by getting through all 20000 rounds.
    for (int c = 0; c < 2; ++c) input[random() % input.size()] = static_cast<char>(random());
    auto gossip = gossip_message_from_json(input);
    auto request = request_from_json(input);
    (void)gossip;
    (void)request;
  }
  SUCCEED();
}

}  // namespace
}  // namespace qv::wire
