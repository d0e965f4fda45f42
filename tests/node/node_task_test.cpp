// The whole node task against a small local network: the web service's relay list over verified
// HTTPS, and a relay that is a real libp2p peer on loopback (gossipsub on "Validators" and
// "/qz/1.0"). As the network's first node the task empties the database, dials the relay from
// the list, greets it, makes and publishes the chain's first block, and ends when the relay goes
// away; an address that is no wallet ends it at once.
#include "node/node_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../p2p/gossip_fixture.h"
#include "../p2p/host_fixture.h"
#include "chain/keypair.h"
#include "chain/wallet_key.h"
#include "consensus/amount_rules.h"
#include "consensus/wallets.h"
#include "node/connection_events.h"
#include "node/snapshot_sync.h"
#include "node/swarm_network.h"
#include "node/swarm_setup.h"
#include "store/chain_database.h"
#include "sync_test_support.h"
#include "test_http_server.h"
#include "wire/envelopes.h"
#include "wire/messages.h"

namespace qv::node {
namespace {

using namespace std::chrono_literals;

// Events and log lines from the node's thread, read by the test's.
class SharedRecord final : public EventSink, public LogSink {
 public:
  // Emissions after the first `accepted` ones are refused (as when the window has gone).
  explicit SharedRecord(std::size_t accepted = SIZE_MAX) : accepted_(accepted) {}
  Status emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (events_.size() >= accepted_) {
      ++refused_;
      return Error{"the window is gone"};
    }
    events_.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  std::size_t refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  void write_log(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Everything recorded, for a failure's message.
  std::string dump() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [event, payload] : events_) out += "event " + event + " " + payload + "\n";
    for (const auto& line : lines_) out += "log " + line + "\n";
    return out;
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [event, payload] : events_) {
      if (event == name) found.push_back(payload);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::size_t accepted_;
  std::size_t refused_ = 0;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> lines_;
};

std::string text_payload(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The relay: a libp2p peer subscribed to "Validators" that reads requests on "/qz/1.0".
std::unique_ptr<p2p::Host> make_relay(p2p::testing::NetworkThread& network,
                                      const std::string& ip = "127.0.0.1") {
  p2p::HostConfig config;
  config.behaviours = {p2p::HostBehaviour::gossipsub, p2p::HostBehaviour::request_response,
                       p2p::HostBehaviour::ping};
  config.gossipsub = node_gossipsub_config();
  config.gossip_topics = {kGossipTopic};
  config.request_response.protocol = kRequestProtocol;
  config.listen_addresses = {"/ip4/" + ip + "/tcp/0"};
  return p2p::Host::create(network.executor(), p2p::Keypair::generate(), std::move(config)).value();
}

// Hands the host's events to `take` until it says it has all it waits for, or the deadline.
template <typename Take>
void take_events(p2p::Host& host, std::chrono::steady_clock::time_point deadline, Take take) {
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<p2p::SwarmEvent> event = host.try_next_event();
    if (!event) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (take(*event)) return;
  }
}

// Runs the node task on its own thread; the test fails (and the process ends) when it does not
// end in time, so a hanging task can't hold the suite.
class NodeRun {
 public:
  NodeRun(SharedRecord& record, std::string phrase, std::string address, NodeTaskSettings settings)
      : done_(ended_.get_future()),
        thread_([&record, phrase = std::move(phrase), address = std::move(address),
                 settings = std::move(settings), this] {
          start_node(record, record, phrase, address, settings);
          ended_.set_value();
        }) {}
  ~NodeRun() {
    if (done_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the node task did not end";
      std::_Exit(1);
    }
    thread_.join();
  }

 private:
  std::promise<void> ended_;
  std::future<void> done_;
  std::thread thread_;
};

TEST(NodeTask, AsTheFirstNodeItDialsTheListedRelayAndPublishesTheFirstBlock) {
  testing::TempWorkingDir directory;
  p2p::testing::NetworkThread network;
  std::unique_ptr<p2p::Host> relay = make_relay(network);
  const std::string relay_address =
      relay->listen_addresses().front().to_string() + "/p2p/" + relay->local_peer_id().to_text();
  const chain::GeneratedKeypair relay_wallet = chain::generate_keypair();
  const std::string relay_wallet_text = chain::WalletKey(relay_wallet.public_key).to_text();

  testing::TestTls tls = testing::make_test_tls("127.0.0.1");
  testing::write_file(directory.path() / "ca.pem", tls.ca_pem);
  ::setenv("SSL_CERT_FILE", (directory.path() / "ca.pem").c_str(), 1);
  testing::TestHttpServer service(
      "127.0.0.1", 0,
      [&](const std::string&) {
        testing::TestResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.chunks = {R"({"status":"success","data":[{"addr":")" + relay_address +
                           R"(","wallet":")" + relay_wallet_text + R"("}]})"};
        return response;
      },
      tls);

  const chain::GeneratedKeypair own = chain::generate_keypair();
  const std::string own_address = chain::WalletKey(own.public_key).to_text();
  SharedRecord record;
  chain::Block first_block;
  {
    NodeTaskSettings settings;
    settings.web_service_host = "127.0.0.1:" + std::to_string(service.port());
    settings.internet_check_host = "localhost";
    NodeRun run(record, own.phrase, own_address, settings);

    // Whatever happens below, the relay goes away at the end, so that the node task ends.
    struct ShutDown {
      p2p::Host& host;
      ~ShutDown() { host.shutdown(); }
    } shut_down{*relay};

    // The handshake, answered once the node's subscription is in too (they come in either
    // order), so that the node's first block has a peer to go to.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<p2p::InboundRequest> handshake;
    bool subscribed = false;
    take_events(*relay, deadline, [&](const p2p::SwarmEvent& event) {
      if (auto* request = std::get_if<p2p::InboundRequest>(&event)) handshake = *request;
      if (std::holds_alternative<p2p::GossipSubscription>(event)) subscribed = true;
      return handshake && subscribed;
    });
    ASSERT_TRUE(handshake);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(*wire::read_request_envelope_cbor(handshake->data), R"({"Handshake":"handshake"})");
    std::this_thread::sleep_for(300ms);
    p2p::Bytes answer;
    wire::write_response_envelope_cbor(R"({"wallet":")" + relay_wallet_text +
                                           R"(","first_node":"Yes","is_alone":true,"status":"ok"})",
                                       answer);
    relay->send_response(handshake->request, std::move(answer));

    // The node's own validator record and its first block on the topic, in either order.
    std::optional<p2p::InboundRequest> announcement;
    std::optional<p2p::GossipMessageReceived> gossip;
    take_events(*relay, deadline, [&](const p2p::SwarmEvent& event) {
      if (auto* request = std::get_if<p2p::InboundRequest>(&event)) announcement = *request;
      if (auto* message = std::get_if<p2p::GossipMessageReceived>(&event)) gossip = *message;
      return announcement && gossip;
    });
    ASSERT_TRUE(announcement) << record.dump();
    EXPECT_NE(wire::read_request_envelope_cbor(announcement->data)->find("SyncMessage"),
              std::string::npos);
    ASSERT_TRUE(gossip) << record.dump();
    Result<wire::GossipMessage> message = wire::gossip_message_from_json(
        std::string_view(reinterpret_cast<const char*>(gossip->data.data()), gossip->data.size()));
    ASSERT_TRUE(message.ok()) << message.error();
    first_block = std::get<chain::BlockMessage>(*message).block;
    EXPECT_EQ(first_block.header.number, 1);
    EXPECT_EQ(first_block.header.signature.key, chain::WalletKey(own.public_key));

    // The relay goes away (shut_down): the node has no relay left and ends.
  }
  ::unsetenv("SSL_CERT_FILE");

  const std::vector<std::string> status = record.payloads("status");
  const std::vector<std::string> expected_order = {
      "Check your internet...", "Your internet is connected",
      "Checking for relays...", "Relays found, Start dialing...",
      "Handshaking...",         "Syncing Completed"};
  auto at = status.begin();
  for (const std::string& text : expected_order) {
    at = std::find(at, status.end(), text_payload(text));
    EXPECT_NE(at, status.end()) << text;
  }
  EXPECT_EQ(record.payloads("relay"),
            std::vector<std::string>{text_payload(relay->local_peer_id().to_text())});
  EXPECT_EQ(record.payloads("block"), std::vector<std::string>{text_payload("1")});
  EXPECT_EQ(record.payloads("error"),
            std::vector<std::string>{text_payload("Your connection is lost, please try again.")});
  EXPECT_EQ(service.targets(), std::vector<std::string>{"/api/relays"});

  // The first block stays in the node's database.
  Result<store::Database> database = store::connect_database();
  ASSERT_TRUE(database.ok());
  Result<std::optional<chain::Block>> last = store::get_last_block(*database);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->header.number, 1);

  // Its payouts are credited as on any node that receives the block: each wallet holds what the
  // published block pays it, and the balance event tells the node's own.
  std::map<std::string, chain::Amount> paid;
  const chain::CoinbaseData& coinbase = first_block.body.coinbase.data;
  for (const chain::Transaction* payout :
       {&coinbase.reward, &coinbase.relay_fee, &coinbase.validator_fee}) {
    chain::Amount& sum = paid.try_emplace(payout->data.to.to_text()).first->second;
    sum = consensus::add_12(sum, payout->data.value).value();
  }
  const std::string own_text = chain::WalletKey(own.public_key).to_text();
  EXPECT_GT(paid[own_text], chain::Amount());
  EXPECT_EQ(paid.size(), 2u);  // the node's own wallet and the relay's
  for (const auto& [wallet, sum] : paid) {
    Result<chain::Amount> balance =
        consensus::get_balance(chain::WalletKey::from_text(wallet).value(), *database);
    ASSERT_TRUE(balance.ok()) << wallet << ": " << balance.error();
    EXPECT_EQ(*balance, sum) << wallet << " holds " << balance->to_text() << ", paid "
                             << sum.to_text();
  }
  EXPECT_EQ(record.payloads("balance"),
            std::vector<std::string>{text_payload(paid[own_text].to_text())});
}

TEST(NodeTask, AnAddressThatIsNoWalletEndsAtOnceWithoutTouchingTheDatabase) {
  testing::TempWorkingDir directory;
  SharedRecord record;
  start_node(record, record, "phrase", "5NotAnAddress", NodeTaskSettings{});
  EXPECT_TRUE(record.payloads("status").empty());
  EXPECT_TRUE(record.payloads("error").empty());
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "Quorvelane.db"));
}

// The web service (verified HTTPS on loopback) with the relay list it answers, and a relay that
// is our own libp2p peer.
class LocalNetwork {
 public:
  explicit LocalNetwork(const std::filesystem::path& directory,
                        const std::string& relay_ip = "127.0.0.1")
      : relay(make_relay(network, relay_ip)),
        tls_(testing::make_test_tls("127.0.0.1")),
        service_(
            "127.0.0.1", 0, [this](const std::string&) { return list_response(); }, tls_) {
    testing::write_file(directory / "ca.pem", tls_.ca_pem);
    ::setenv("SSL_CERT_FILE", (directory / "ca.pem").c_str(), 1);
    const std::string address =
        relay->listen_addresses().front().to_string() + "/p2p/" + relay->local_peer_id().to_text();
    relay_wallet = chain::WalletKey(chain::generate_keypair().public_key).to_text();
    set_list(R"({"status":"success","data":[{"addr":")" + address + R"(","wallet":")" +
             relay_wallet + R"("}]})");
  }
  ~LocalNetwork() { ::unsetenv("SSL_CERT_FILE"); }

  void set_list(std::string body) {
    std::lock_guard lock(mutex_);
    list_ = std::move(body);
  }
  std::size_t list_requests() { return service_.targets().size(); }
  NodeTaskSettings settings() const {
    NodeTaskSettings settings;
    settings.web_service_host = "127.0.0.1:" + std::to_string(service_.port());
    settings.internet_check_host = "localhost";
    return settings;
  }

  // The next handshake request a node sends the relay, with the peer that sent it. `meanwhile`
  // runs while the relay waits.
  std::optional<p2p::InboundRequest> next_handshake(const std::function<void()>& meanwhile = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (meanwhile) meanwhile();
      std::optional<p2p::SwarmEvent> event = relay->try_next_event();
      if (!event) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      auto* request = std::get_if<p2p::InboundRequest>(&*event);
      if (request != nullptr &&
          wire::read_request_envelope_cbor(request->data)->find("Handshake") != std::string::npos)
        return *request;
    }
    return std::nullopt;
  }
  void answer(const p2p::InboundRequest& request, const std::string& json) {
    p2p::Bytes envelope;
    wire::write_response_envelope_cbor(json, envelope);
    relay->send_response(request.request, std::move(envelope));
  }

  p2p::testing::NetworkThread network;
  std::unique_ptr<p2p::Host> relay;
  std::string relay_wallet;

 private:
  testing::TestResponse list_response() {
    testing::TestResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    std::lock_guard lock(mutex_);
    response.chunks = {list_};
    return response;
  }
  std::mutex mutex_;
  std::string list_;
  testing::TestTls tls_;
  testing::TestHttpServer service_;
};

TEST(NodeTask, AFailedHandshakeStartsANewPassWithANewIdentity) {
  testing::TempWorkingDir directory;
  LocalNetwork local(directory.path());
  const chain::GeneratedKeypair own = chain::generate_keypair();
  SharedRecord record;
  std::vector<p2p::PeerId> senders;
  testing::write_file(kLogFileName, "from before\n");
  {
    NodeRun run(record, own.phrase, chain::WalletKey(own.public_key).to_text(), local.settings());
    struct ShutDown {
      p2p::Host& host;
      ~ShutDown() { host.shutdown(); }
    } shut_down{*local.relay};
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // Each pass empties the log file before its event loop, which sends the handshake.
      std::optional<p2p::InboundRequest> handshake = local.next_handshake();
      ASSERT_TRUE(handshake) << record.dump();
      EXPECT_FALSE(std::filesystem::exists(kLogFileName));
      senders.push_back(handshake->peer);
      testing::write_file(kLogFileName, "from before\n");
      if (pass == 0)
        local.answer(*handshake, R"({"wallet":")" + local.relay_wallet +
                                     R"(","first_node":"No","is_alone":true,"status":"error"})");
    }
    // The relay goes away in the second pass: the node has no relay left and ends.
  }
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_NE(senders[0], senders[1]);
  EXPECT_EQ(local.list_requests(), 2u);  // each pass starts from an emptied database

  const std::vector<std::string> pass_start = {
      "Check your internet...", "Your internet is connected", "Checking for relays...",
      "Relays found, Start dialing...", "Handshaking..."};
  std::vector<std::string> expected = pass_start;
  expected.push_back("Handshake failed");
  expected.insert(expected.end(), pass_start.begin(), pass_start.end());
  const std::vector<std::string> status = record.payloads("status");
  auto at = status.begin();
  for (const std::string& text : expected) {
    at = std::find(at, status.end(), text_payload(text));
    ASSERT_NE(at, status.end()) << text << "\n" << record.dump();
    ++at;
  }
  EXPECT_EQ(std::count(status.begin(), status.end(), text_payload("Check your internet...")), 2);
  const std::vector<std::string> peer_ids = record.payloads("peerid");
  ASSERT_EQ(peer_ids.size(), 2u);
  EXPECT_EQ(peer_ids[0], text_payload(senders[0].to_text()));
  EXPECT_EQ(peer_ids[1], text_payload(senders[1].to_text()));
  EXPECT_EQ(record.payloads("error"),
            std::vector<std::string>{text_payload("Your connection is lost, please try again.")});
}

TEST(NodeTask, AFirstBlockThatDoesNotMatchStartsANewPass) {
  testing::TempWorkingDir directory;
  LocalNetwork local(directory.path());
  ASSERT_TRUE(testing::write_zip("snapshot.tmp",
                                 {{"dump/Quorvelane/persons.bson", testing::bson_dump({1})}}));
  const std::string zip = testing::read_file("snapshot.tmp");
  std::filesystem::remove("snapshot.tmp");
  auto answer_with = [](std::string body) {
    testing::TestResponse response;
    response.pause = 0ms;
    response.chunks = {std::move(body)};
    return response;
  };
  // The relay's snapshot endpoint on a free port of its address, handed to the node in its
  // settings, and the file server its answer points to.
  testing::TestHttpServer files("127.0.0.1", 0,
                                [&](const std::string&) { return answer_with(zip); });
  const std::string make_zip_res =
      R"({"status":"ok","url":")" + files.base_url() + R"(/snap","zip_name":"Quorvelane-1.zip"})";
  testing::TestHttpServer snapshot("127.0.0.1", 0,
                                   [&](const std::string&) { return answer_with(make_zip_res); });
  NodeTaskSettings settings = local.settings();
  settings.snapshot.port = snapshot.port();
  // A block that can't follow the node's (empty) chain.
  chain::BlockMessage message;
  message.block.header.number = 1;
  message.block.header.previous = "not the genesis";
  message.block.header.validator = to_chain_peer_id(local.relay->local_peer_id()).value();
  message.block.header.relay = message.block.header.validator;
  message.next_leader = message.block.header.validator;

  const chain::GeneratedKeypair own = chain::generate_keypair();
  SharedRecord record;
  std::vector<p2p::PeerId> senders;
  {
    NodeRun run(record, own.phrase, chain::WalletKey(own.public_key).to_text(), settings);
    struct ShutDown {
      p2p::Host& host;
      ~ShutDown() { host.shutdown(); }
    } shut_down{*local.relay};
    std::optional<p2p::InboundRequest> handshake = local.next_handshake();
    ASSERT_TRUE(handshake) << record.dump();
    senders.push_back(handshake->peer);
    local.answer(*handshake, R"({"wallet":")" + local.relay_wallet +
                                 R"(","first_node":"No","is_alone":false,"status":"ok"})");
    // Once the node waits for its first block, the relay gossips the bad one (again, with a new
    // date, until it gets through) and the node starts over.
    int sent = 0;
    auto last_try = std::chrono::steady_clock::now();
    handshake = local.next_handshake([&] {
      const std::vector<std::string> status = record.payloads("status");
      if (std::find(status.begin(), status.end(), text_payload("Not Your turn!")) == status.end())
        return;
      if (std::chrono::steady_clock::now() - last_try < 300ms) return;
      last_try = std::chrono::steady_clock::now();
      message.block.header.date = std::to_string(++sent);
      const std::string json = wire::write_gossip_message_json(message);
      (void)p2p::testing::on_strand(*local.relay, [&] {
        return local.relay->gossipsub()->publish(kGossipTopic,
                                                 p2p::Bytes(json.begin(), json.end()));
      });
    });
    ASSERT_TRUE(handshake) << record.dump();
    senders.push_back(handshake->peer);
  }
  EXPECT_NE(senders[0], senders[1]);
  const std::vector<std::string> status = record.payloads("status");
  for (const char* text : {"Blockchain inserted to mongodb successfully.", "Not Your turn!",
                           "first block is not match", "Check your internet..."}) {
    EXPECT_NE(std::find(status.begin(), status.end(), text_payload(text)), status.end())
        << text << "\n"
        << record.dump();
  }
  EXPECT_EQ(record.payloads("error"),
            std::vector<std::string>{text_payload("Your connection is lost, please try again.")});
}

TEST(NodeTask, FailuresBeforeTheEventLoopEndTheTaskWithTheirText) {
  struct Case {
    std::string name;
    std::string internet_host;
    std::string list;
    std::string error;
    std::uint64_t max_list_bytes = RelayListLimits{}.max_body_bytes;
  };
  // A name with a label longer than the 63 bytes DNS allows: the resolver refuses it without
  // asking any server, so the check fails as it does off line and sends nothing.
  const std::string unresolvable = std::string(64, 'n') + ".invalid";
  const Case cases[] = {
      {"no internet", unresolvable, "", std::string(kNoInternet)},
      {"a refused relay list", "localhost", R"({"status":"error","data":[]})",
       "there is no any relay in the network! please try later."},
      {"a relay list past its limit", "localhost", "", "Error from getting data - addresses(50)",
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempWorkingDir directory;
    LocalNetwork local(directory.path());
    if (!c.list.empty()) local.set_list(c.list);
    testing::write_file(kLogFileName, "from before\n");
    NodeTaskSettings settings = local.settings();
    settings.internet_check_host = c.internet_host;
    settings.relay_list.max_body_bytes = c.max_list_bytes;
    SharedRecord record;
    const chain::GeneratedKeypair own = chain::generate_keypair();
    start_node(record, record, own.phrase, chain::WalletKey(own.public_key).to_text(), settings);
    EXPECT_EQ(record.payloads("error"), std::vector<std::string>{text_payload(c.error)});
    EXPECT_TRUE(record.payloads("peerid").empty());
    // The pass never reached its event loop: the log file is kept.
    EXPECT_TRUE(std::filesystem::exists(kLogFileName));
  }
}

// A relay that can't be reached ends the task with the dial text instead of leaving it waiting:
// nothing listens on its port (with and without a peer id in its address), or a listener takes the
// connection and never says a word (the kernel completes it; nothing reads it), which the dial
// time-out ends.
TEST(NodeTask, AnUnreachableRelayEndsTheTaskWithTheDialText) {
  const std::string peer =
      p2p::PeerId::from_public_key(p2p::Keypair::generate().public_key()).to_text();
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  boost::asio::ip::tcp::acceptor silent(io, {loopback, 0});
  silent.listen();
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  std::string closed_port;
  {
    boost::asio::ip::tcp::acceptor closed(io, {loopback, 0});
    closed_port = std::to_string(closed.local_endpoint().port());
  }
  struct Case {
    std::string name;
    std::string addr;
    std::string named;  // what "Dialing failed with:" names
    std::chrono::milliseconds dial_timeout;
  };
  // A refused dial must end the task by its failure: the time-out is longer than the test waits.
  // The silent one gets a time-out well below the swarm's own connection set-up time-out, so that
  // it is this one that ends it.
  const std::chrono::milliseconds never = 10min;
  const Case cases[] = {
      {"nothing listens", "/ip4/127.0.0.1/tcp/" + closed_port + "/p2p/" + peer, peer, never},
      {"a listener that never speaks", "/ip4/127.0.0.1/tcp/" + silent_port + "/p2p/" + peer, peer,
       2s},
      {"no peer id in the address", "/ip4/127.0.0.1/tcp/" + closed_port,
       "/ip4/127.0.0.1/tcp/" + closed_port, never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempWorkingDir directory;
    LocalNetwork local(directory.path());
    local.set_list(R"({"status":"success","data":[{"addr":")" + c.addr + R"(","wallet":")" +
                   local.relay_wallet + R"("}]})");
    NodeTaskSettings settings = local.settings();
    settings.relay_dial_timeout = c.dial_timeout;
    SharedRecord record;
    const chain::GeneratedKeypair own = chain::generate_keypair();
    { NodeRun run(record, own.phrase, chain::WalletKey(own.public_key).to_text(), settings); }
    const std::string report = "Dialing failed with:" + c.named;
    EXPECT_EQ(record.payloads("error"),
              std::vector<std::string>{text_payload(kDialingFailedReason)})
        << record.dump();
    const std::vector<std::string> status = record.payloads("status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), text_payload(report)) << record.dump();
    EXPECT_NE(record.dump().find("log " + report + "\n"), std::string::npos) << record.dump();
    EXPECT_TRUE(record.payloads("peerid").empty());
    EXPECT_EQ(local.list_requests(), 1u);  // no new pass
    Result<store::Database> database = store::connect_database();
    ASSERT_TRUE(database.ok());
    EXPECT_EQ(*database->collection("relay").count(store::Document()), 0u);
  }
}

TEST(NodeTask, OnlyTheExactRestartTextsStartOver) {
  struct Case {
    std::string_view reason;
    bool restarts;
  };
  for (const Case& c : {Case{"first block is not match", true}, Case{"Handshake failed", true},
                        Case{"dialing failed", true}, Case{"handshake failed", false},
                        Case{"Handshake failed.", false}, Case{"Dialing Failed", false},
                        Case{"first block is not match ", false}, Case{"", false}}) {
    EXPECT_EQ(is_restart_reason(c.reason), c.restarts) << '"' << c.reason << '"';
  }
}

TEST(NodeTask, ARefusedEmissionEndsTheTaskAndIsPrintedNotLogged) {
  // Refusing the first emission stops the task before its internet check; refusing the fourth
  // ("Relays found, Start dialing...") stops it before it dials, with nothing more emitted.
  for (const std::size_t accepted : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(accepted);
    testing::TempWorkingDir directory;
    LocalNetwork local(directory.path());
    SharedRecord record(accepted);
    const chain::GeneratedKeypair own = chain::generate_keypair();
    ::testing::internal::CaptureStdout();
    start_node(record, record, own.phrase, chain::WalletKey(own.public_key).to_text(),
               local.settings());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "start\nthe window is gone\n");
    EXPECT_EQ(record.refused(), 1u);
    EXPECT_EQ(local.list_requests(), accepted == 0 ? 0u : 1u);
    EXPECT_EQ(record.dump().find("the window is gone"), std::string::npos) << record.dump();
  }
}

}  // namespace
}  // namespace qv::node
