// The swarm's limits on inbound connections, with real hosts on loopback: in total, per remote
// address and in their set-up (in total and per remote address). A connection over a limit is
// closed at once and reported; a slot that frees takes the next connection; our own dials are
// never refused. Loopback has many addresses: raw connections bound to 127.0.0.2, 127.0.0.3 ...
// stand for distinct remote hosts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <string>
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

unsigned short port_of(Host& server) {
  const Multiaddr listening = server.listen_addresses().front();
  return static_cast<unsigned short>(std::stoi(listening.components()[1].value));
}

// A raw TCP connection to the server from the loopback address `source` that never says a word.
boost::asio::ip::tcp::socket silent_connection(boost::asio::io_context& io,
                                               const std::string& source, unsigned short port) {
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  socket.bind({boost::asio::ip::make_address(source), 0});
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Whether the server has closed the connection (end of file or a reset) within a generous time.
bool closed_by_server(boost::asio::ip::tcp::socket& socket) {
  pollfd waiting{socket.native_handle(), POLLIN, 0};
  if (::poll(&waiting, 1, 15'000) <= 0) return false;
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
}

TEST(ConnectionLimits, OneAddressHoldsOnlyItsShareOfTheSetUpSlots) {
  SwarmConfig limits;  // the default set-up slots: 10 in all, 2 per address
  limits.limit_loopback_per_address = true;
  limits.connection_setup_timeout = 60s;
  NetworkThread network;
  auto server = make_host(network, limits);
  const unsigned short port = port_of(*server);

  boost::asio::io_context io;
  std::map<std::string, std::vector<boost::asio::ip::tcp::socket>> silent;
  // Two half-open connections from an address hold its two slots; a third is refused at once.
  // The refusal also says that the server has counted the first two.
  auto hold_slots_of = [&](const std::string& source) {
    SCOPED_TRACE(source);
    for (int i = 0; i < 2; ++i) silent[source].push_back(silent_connection(io, source, port));
    auto third = silent_connection(io, source, port);
    auto refused = wait_for<IncomingConnectionFailure>(*server);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "too many inbound connections in their set-up from " + source);
    EXPECT_EQ(refused->remote_address.components().front().value, source);
    EXPECT_TRUE(closed_by_server(third));
  };
  hold_slots_of("127.0.0.2");
  hold_slots_of("127.0.0.3");

  // Two addresses hold four of the ten slots: a real peer from a third one gets in.
  auto client = make_host(network);
  EXPECT_TRUE(connects(*client, *server));

  // When an address hangs up, its set-ups fail and free its slots for it again.
  silent.erase("127.0.0.2");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_for<IncomingConnectionFailure>(*server));
  hold_slots_of("127.0.0.2");
}

TEST(ConnectionLimits, LoopbackIsExemptFromTheSetUpLimitPerAddressUnlessAsked) {
  SwarmConfig limits;
  limits.max_pending_inbound = 3;
  limits.connection_setup_timeout = 60s;
  NetworkThread network;
  auto server = make_host(network, limits);
  const unsigned short port = port_of(*server);

  // Three from one loopback address take the whole pool; only the fourth is refused, by the pool.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(silent_connection(io, "127.0.0.2", port));
  auto refused = wait_for<IncomingConnectionFailure>(*server);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "too many inbound connections in their set-up");
  EXPECT_TRUE(closed_by_server(silent.back()));
}

}  // namespace
}  // namespace qv::p2p
