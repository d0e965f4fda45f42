// gossipsub against js-libp2p (@libp2p/gossipsub, strict signing, message id = payload) on
// loopback: messages published by either side arrive signed with their author, a payload seen
// within 120 s is not delivered again, and a message over 65,536 bytes is refused.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

#include "gossip_fixture.h"
#include "host_fixture.h"
#include "js_process.h"
#include "p2p/gossipsub.h"

namespace qv::p2p {
namespace {

using namespace std::chrono_literals;
using testing::GossipNode;
using testing::JsProcess;
using testing::NetworkThread;
using testing::wait_for;

class GossipsubInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::js_peers_available()) GTEST_SKIP() << "js-libp2p peers are not installed";
  }

  // Connects our node to a js peer and waits until both know the other's subscription.
  void connect(GossipNode& ours, JsProcess& js) {
    ours.host->dial(Multiaddr::parse(js.address()).value());
    auto subscribed = js.call({{"op", "wait_subscriber"}, {"peer", ours.id()}});
    ASSERT_TRUE(subscribed["ok"].get<bool>()) << subscribed.dump();
    auto ours_sees = wait_for<GossipSubscription>(*ours.host);
    ASSERT_TRUE(ours_sees.has_value());
    EXPECT_EQ(ours_sees->peer.to_text(), js.peer_id());
  }

  NetworkThread network;
};

TEST_F(GossipsubInterop, MessagesFromEitherSideArriveSignedByTheirAuthor) {
  GossipNode ours(network);
  JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs"));
  connect(ours, js);

  ASSERT_TRUE(ours.publish("from ours").ok());
  auto got = js.call({{"op", "wait_messages"}, {"count", 1}});
  ASSERT_EQ(got["count"].get<int>(), 1) << got.dump();
  const auto& message = got["messages"][0];
  EXPECT_EQ(message["data"], "from ours");
  EXPECT_EQ(message["type"], "signed");
  EXPECT_EQ(message["from"], ours.id());
  EXPECT_EQ(message["topic"], "Validators");
  EXPECT_FALSE(message["seqno"].is_null());
  EXPECT_EQ(message["signature"].get<std::string>().size(), 128u);

  auto published = js.call({{"op", "publish"}, {"data", "from js"}});
  ASSERT_TRUE(published["ok"].get<bool>()) << published.dump();
  auto received = wait_for<GossipMessageReceived>(*ours.host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(std::string(received->data.begin(), received->data.end()), "from js");
  ASSERT_TRUE(received->author.has_value());
  EXPECT_EQ(received->author->to_text(), js.peer_id());
  EXPECT_EQ(received->sequence_number.size(), 8u);
}

TEST_F(GossipsubInterop, SamePayloadFromAnotherAuthorIsNotDeliveredTwice) {
  GossipNode ours(network);
  JsProcess first, second;
  ASSERT_TRUE(first.start("gossip_peer.mjs"));
  ASSERT_TRUE(second.start("gossip_peer.mjs"));
  connect(ours, first);
  connect(ours, second);

  ASSERT_TRUE(first.call({{"op", "publish"}, {"data", "same payload"}})["ok"].get<bool>());
  ASSERT_TRUE(wait_for<GossipMessageReceived>(*ours.host).has_value());
  // Our node forwarded it to the second peer, which has now seen it too.
  auto forwarded = second.call({{"op", "wait_messages"}, {"count", 1}});
  EXPECT_EQ(forwarded["count"].get<int>(), 1);
  // Our own publish of the payload fails as a duplicate.
  auto duplicate = ours.publish("same payload");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), kPublishDuplicate);

  // A third js peer that never saw it publishes the payload: our node drops it.
  JsProcess third;
  ASSERT_TRUE(third.start("gossip_peer.mjs"));
  connect(ours, third);
  ASSERT_TRUE(third.call({{"op", "publish"}, {"data", "same payload"}})["ok"].get<bool>());
  EXPECT_FALSE(wait_for<GossipMessageReceived>(*ours.host, 1500ms).has_value());
  // A new payload from it still arrives.
  ASSERT_TRUE(third.call({{"op", "publish"}, {"data", "new payload"}})["ok"].get<bool>());
  auto fresh = wait_for<GossipMessageReceived>(*ours.host);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(std::string(fresh->data.begin(), fresh->data.end()), "new payload");
}

TEST_F(GossipsubInterop, LargeMessagesWithinTheLimitTravelBothWays) {
  GossipNode ours(network);
  JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs"));
  connect(ours, js);
  ASSERT_TRUE(ours.publish(std::string(60'000, 'o')).ok());
  auto got = js.call({{"op", "wait_messages"}, {"count", 1}});
  ASSERT_EQ(got["count"].get<int>(), 1) << got.dump();
  EXPECT_EQ(got["messages"][0]["size"].get<int>(), 60'000);
  ASSERT_TRUE(js.call({{"op", "publish"}, {"size", 50'000}})["ok"].get<bool>());
  auto received = wait_for<GossipMessageReceived>(*ours.host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->data.size(), 50'000u);
}

TEST_F(GossipsubInterop, MessageOverTheLimitIsRefused) {
  GossipNode ours(network);
  JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs"));
  connect(ours, js);

  // js sends a message whose frame exceeds 65,536 bytes: our node refuses it unread.
  auto published = js.call({{"op", "publish"}, {"size", 70'000}});
  ASSERT_TRUE(published["ok"].get<bool>()) << published.dump();
  EXPECT_EQ(published["recipients"].get<int>(), 1);
  EXPECT_FALSE(wait_for<GossipMessageReceived>(*ours.host, 1500ms).has_value());
  // Ours cannot publish one either.
  auto too_large = ours.publish(std::string(70'000, 'q'));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), kPublishTooLarge);
  // The connection stays usable.
  ASSERT_TRUE(ours.publish("still connected").ok());
  auto got = js.call({{"op", "wait_messages"}, {"count", 1}});
  ASSERT_EQ(got["count"].get<int>(), 1) << got.dump();
  EXPECT_EQ(got["messages"][0]["data"], "still connected");
}

}  // namespace
}  // namespace qv::p2p
