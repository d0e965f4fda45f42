// Two of our hosts over loopback TCP: Noise, yamux, ping and request/response end to end, and
// the failures the node sees as events.
#include "p2p/host.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

namespace qv::p2p {
namespace {

using testing::address_of;
using testing::loopback_config;
using testing::NetworkThread;
using testing::wait_for;

struct TwoHosts : ::testing::Test {
  NetworkThread network;
  std::unique_ptr<Host> a =
      Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  std::unique_ptr<Host> b =
      Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
};

TEST_F(TwoHosts, ConnectPingAndExchangeARequest) {
  a->dial(address_of(*b));
  auto established = wait_for<ConnectionEstablished>(*a);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, b->local_peer_id());
  EXPECT_TRUE(established->outbound);
  auto inbound = wait_for<ConnectionEstablished>(*b);
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(inbound->peer, a->local_peer_id());
  auto ping = wait_for<PingResult>(*a);
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->round_trip.has_value()) << ping->error;

  RequestId id = a->send_request(b->local_peer_id(), Bytes{'h', 'e', 'l', 'l', 'o'});
  auto request = wait_for<InboundRequest>(*b);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(request->peer, a->local_peer_id());
  Bytes answer(5 * 1024 * 1024, 0x5a);
  b->send_response(request->request, answer);
  auto response = wait_for<ResponseReceived>(*a);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request, id);
  EXPECT_EQ(response->data, answer);
}

TEST_F(TwoHosts, AnUnansweredRequestTimesOut) {
  HostConfig quick = loopback_config();
  quick.request_response.request_timeout = std::chrono::milliseconds(300);
  auto c = Host::create(network.executor(), Keypair::generate(), quick).value();
  c->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*c).has_value());
  RequestId id = c->send_request(b->local_peer_id(), Bytes{1});
  auto failure = wait_for<OutboundFailure>(*c);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->request, id);
  EXPECT_TRUE(failure->timed_out) << failure->error;
}

TEST_F(TwoHosts, AnOversizeRequestIsNotDelivered) {
  a->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a).has_value());
  a->send_request(b->local_peer_id(), Bytes(1'048'577, 1));
  auto failure = wait_for<InboundFailure>(*b);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error, "stream exceeds the size limit");
  EXPECT_TRUE(wait_for<OutboundFailure>(*a).has_value());
}

TEST_F(TwoHosts, DialFailuresNameThePeer) {
  // A port nobody listens on: take one from a listener and close it.
  Multiaddr closed;
  {
    auto probe = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
    closed = address_of(*probe);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a->dial(closed);
  auto refused = wait_for<DialFailure>(*a);
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->peer.has_value());
  EXPECT_EQ(*refused->peer, *closed.peer_id());

  PeerId someone_else = PeerId::from_public_key(Keypair::generate().public_key());
  Multiaddr wrong =
      b->listen_addresses().front().with(MultiaddrProtocol::p2p, someone_else.to_text());
  a->dial(wrong);
  auto mismatch = wait_for<DialFailure>(*a);
  ASSERT_TRUE(mismatch.has_value());
  ASSERT_TRUE(mismatch->peer.has_value());
  EXPECT_EQ(*mismatch->peer, someone_else);
  EXPECT_NE(mismatch->error.find("does not match"), std::string::npos) << mismatch->error;
}

TEST_F(TwoHosts, DisconnectRaisesConnectionClosedOnBothSides) {
  a->dial(address_of(*b));
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*a).has_value());
  ASSERT_TRUE(wait_for<ConnectionEstablished>(*b).has_value());
  a->disconnect(b->local_peer_id());
  auto closed_a = wait_for<ConnectionClosed>(*a);
  ASSERT_TRUE(closed_a.has_value());
  EXPECT_EQ(closed_a->peer, b->local_peer_id());
  EXPECT_EQ(closed_a->remaining_connections, 0u);
  auto closed_b = wait_for<ConnectionClosed>(*b);
  ASSERT_TRUE(closed_b.has_value());
  EXPECT_EQ(closed_b->peer, a->local_peer_id());
}

}  // namespace
}  // namespace qv::p2p
