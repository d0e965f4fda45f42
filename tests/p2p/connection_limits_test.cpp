// The swarm's limits on inbound connections, with real hosts on loopback: in total, per remote
// address and in their set-up. A connection over a limit is closed at once and reported; a slot
// that frees takes the next connection; our own dials are never refused.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "host_fixture.h"

namespace qv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::address_of;
using testing::loopback_config;
using testing::NetworkThread;
using testing::wait_for;

std::unique_ptr<Host> make_host(NetworkThread& network, SwarmConfig swarm = {}) {
  HostConfig config = loopback_config();
  config.swarm = swarm;
  return Host::create(network.executor(), Keypair::generate(), std::move(config)).value();
}

std::optional<SwarmEvent> next_event(Host& host, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto event = host.try_next_event()) return event;
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// Dials the server; whether the connection came up on the dialling side.
bool connects(Host& client, Host& server) {
  client.dial(address_of(server));
  while (auto event = next_event(client, 15s)) {
    if (std::holds_alternative<ConnectionEstablished>(*event)) return true;
    if (std::holds_alternative<DialFailure>(*event)) return false;
  }
  return false;
}

TEST(ConnectionLimits, ConnectionsOverTheTotalOrPerAddressLimitAreRefused) {
  struct Case {
    const char* name;
    SwarmConfig limits;
    std::string refusal;
  };
  SwarmConfig total;
  total.max_inbound_connections = 2;
  SwarmConfig per_address;
  per_address.max_inbound_per_address = 2;
  per_address.limit_loopback_per_address = true;
  SwarmConfig loopback_exempt;
  loopback_exempt.max_inbound_per_address = 2;
  for (const Case& c :
       {Case{"total", total, "too many inbound connections"},
        Case{"per address", per_address, "too many inbound connections from 127.0.0.1"},
        Case{"loopback exempt", loopback_exempt, ""}}) {
    SCOPED_TRACE(c.name);
    NetworkThread network;
    auto server = make_host(network, c.limits);
    std::vector<std::unique_ptr<Host>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(make_host(network));
    ASSERT_TRUE(connects(*clients[0], *server));
    ASSERT_TRUE(connects(*clients[1], *server));
    if (c.refusal.empty()) {
      EXPECT_TRUE(connects(*clients[2], *server));
      continue;
    }
    EXPECT_FALSE(connects(*clients[2], *server));
    auto refused = wait_for<IncomingConnectionFailure>(*server);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, c.refusal);
    EXPECT_EQ(server->swarm()->connections().size(), 2u);

    // The server's own dial goes out whatever the inbound count.
    auto relay = make_host(network);
    EXPECT_TRUE(connects(*server, *relay));

    // A closed inbound connection frees its slot.
    clients[0]->shutdown();
    ASSERT_TRUE(wait_for<ConnectionClosed>(*server));
    EXPECT_TRUE(connects(*clients[2], *server));
  }
}

TEST(ConnectionLimits, ConnectionsStuckInTheirSetUpHoldOnlyTheirOwnSlots) {
  SwarmConfig limits;
  limits.max_pending_inbound = 2;
  limits.connection_setup_timeout = 60s;
  NetworkThread network;
  auto server = make_host(network, limits);
  const Multiaddr listening = server->listen_addresses().front();
  const auto port = static_cast<unsigned short>(std::stoi(listening.components()[1].value));

  // Two raw TCP connections that never say a word hold both set-up slots.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(io);
    silent.back().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  auto client = make_host(network);
  std::this_thread::sleep_for(300ms);  // the server accepts them meanwhile
  EXPECT_FALSE(connects(*client, *server));
  auto refused = wait_for<IncomingConnectionFailure>(*server);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "too many inbound connections in their set-up");

  // Once they hang up, a real peer gets in.
  silent.clear();
  bool connected = false;
  for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
    connected = connects(*client, *server);
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(connected);
}

}  // namespace
}  // namespace qv::p2p
