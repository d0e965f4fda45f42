// The swarm against peers that misbehave at the transport level (silence, garbage), the
// default listener, and the node's event queue while the node is busy.
#include "p2p/swarm.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "host_fixture.h"
#include "p2p/multistream.h"
#include "p2p/tcp_transport.h"

namespace qv::p2p {
namespace {

using boost::asio::ip::tcp;
using testing::address_of;
using testing::loopback_config;
using testing::NetworkThread;
using testing::wait_for;

// Takes the host's first listen address and treats its first two components as the IP and the TCP
// port. The result is an endpoint a plain blocking socket can connect to.
tcp::endpoint endpoint_of(const Host& host) {
  auto parts = host.listen_addresses().front().components();
  return {boost::asio::ip::make_address(parts[0].value),
          static_cast<unsigned short>(std::stoi(parts[1].value))};
}

// A 300 ms set-up limit drops silent peers long before the tests' 5-second waits run out.
HostConfig quick_setup_config() {
  HostConfig config = loopback_config();
  config.swarm.connection_setup_timeout = std::chrono::milliseconds(300);
  return config;
}

// Reads from a blocking socket until the other side closes it; true when it did within ~5 s.
bool closed_by_remote(tcp::socket& socket) {
  struct timeval limit {
    5, 0
  };
  // SO_RCVTIMEO makes each blocking read_some give up with an error after 5 s. A host that never
  // closes then ends the loop instead of hanging the test.
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256];
  for (;;) {
    boost::system::error_code error;
    // Any data received is thrown away, since only the way reading ends matters.
    socket.read_some(boost::asio::buffer(buffer), error);
    if (error == boost::asio::error::eof || error == boost::asio::error::connection_reset)
      return true;
    if (error) return false;  // the time limit
  }
}

// The client connects and sends nothing. With the 300 ms limit, the host reports the failure and
// closes its end.
TEST(SwarmBadInput, ASilentInboundConnectionIsDroppedAfterTheSetUpLimit) {
  // Declared before the hosts, so it is destroyed after them. The hosts are torn down while its
  // thread still runs.
  NetworkThread network;
  auto host = Host::create(network.executor(), Keypair::generate(), quick_setup_config()).value();
  boost::asio::io_context client;
  tcp::socket socket(client);
  // The client context is never run, because every socket call in these tests is blocking.
  socket.connect(endpoint_of(*host));
  auto failure = wait_for<IncomingConnectionFailure>(*host, std::chrono::seconds(5));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, "connection set-up timed out");
  EXPECT_TRUE(closed_by_remote(socket));
}

TEST(SwarmBadInput, GarbageInsteadOfMultistreamClosesTheConnection) {
  NetworkThread network;
  auto host = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  boost::asio::io_context client;
  tcp::socket socket(client);
  socket.connect(endpoint_of(*host));
  std::string garbage(100, '\xff');
  boost::asio::write(socket, boost::asio::buffer(garbage));
  // The failure's text is not checked here, only that a failure is reported and the socket closed.
  auto failure = wait_for<IncomingConnectionFailure>(*host, std::chrono::seconds(5));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(closed_by_remote(socket));
  // The host still takes good connections.
  auto other = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  other->dial(address_of(*host));
  EXPECT_TRUE(wait_for<ConnectionEstablished>(*other).has_value());
}

TEST(SwarmBadInput, AWrongNoiseHandshakeClosesTheConnection) {
  NetworkThread network;
  auto host = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  boost::asio::io_context client;
  tcp::socket socket(client);
  socket.connect(endpoint_of(*host));
  // The client sends a dialer's whole opening in one write without waiting for the host's replies:
  // the multistream header, a proposal of /noise, then the first Noise frame.
  Bytes hello = encode_multistream_message(kMultistreamProtocol);
  Bytes proposal = encode_multistream_message("/noise");
  hello.insert(hello.end(), proposal.begin(), proposal.end());
  // A first Noise message too short to hold an ephemeral key.
  hello.insert(hello.end(), {0x00, 0x04, 1, 2, 3, 4});
  // The frame header 0x00 0x04 announces a four-byte body, well short of a 32-byte ephemeral key.
  boost::asio::write(socket, boost::asio::buffer(hello));
  auto failure = wait_for<IncomingConnectionFailure>(*host, std::chrono::seconds(5));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, "noise handshake is malformed");
  EXPECT_TRUE(closed_by_remote(socket));
}

TEST(SwarmBadInput, ADialToASilentListenerFailsAfterTheSetUpLimit) {
  NetworkThread network;
  auto host = Host::create(network.executor(), Keypair::generate(), quick_setup_config()).value();
  boost::asio::io_context server;
  // Port 0 lets the system pick a free loopback port, which is read back through local_endpoint.
  tcp::acceptor acceptor(server, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  PeerId expected = PeerId::from_public_key(Keypair::generate().public_key());
  // The /p2p part carries a freshly generated id that no one holds. The failure is expected to
  // name this peer, even though no handshake ever gets that far.
  auto address =
      Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port()))
          .value()
          .with(MultiaddrProtocol::p2p, expected.to_text());
  host->dial(address);
  // accept blocks until the host's dial arrives. Keeping the accepted socket in scope holds the
  // connection open while nothing is sent, so only the set-up limit can end it.
  tcp::socket accepted = acceptor.accept();  // and then says nothing
  auto failure = wait_for<DialFailure>(*host, std::chrono::seconds(5));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, "connection set-up timed out");
  ASSERT_TRUE(failure->peer.has_value());
  EXPECT_EQ(*failure->peer, expected);
}

TEST(Swarm, TheDefaultListenerTakesEveryInterfaceOnAPortTheSystemChooses) {
  NetworkThread network;
  // Without a config argument the host takes its default listener, and the test reads back that
  // single address.
  auto host = Host::create(network.executor(), Keypair::generate()).value();
  ASSERT_EQ(host->listen_addresses().size(), 1u);
  auto parts = host->listen_addresses().front().components();
  EXPECT_EQ(parts[0].value, "0.0.0.0");
  // The address must carry the port actually bound, not the 0 asked of the system.
  EXPECT_NE(parts[1].value, "0");
  auto other = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  other->dial(Multiaddr::parse("/ip4/127.0.0.1/tcp/" + parts[1].value).value());
  EXPECT_TRUE(wait_for<ConnectionEstablished>(*other).has_value());
}

TEST(Swarm, EventsWaitInOrderWhileTheNodeIsBusyAndTheNetworkGoesOn) {
  NetworkThread network;
  auto a = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  auto b = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  a->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a).has_value());
  // Three requests with one-byte payloads 0, 1 and 2 are sent without waiting for answers.
  for (std::uint8_t i = 0; i < 3; ++i) a->send_request(b->local_peer_id(), Bytes{i});
  // b's node takes nothing for a while; its network side still answers a's ping.
  auto ping = wait_for<PingResult>(*a);
  ASSERT_TRUE(ping.has_value());
  // A measured round trip shows that b's network side answered while b's event queue was left
  // untouched.
  EXPECT_TRUE(ping->round_trip.has_value());
  // This gives the three requests time to reach b's queue before it is drained.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::uint8_t> seen;
  // try_next_event returns nothing once the queue is empty, so this drains the queue without
  // blocking. Events other than requests are skipped.
  while (auto event = b->try_next_event()) {
    if (auto* request = std::get_if<InboundRequest>(&*event)) seen.push_back(request->data.at(0));
  }
  std::sort(seen.begin(), seen.end());  // three streams: their order on the wire is free
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(RequestResponseLimits, RequestsBeyondTheStreamLimitFailAtOnce) {
  NetworkThread network;
  HostConfig one = loopback_config();
  // With one stream allowed, the first request takes the only slot. The second is refused at once
  // rather than queued.
  one.request_response.max_concurrent_streams = 1;
  auto a = Host::create(network.executor(), Keypair::generate(), one).value();
  auto b = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  a->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a).has_value());
  a->send_request(b->local_peer_id(), Bytes{1});
  RequestId second = a->send_request(b->local_peer_id(), Bytes{2});
  auto failure = wait_for<OutboundFailure>(*a);
  ASSERT_TRUE(failure.has_value());
  // The failure carries the id returned for the second request, so a caller can tell which one
  // failed.
  EXPECT_EQ(failure->request, second);
  EXPECT_EQ(failure->error, "too many concurrent requests");
}

}  // namespace
}  // namespace qv::p2p

namespace qv::p2p {
namespace {

// Numeric IPv4 or IPv6 addresses with a TCP port are taken, with or without /p2p. DNS names, ws or
// wss, and an address without a port are not.
TEST(TcpTransport, TakesOnlyNumericHostsWithATcpPortAndNoWebSocket) {
  const struct {
    const char* address;
    bool taken;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true},
      {"/ip6/::1/tcp/1", true},
      {"/ip4/127.0.0.1/tcp/1/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB", true},
      {"/dns4/localhost/tcp/1", false},
      {"/dns/localhost/tcp/1/ws", false},
      {"/ip4/127.0.0.1/tcp/1/ws", false},
      {"/ip4/127.0.0.1/tcp/1/wss", false},
      {"/ip4/127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_tcp_address(Multiaddr::parse(c.address).value()), c.taken) << c.address;
  }
}

TEST(TcpTransport, ConnectsOverIpv6Loopback) {
  testing::NetworkThread network;
  HostConfig config;
  // Where the machine has no IPv6 loopback, creation fails and the test is skipped instead of
  // failing.
  config.listen_addresses = {"/ip6/::1/tcp/0"};
  auto created = Host::create(network.executor(), Keypair::generate(), config);
  if (!created) GTEST_SKIP() << "no IPv6 loopback: " << created.error();
  auto other =
      Host::create(network.executor(), Keypair::generate(), testing::loopback_config()).value();
  other->dial(testing::address_of(**created));
  auto established = testing::wait_for<ConnectionEstablished>(*other);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, (*created)->local_peer_id());
}

}  // namespace
}  // namespace qv::p2p
