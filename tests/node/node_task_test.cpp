// The whole node task against a small local network: the web service's relay list over verified
// HTTPS, and a relay that is a real libp2p peer on loopback (gossipsub on "Validators" and
// "/qz/1.0"). As the network's first node the task empties the database, dials the relay from
// the list, greets it, makes and publishes the chain's first block, and ends when the relay goes
// away; an address that is no wallet ends it at once.
#include "node/node_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../p2p/host_fixture.h"
#include "chain/keypair.h"
#include "chain/wallet_key.h"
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
  Status emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
    return {};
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
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> lines_;
};

std::string text_payload(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The relay: a libp2p peer subscribed to "Validators" that reads requests on "/qz/1.0".
std::unique_ptr<p2p::Host> make_relay(p2p::testing::NetworkThread& network) {
  p2p::HostConfig config;
  config.behaviours = {p2p::HostBehaviour::gossipsub, p2p::HostBehaviour::request_response,
                       p2p::HostBehaviour::ping};
  config.gossipsub = node_gossipsub_config();
  config.gossip_topics = {kGossipTopic};
  config.request_response.protocol = kRequestProtocol;
  config.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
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
    const auto& block = std::get<chain::BlockMessage>(*message).block;
    EXPECT_EQ(block.header.number, 1);
    EXPECT_EQ(block.header.signature.key, chain::WalletKey(own.public_key));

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
}

TEST(NodeTask, AnAddressThatIsNoWalletEndsAtOnceWithoutTouchingTheDatabase) {
  testing::TempWorkingDir directory;
  SharedRecord record;
  start_node(record, record, "phrase", "5NotAnAddress", NodeTaskSettings{});
  EXPECT_TRUE(record.payloads("status").empty());
  EXPECT_TRUE(record.payloads("error").empty());
  EXPECT_FALSE(std::filesystem::exists(directory.path() / "Quorvelane.db"));
}

}  // namespace
}  // namespace qv::node
