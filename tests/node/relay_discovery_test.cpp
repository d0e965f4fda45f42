// Relay discovery against a real HTTPS server on loopback (test CA through SSL_CERT_FILE), the
// in-memory database and a recording network for the dial.
#include "node/relay_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "chain/bson_reader.h"
#include "store/database.h"
#include "sync_test_support.h"
#include "test_http_server.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

using testing::TestHttpServer;
using testing::TestResponse;

// Stands in for the network. Each address passed to dial is recorded and the configured outcome is
// returned. That outcome starts as `started`, and tests replace it to reach the refusal paths.
// publish and send_request do nothing.
struct RecordingNetwork : consensus::Network {
  std::vector<std::string> dialled;
  consensus::DialOutcome outcome{consensus::DialOutcome::Kind::started, "", ""};
  Status publish(std::string_view, std::string) override { return {}; }
  consensus::DialOutcome dial(std::string_view address) override {
    dialled.emplace_back(address);
    return outcome;
  }
  void send_request(const chain::PeerId&, std::string) override {}
};

// Makes the relay choice predictable: uniform_int returns low + pick. It also fails the test when
// that value is not below high, so a pick past the end of the given range shows up at once.
struct FixedRandom : consensus::RandomSource {
  std::int64_t pick = 0;
  std::int64_t uniform_int(std::int64_t low, std::int64_t high) override {
    EXPECT_LT(low + pick, high);
    return low + pick;
  }
};

// Reads back the documents of collection `name` as Relays, in cursor order. It stops at the end or
// at the first cursor error, and each document it reaches must decode as a relay.
std::vector<chain::Relay> stored_relays(const store::Database& db, std::string_view name) {
  std::vector<chain::Relay> out;
  auto cursor = db.collection(name).find(store::Document{});
  while (true) {
    auto next = cursor->next();
    if (!next.ok() || !next->has_value()) break;
    out.push_back(*chain::read_relay_bson(*(*next)->bson()));
  }
  return out;
}

// Serves one relay-list answer over verified HTTPS for the duration of a test.
class RelayListService {
 public:
  // The TLS material is built first and the server is started on port 0, so the system picks a
  // free port, which host() reports. The CA certificate is then written to the temporary directory
  // and SSL_CERT_FILE is pointed at it, so the client under test verifies the server against that
  // test CA. Every request gets the same response, whatever its target.
  explicit RelayListService(TestResponse response)
      : tls_(testing::make_test_tls("127.0.0.1")),
        server_(
            "127.0.0.1", 0, [response](const std::string&) { return response; }, tls_) {
    testing::write_file(dir_.path() / "ca.pem", tls_.ca_pem);
    ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
  }
  // SSL_CERT_FILE is cleared on destruction, so a later test does not inherit the test CA.
  ~RelayListService() { ::unsetenv("SSL_CERT_FILE"); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // The request targets the server has seen; they show which path the client asked for.
  std::vector<std::string> targets() { return server_.targets(); }

 private:
  // Members are built in declaration order: the temporary directory first, then tls_. server_
  // takes tls_ in its constructor, so tls_ must stay declared before server_.
  testing::TempWorkingDir dir_;
  testing::TestTls tls_;
  TestHttpServer server_;
};

// Builds a one-chunk response with the given status and Content-Type. Tests then change the
// chunks, lengths or pauses on the returned copy.
TestResponse json_answer(int status, std::string body, std::string type = "application/json") {
  TestResponse response;
  response.status = status;
  response.headers = {{"Content-Type", type}};
  response.chunks = {std::move(body)};
  return response;
}

// Three relays in the shapes the parser must accept: a plain object, an object with an unknown
// extra field, and a two-element array holding address then wallet.
constexpr const char* kThree =
    R"({"status":"success","data":[{"addr":"/ip4/10.0.0.1/tcp/1","wallet":"w1"},)"
    R"({"addr":"/ip4/10.0.0.2/tcp/2","wallet":"w2","extra":1},["/ip4/10.0.0.3/tcp/3","w3"]]})";

TEST(FetchRelayList, StoresEveryListedRelayWithoutPeerId) {
  RelayListService service(json_answer(200, kThree));
  const store::Database db = store::open_memory_database();
  ASSERT_TRUE(fetch_relay_list(db, service.host()).ok());
  // Exactly one request reached the server, and it was for the relay-list path.
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/api/relays"});
  const auto relays = stored_relays(db, "relays");
  ASSERT_EQ(relays.size(), 3u);
  // The stored relay has no peer id and takes its wallet and address from the object. The order of
  // the list is kept, since the array-form entry is the third.
  EXPECT_EQ(relays[0], (chain::Relay{std::nullopt, "w1", "/ip4/10.0.0.1/tcp/1"}));
  EXPECT_EQ(relays[2].addr, "/ip4/10.0.0.3/tcp/3");
  // Beyond the decoded struct, the raw BSON must hold a peerid field of type null, not merely lack
  // one.
  auto first = db.collection("relays").find_one(store::Document{});
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, (*first)->bson(), "peerid"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_NULL);
}

TEST(FetchRelayList, AnswersThatAreRefused) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A valid list that is empty, or whose status is not success, gives the "no relay" text. A body
  // that is not JSON, an entry without a wallet, or trailing bytes after the JSON give the cast
  // error instead.
  const std::vector<Case> cases = {
      {200, R"({"status":"success","data":[]})",
       "there is no any relay in the network! please try later."},
      {200, R"({"status":"error","data":[{"addr":"a","wallet":"w"}]})",
       "there is no any relay in the network! please try later."},
      {500, "<html>Internal error</html>", "Error while cast response to json - addresses(47)"},
      {200, R"({"status":"success","data":[{"addr":"a"}]})",
       "Error while cast response to json - addresses(47)"},
      {200, std::string(R"({"status":"success","data":[]})") + "x",
       "Error while cast response to json - addresses(47)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RelayListService service(json_answer(c.status, c.body));
    const store::Database db = store::open_memory_database();
    const Status result = fetch_relay_list(db, service.host());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    // Every refusal leaves the relays collection empty, so nothing is stored before the whole
    // answer has been checked.
    EXPECT_EQ(*db.collection("relays").count(store::Document{}), 0u);
  }
}

TEST(FetchRelayList, AcceptsAListOnAnErrorStatusAndAfterANewline) {
  // A 404 status does not stop a valid list. Whitespace after the JSON counts as its end, not as
  // trailing bytes.
  RelayListService service(json_answer(404,
                                       R"({"status":"success","data":[{"addr":"a","wallet":"w"}]})"
                                       "\n"));
  const store::Database db = store::open_memory_database();
  EXPECT_TRUE(fetch_relay_list(db, service.host()).ok());
  EXPECT_EQ(*db.collection("relays").count(store::Document{}), 1u);
}

TEST(FetchRelayList, NoAnswerOrABrokenBodyIsAGettingError) {
  const store::Database db = store::open_memory_database();
  // Nothing is expected to answer on loopback port 9, so the connection fails. The fetch reports
  // the getting error, not the cast error.
  EXPECT_EQ(fetch_relay_list(db, "127.0.0.1:9").error(), "Error from getting data - addresses(50)");
  // The response declares 500 bytes but sends a cut-off body, so the read fails before any JSON
  // parsing. The same database is reused because nothing gets stored.
  TestResponse cut = json_answer(200, R"({"status":"success")");
  cut.declared_length = 500;
  RelayListService service(cut);
  EXPECT_EQ(fetch_relay_list(db, service.host()).error(),
            "Error from getting data - addresses(50)");
}

// The list is small: a body past the limit is no answer, whether it declares its length or ends
// with the connection, and whether the limit is passed in one piece or over several.
TEST(FetchRelayList, ABodyPastItsLimitIsAGettingError) {
  const std::string list = R"({"status":"success","data":[{"addr":"a","wallet":"w"}]})";
  RelayListLimits limits;
  // The list is 55 bytes, so the limit is 56. The list plus one newline is exactly at the limit
  // and accepted; with two newlines it is 57 bytes, one past it.
  limits.max_body_bytes = list.size() + 1;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool declare_length;
    bool accepted;
  };
  const Case cases[] = {
      {"at the limit", {list + "\n"}, true, true},
      {"at the limit, undeclared", {list, "\n"}, false, true},
      {"declared past it", {list + "\n\n"}, true, false},
      {"undeclared past it", {list + "\n", "\n"}, false, false},
      {"far past it in pieces",
       {list, std::string(4096, ' '), std::string(4096, ' ')},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestResponse response = json_answer(200, "");
    response.chunks = c.chunks;
    response.declare_length = c.declare_length;
    // With no pause between chunks, only the byte count decides the outcome, not the timing
    // limits.
    response.pause = std::chrono::milliseconds(0);
    RelayListService service(response);
    const store::Database db = store::open_memory_database();
    const Status result = fetch_relay_list(db, service.host(), limits);
    if (c.accepted) {
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*db.collection("relays").count(store::Document{}), 1u);
    } else {
      // A body over the limit is a getting error even when its first bytes already form a complete
      // list.
      EXPECT_EQ(result.error(), "Error from getting data - addresses(50)");
      EXPECT_EQ(*db.collection("relays").count(store::Document{}), 0u);
    }
  }
}

// A service that drips a valid list: without limits it would be accepted in the end; one that
// stalls between bytes, or one that takes longer than the deadline, is no answer.
TEST(FetchRelayList, ADrippingServiceIsAGettingError) {
  const std::string list = R"({"status":"success","data":[{"addr":"a","wallet":"w"}]})";
  // Splits the 55-byte list into pieces of `piece` bytes, the last one possibly shorter, with
  // `pause` as the server's delay between pieces.
  auto dripped = [&](std::size_t piece, std::chrono::milliseconds pause) {
    TestResponse response = json_answer(200, "");
    response.chunks.clear();
    for (std::size_t at = 0; at < list.size(); at += piece)
      response.chunks.push_back(list.substr(at, piece));
    response.pause = pause;
    return response;
  };
  struct Case {
    std::string name;
    TestResponse response;
    RelayListLimits limits;
  };
  RelayListLimits stall;
  stall.stall_timeout = std::chrono::seconds(1);
  RelayListLimits deadline;
  deadline.deadline = std::chrono::milliseconds(1000);
  // Stall case: 28 and 27 bytes with 2.5 s between them, past the 1 s stall timeout. Deadline
  // case: 55 one-byte pieces 50 ms apart, about 2.7 s in all, past the 1 s deadline although no
  // single gap is long.
  const Case cases[] = {
      {"a stall between pieces", dripped(list.size() / 2 + 1, std::chrono::milliseconds(2500)),
       stall},
      {"past the deadline", dripped(1, std::chrono::milliseconds(50)), deadline},
  };
  // The same drip within the default limits is a list like any other.
  {
    // This passing shows that the default limits allow 50 ms gaps and about 2.7 s in total. So the
    // failures below come from the tightened limits alone.
    RelayListService service(dripped(1, std::chrono::milliseconds(50)));
    const store::Database db = store::open_memory_database();
    const Status result = fetch_relay_list(db, service.host());
    EXPECT_TRUE(result.ok()) << result.error();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayListService service(c.response);
    const store::Database db = store::open_memory_database();
    EXPECT_EQ(fetch_relay_list(db, service.host(), c.limits).error(),
              "Error from getting data - addresses(50)");
    EXPECT_EQ(*db.collection("relays").count(store::Document{}), 0u);
  }
}

TEST(FetchRelayList, AnUntrustedCertificateIsNoAnswer) {
  // The server presents a certificate from a separately made test CA that is never written out,
  // and SSL_CERT_FILE is cleared. Verification therefore fails, and the answer counts as missing.
  const testing::TestTls other = testing::make_test_tls("127.0.0.1");
  TestHttpServer server(
      "127.0.0.1", 0, [](const std::string&) { return json_answer(200, kThree); }, other);
  ::unsetenv("SSL_CERT_FILE");
  const store::Database db = store::open_memory_database();
  EXPECT_EQ(fetch_relay_list(db, "127.0.0.1:" + std::to_string(server.port())).error(),
            "Error from getting data - addresses(50)");
}

// The wallet text of the one listed relay arrives in the charset that Content-Type names: a
// single-byte one and multi-byte ones.
TEST(FetchRelayList, DecodesTheBodyByItsCharset) {
  struct Case {
    std::string wallet;  // in the charset
    std::string content_type;
    std::string expected;  // UTF-8
  };
  // Each case sends one wallet in a charset named by Content-Type and expects it stored in UTF-8.
  // This shows the body is converted before its JSON is read.
  const std::vector<Case> cases = {
      {"caf\xE9", "application/json; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"\xB1\xE1", "application/json; charset=iso-8859-2", "\xC4\x85\xC3\xA1"},
      {"\x82\xA0\x82\xA2", "application/json; charset=Shift_JIS", "\xE3\x81\x82\xE3\x81\x84"},
      {"\xC4\xE3\xBA\xC3", "application/json; charset=gbk", "\xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    RelayListService service(json_answer(
        200, "{\"status\":\"success\",\"data\":[{\"addr\":\"a\",\"wallet\":\"" + c.wallet + "\"}]}",
        c.content_type));
    const store::Database db = store::open_memory_database();
    EXPECT_TRUE(fetch_relay_list(db, service.host()).ok());
    const auto relays = stored_relays(db, "relays");
    EXPECT_EQ(relays.size(), 1u);
    // The guard keeps a wrong count from indexing past the end after EXPECT_EQ has already
    // reported it.
    if (!relays.empty()) {
      EXPECT_EQ(relays[0].wallet, c.expected);
    }
  }
}

TEST(DecodeBodyText, FollowsTheBomThenTheCharsetThenUtf8) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string expected;
  };
  // A byte-order mark decides first and is dropped from the output; next comes the charset
  // parameter, then UTF-8. The parameter name is matched without regard to case, and its value may
  // be quoted. An unknown charset name falls back to UTF-8. Bytes that are invalid in the chosen
  // encoding, including broken or odd-length UTF-16, are replaced.
  const std::vector<Case> cases = {
      {"plain", "", "plain"},
      {"caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=latin1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; Charset=\"iso-8859-1\"", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      // Every charset that ICU's converters know, by any of its names.
      {"\xB1\xE1", "text/plain; charset=iso-8859-2", "\xC4\x85\xC3\xA1"},
      {"\xB1\xE1", "text/plain; charset=Latin2", "\xC4\x85\xC3\xA1"},
      {"\xCF\xF0\xE8", "text/plain; charset=windows-1251", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"\xF0\xD2\xC9", "text/plain; charset=koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
      {"\xC4\xE3", "text/plain; charset=GBK", "\xE4\xBD\xA0"},
      {"\xA4\xA4", "text/plain; charset=big5", "\xE4\xB8\xAD"},
      {"\xB0\xA1", "text/plain; charset=euc-kr", "\xEA\xB0\x80"},
      // Bytes invalid in the charset: a lead byte without its trail, an unassigned byte.
      {"a\x82", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD"},
      {"\xA1", "text/plain; charset=iso-8859-8", "\xEF\xBF\xBD"},
      // ICU's option and package syntax is never reached from a label.
      {"\xB1", "text/plain; charset=iso-8859-2,swaplfnl", "\xEF\xBF\xBD"},
      {"\xB1", "text/plain; charset=../iso-8859-2", "\xEF\xBF\xBD"},
      {"a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE2\x82", "", "a\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=latin1", "hi"},
      {"\xEF\xBB\xBF\xD0\x9F", "text/plain; charset=koi8-r", "\xD0\x9F"},
      {std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "charset=utf-8", "hi"},
      {std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {std::string("\0h\0i", 4), "text/plain; charset=utf-16be", "hi"},
      {std::string("\xFF\xFE\x00\xD8h\0", 6), "", "\xEF\xBF\xBDh"},
      {std::string("\xFF\xFEh\0i", 5), "", "h\xEF\xBF\xBD"},
      {std::string("\xFF\xFE\x00\xDCh\0", 6), "", "\xEF\xBF\xBDh"},
      {std::string("\xFF\xFEh\0\x00\xD8", 6), "", "h\xEF\xBF\xBD"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected);
  }
}

// Inserts one relay per address, with no peer id and the wallet "w-" followed by the address. An
// ASSERT inside this void helper ends only the helper, not the calling test.
void store_relays(const store::Database& db, const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    auto document = wire::relay_to_document(chain::Relay{std::nullopt, "w-" + addr, addr});
    ASSERT_TRUE(db.collection("relays").insert_one(store::Document::copy_of(*document)).ok());
  }
}

TEST(DialRelays, MovesThePickedRelayToRelayAndDialsIt) {
  const store::Database db = store::open_memory_database();
  // Four relays are stored, and an older relay already sits in "relay". With pick 1, the second
  // relay in read order is chosen.
  store_relays(db, {"/ip4/10.0.0.1/tcp/1", "/ip4/10.0.0.2/tcp/2", "/ip4/10.0.0.3/tcp/3"});
  store_relays(db, {"/ip4/10.0.0.9/tcp/9"});
  ASSERT_TRUE(db.collection("relay")
                  .insert_one(store::Document::copy_of(*wire::relay_to_document(
                      chain::Relay{std::nullopt, "old", "/ip4/1.1.1.1/tcp/1"})))
                  .ok());
  RecordingNetwork network;
  FixedRandom random;
  random.pick = 1;
  testing::RecordingEvents events;
  ASSERT_TRUE(dial_relays(db, network, random, events).ok());
  EXPECT_EQ(events.statuses(), std::vector<std::string>{"Relays found, Start dialing..."});
  EXPECT_EQ(network.dialled, std::vector<std::string>{"/ip4/10.0.0.2/tcp/2"});
  const auto in_use = stored_relays(db, "relay");
  ASSERT_EQ(in_use.size(), 1u);
  // The picked relay replaces the old entry, so "relay" holds only the one being dialled. It also
  // leaves "relays", which goes from 4 to 3.
  EXPECT_EQ(in_use[0],
            (chain::Relay{std::nullopt, "w-/ip4/10.0.0.2/tcp/2", "/ip4/10.0.0.2/tcp/2"}));
  EXPECT_EQ(stored_relays(db, "relays").size(), 3u);
}

TEST(DialRelays, ASingleRelayIsAlwaysPickedAndADuplicateAddrLosesOneCopy) {
  const store::Database db = store::open_memory_database();
  store_relays(db, {"/ip4/10.0.0.1/tcp/1"});
  RecordingNetwork network;
  FixedRandom random;
  testing::RecordingEvents events;
  // With one stored relay and pick 0, the only choice is taken and moved out, leaving "relays"
  // empty.
  ASSERT_TRUE(dial_relays(db, network, random, events).ok());
  EXPECT_TRUE(stored_relays(db, "relays").empty());

  // Two documents share one address. One dial removes only one copy, and "relay" still holds a
  // single entry.
  store_relays(db, {"/ip4/10.0.0.5/tcp/5", "/ip4/10.0.0.5/tcp/5"});
  ASSERT_TRUE(dial_relays(db, network, random, events).ok());
  EXPECT_EQ(stored_relays(db, "relays").size(), 1u);
  EXPECT_EQ(stored_relays(db, "relay").size(), 1u);
}

TEST(DialRelays, FailuresWithoutAFixedText) {
  const store::Database db = store::open_memory_database();
  RecordingNetwork network;
  FixedRandom random;
  testing::RecordingEvents events;
  // With no stored relays, the call fails before any dial.
  EXPECT_EQ(dial_relays(db, network, random, events).error(), "There is no relay to dial");

  store_relays(db, {"garbage"});
  // An unparsable outcome becomes an error that quotes the stored address.
  network.outcome = {consensus::DialOutcome::Kind::unparsable, "", ""};
  EXPECT_EQ(dial_relays(db, network, random, events).error(),
            "Relay address is not a valid multiaddr: garbage");
  // The picked relay was moved before the dial, as the node task expects.
  EXPECT_EQ(stored_relays(db, "relay").size(), 1u);

  store_relays(db, {"/ip4/10.0.0.1/tcp/1"});
  // A refused outcome passes its third field on as the reason in the error text.
  network.outcome = {consensus::DialOutcome::Kind::refused, "", "no transport"};
  EXPECT_EQ(dial_relays(db, network, random, events).error(),
            "Dialing relay was refused: no transport");

  ASSERT_TRUE(
      db.collection("relays").insert_one(*store::Document::from_json(R"({"addr": 5})")).ok());
  EXPECT_EQ(dial_relays(db, network, random, events).error(), "Failed to read stored relays");
}

TEST(DialRelays, ARefusedStatusEventStopsBeforeAnythingChanges) {
  const store::Database db = store::open_memory_database();
  store_relays(db, {"/ip4/10.0.0.1/tcp/1"});
  RecordingNetwork network;
  FixedRandom random;
  testing::RecordingEvents events;
  // The first status event fails, and its error is returned as is. The event comes first, so no
  // relay is moved and nothing is dialled.
  events.fail_after = 0;
  EXPECT_EQ(dial_relays(db, network, random, events).error(), "window is gone");
  EXPECT_EQ(stored_relays(db, "relays").size(), 1u);
  EXPECT_TRUE(network.dialled.empty());
}

}  // namespace
}  // namespace qv::node
