// Test support for consensus: recording fakes of the network, clock, random source, event sink
// and log, a node on the real store (in-memory engine), wallets with real keys, and builders of
// signed transactions and funded wallets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "chain/records.h"
#include "consensus/node_state.h"
#include "consensus/wallets.h"
#include "consensus/world.h"
#include "store/database.h"
#include "store/fault_injection.h"

namespace qv::consensus::testing {

struct Published {
  std::string topic;
  std::string payload;
};
struct SentRequest {
  chain::PeerId peer;
  std::string json;
};

class RecordingNetwork : public Network {
 public:
  Status publish(std::string_view topic, std::string payload) override {
    if (fail_publish) return Error{"no peers subscribed"};
    published.push_back({std::string(topic), std::move(payload)});
    return {};
  }
  DialOutcome dial(std::string_view address) override {
    dials.emplace_back(address);
    if (address.rfind("/ip4/", 0) != 0) return {DialOutcome::Kind::unparsable, "", ""};
    if (address.find("refuse") != std::string_view::npos) {
      return {DialOutcome::Kind::refused, std::string(address), "dial refused"};
    }
    return {DialOutcome::Kind::started, std::string(address), ""};
  }
  void send_request(const chain::PeerId& peer, std::string request_json) override {
    requests.push_back({peer, std::move(request_json)});
  }

  bool fail_publish = false;
  std::vector<Published> published;
  std::vector<SentRequest> requests;
  std::vector<std::string> dials;
};

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return time; }
  void advance(std::chrono::nanoseconds by) { time += by; }
  // 2024-01-05 09:03:07 UTC
  std::chrono::system_clock::time_point time{std::chrono::seconds{1704445387}};
};

// Gives scripted numbers first, then a fixed sequence spread over each range (so that salts differ
// from one payout to the next, as real random salts do).
class ScriptedRandom : public RandomSource {
 public:
  std::int64_t uniform_int(std::int64_t low, std::int64_t high) override {
    calls.emplace_back(low, high);
    if (script.empty())
      return low +
             static_cast<std::int64_t>((counter++ * 7919) % static_cast<std::uint64_t>(high - low));
    const std::int64_t value = script.front();
    script.pop_front();
    return std::clamp(value, low, high - 1);
  }
  std::deque<std::int64_t> script;
  std::uint64_t counter = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
};

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};

class RecordingEvents : public EventSink {
 public:
  Status emit(std::string_view name, std::string payload_json) override {
    events.push_back({std::string(name), std::move(payload_json)});
    return {};
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> found;
    for (const Event& event : events) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const Event& event : events) all.push_back(event.name);
    return all;
  }
  std::vector<Event> events;
};

class RecordingLog : public LogSink {
 public:
  void write_log(std::string_view message) override { lines.emplace_back(message); }
  bool has(std::string_view line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> lines;
};

// A wallet with a real key pair made from fixed entropy; the same seed gives the same wallet.
struct TestWallet {
  std::string phrase;
  chain::WalletKey key;
  std::string text() const { return key.to_text(); }
};
const TestWallet& test_wallet(int seed);
// An Ed25519 peer id (identity multihash of the key's protobuf form), distinct per seed.
chain::PeerId test_peer_id(int seed);

chain::Amount amount(std::string_view text);

// A transfer as the send command makes it: the hash of the data's JSON, signed by the sender.
chain::Transaction signed_transfer(const TestWallet& from, const chain::WalletKey& to,
                                   std::string_view value, std::string_view fee, std::int32_t salt);

// A node on an in-memory store (wrapped for fault injection) with recording surroundings.
class TestNode {
 public:
  explicit TestNode(int wallet_seed = 1, int peer_seed = 1);

  // Stores a Person with that balance (and hashes) directly.
  void fund(const chain::WalletKey& wallet, std::string_view balance,
            std::vector<std::string> hashes = {});
  chain::Amount balance_of(const chain::WalletKey& wallet);
  std::vector<store::Document> all(std::string_view collection);
  void add_validator(const chain::PeerId& peer, const chain::WalletKey& wallet,
                     std::int64_t waiting);
  // A relay record in `relay` (in use) with a peer id, and the same as the node's relay.
  chain::Relay use_relay(int peer_seed, const TestWallet& wallet);

  std::shared_ptr<store::FaultInjector> faults = std::make_shared<store::FaultInjector>();
  store::Database raw = store::open_memory_database();
  store::Database database = store::with_faults(raw, faults);
  RecordingNetwork network;
  FakeClock clock;
  ScriptedRandom random;
  RecordingEvents events;
  RecordingLog log;
  World world{database, network, clock, random, events, log};
  const TestWallet& wallet;
  NodeIdentity identity;
  NodeState state;
};

}  // namespace qv::consensus::testing
