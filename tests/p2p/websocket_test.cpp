// The WebSocket transport: which addresses it takes beside plain TCP, and a dial of a js-libp2p
// peer listening on WebSocket, by host name, with gossip flowing over the connection.
#include "p2p/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "host_fixture.h"
#include "js_process.h"
#include "p2p/gossipsub.h"
#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/tls.h"
#include "p2p/yamux.h"

namespace qv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::JsProcess;
using testing::NetworkThread;
using testing::wait_for;

// Each row says whether the WebSocket transport and the TCP transport may dial the address. No row
// is taken by both.
TEST(WebSocketAddresses, WebSocketAndTcpSplitTheAddresses) {
  struct Case {
    const char* address;
    bool websocket;
    bool tcp;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip6/::1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", false, true},
      {"/ip4/127.0.0.1/tcp/4001/ws", true, false},
      {"/dns4/relay.example/tcp/443/wss", true, false},
      {"/dns/relay.example/tcp/80/ws/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       true, false},
      {"/dns6/relay.example/tcp/80/ws", true, false},
      // A host name with a TCP port and no ws component: neither transport takes it.
      {"/dns4/relay.example/tcp/4001", false, false},
      {"/dns/relay.example/tcp/4001", false, false},
  };
  // One network thread serves both transports, which here are only asked about addresses and never
  // dial.
  NetworkThread network;
  auto websocket = make_websocket_transport(network.executor());
  auto tcp = make_tcp_transport(network.executor());
  for (const auto& c : cases) {
    auto address = Multiaddr::parse(c.address);
    ASSERT_TRUE(address.ok()) << c.address << ": " << address.error();
    EXPECT_EQ(websocket->can_dial(*address), c.websocket) << c.address;
    EXPECT_EQ(tcp->can_dial(*address), c.tcp) << c.address;
    // The WebSocket transport listens on none of these addresses.
    EXPECT_FALSE(websocket->can_listen(*address)) << c.address;
  }
  // websocket_target pulls out the host name and the port as text, and wss sets secure.
  auto target = websocket_target(Multiaddr::parse("/dns4/relay.example/tcp/443/wss").value());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->host, "relay.example");
  EXPECT_EQ(target->port, "443");
  EXPECT_TRUE(target->secure);
}

TEST(WebSocketAddresses, DialOfAClosedPortByNameFails) {
  NetworkThread network;
  HostConfig config;
  config.add_default_upgrades = false;
  config.listen_addresses.clear();
  Keypair identity = Keypair::generate();
  auto host = Host::create(network.executor(), identity, config).value();
  auto swarm = host->swarm();
  // Only the WebSocket transport is added, so the dial cannot go through plain TCP.
  swarm->add_transport(make_websocket_transport(swarm->executor()));
  swarm->add_security(make_noise_security(identity));
  swarm->set_muxer(make_yamux_muxer());
  // "localhost" resolves from the hosts file, so nothing leaves the machine.
  host->dial(Multiaddr::parse("/dns4/localhost/tcp/1/ws").value());
  auto failure = wait_for<DialFailure>(*host);
  ASSERT_TRUE(failure.has_value());
  // Only that the failure carries some error text is checked.
  EXPECT_FALSE(failure->error.empty());
}

TEST(WebSocketInterop, OursDialsJsOverWebSocketByName) {
  if (!testing::js_peers_available()) GTEST_SKIP() << "js-libp2p peers are not installed";
  NetworkThread network;
  HostConfig config;
  config.add_default_upgrades = false;
  config.listen_addresses.clear();
  Keypair identity = Keypair::generate();
  auto host = Host::create(network.executor(), identity, config).value();
  auto swarm = host->swarm();
  swarm->add_transport(make_websocket_transport(swarm->executor()));
  swarm->add_transport(make_tcp_transport(swarm->executor()));
  swarm->add_security(make_tls_security(identity));
  swarm->add_security(make_noise_security(identity));
  swarm->set_muxer(make_yamux_muxer());
  // Gossipsub is created on the swarm's executor. The promise hands the pointer back, and get()
  // blocks the test thread until that posted work has run.
  std::promise<std::shared_ptr<Gossipsub>> made;
  boost::asio::post(swarm->executor(), [&] {
    GossipsubConfig gossip_config;
    // Message ids are the message data itself.
    gossip_config.message_id = [](const GossipWireMessage& message) { return message.data; };
    auto gossip = Gossipsub::create(swarm, gossip_config, host->event_sink());
    gossip->subscribe("Validators");
    made.set_value(gossip);
  });
  auto gossip = made.get_future().get();

  JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs", {"--transport=ws"}));
  // The js address is /ip4/127.0.0.1/tcp/PORT/ws/p2p/ID; dial it by name instead.
  std::string address = js.address();
  address.replace(0, std::string("/ip4/127.0.0.1").size(), "/dns4/localhost");
  host->dial(Multiaddr::parse(address).value());
  auto established = wait_for<ConnectionEstablished>(*host);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer.to_text(), js.peer_id());
  auto connections = js.call({{"op", "connections"}});
  ASSERT_EQ(connections["connections"].size(), 1u);
  // There is exactly one connection, and it uses TLS because ours adds TLS before Noise.
  EXPECT_EQ(connections["connections"][0]["encryption"], "/tls/1.0.0");

  // js publishes only after it sees ours subscribed, so the message has a subscriber to reach.
  auto subscribed = js.call({{"op", "wait_subscriber"}, {"peer", host->local_peer_id().to_text()}});
  ASSERT_TRUE(subscribed["ok"].get<bool>()) << subscribed.dump();
  ASSERT_TRUE(js.call({{"op", "publish"}, {"data", "over websocket"}})["ok"].get<bool>());
  // The message arrives as an event on ours, carrying the bytes js published.
  auto received = wait_for<GossipMessageReceived>(*host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::string(received->data.begin(), received->data.end()), "over websocket");

  std::promise<void> stopped;
  // shutdown also runs on the swarm's executor, and the test waits for it before the locals are
  // destroyed. network, declared first, is destroyed last, so its thread still runs while the host
  // goes.
  boost::asio::post(swarm->executor(), [&] {
    gossip->shutdown();
    stopped.set_value();
  });
  stopped.get_future().get();
}

}  // namespace
}  // namespace qv::p2p
