// gossipsub between two of our hosts over loopback TCP (Noise, yamux): subscriptions travel,
// published messages arrive signed, duplicates are dropped, and a peer announcing a frame over
// the limit has its stream refused.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "gossip_fixture.h"
#include "host_fixture.h"
#include "p2p/gossipsub.h"

namespace qv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::address_of;
using testing::GossipNode;
using testing::NetworkThread;
using testing::node_config;
using testing::wait_for;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(GossipsubHosts, MessagesArriveSignedAndOnce) {
  NetworkThread network;
  GossipNode a(network), b(network);
  a.host->dial(address_of(*b.host));
  ASSERT_TRUE(wait_for<GossipSubscription>(*a.host).has_value());
  ASSERT_TRUE(wait_for<GossipSubscription>(*b.host).has_value());

  ASSERT_TRUE(a.publish("first block").ok());
  auto received = wait_for<GossipMessageReceived>(*b.host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data, bytes("first block"));
  EXPECT_EQ(received->author, a.host->local_peer_id());
  EXPECT_EQ(received->topic, "Validators");

  // b publishing the same payload fails (it has seen it); a new one travels the other way.
  auto duplicate = b.publish("first block");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), kPublishDuplicate);
  ASSERT_TRUE(b.publish("second").ok());
  auto back = wait_for<GossipMessageReceived>(*a.host);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data, bytes("second"));
  EXPECT_EQ(back->author, b.host->local_peer_id());
}

TEST(GossipsubHosts, OversizeFrameIsRefusedAndTheConnectionLives) {
  NetworkThread network;
  GossipsubConfig loose = node_config();
  loose.max_transmit_size = 200'000;  // a peer that sends more than we accept
  GossipNode sender(network, loose), receiver(network);
  sender.host->dial(address_of(*receiver.host));
  ASSERT_TRUE(wait_for<GossipSubscription>(*sender.host).has_value());
  ASSERT_TRUE(wait_for<GossipSubscription>(*receiver.host).has_value());
  ASSERT_TRUE(sender.publish(std::string(70'000, 'x')).ok());
  EXPECT_FALSE(wait_for<GossipMessageReceived>(*receiver.host, 1500ms).has_value());
  // The connection stays; the receiver still reaches the sender.
  ASSERT_TRUE(receiver.publish("still here").ok());
  auto received = wait_for<GossipMessageReceived>(*sender.host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data, bytes("still here"));
  // The sender opens a new stream after the refusal, so its next message gets through. The
  // first attempt may still meet the old stream's reset; a second one follows.
  std::optional<GossipMessageReceived> later;
  for (int attempt = 0; attempt < 5 && !later; ++attempt) {
    ASSERT_TRUE(sender.publish("small " + std::to_string(attempt)).ok());
    later = wait_for<GossipMessageReceived>(*receiver.host, 1000ms);
  }
  ASSERT_TRUE(later.has_value());
}

}  // namespace
}  // namespace qv::p2p
