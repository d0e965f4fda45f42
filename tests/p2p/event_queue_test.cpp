// The event queue's lanes: an earlier lane's events always come out first, each lane in arrival
// order, and a waiting consumer wakes for an event pushed to any lane.
#include "p2p/event_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qv::p2p {
namespace {

// Each push is a pair of lane and event; expected is the order in which try_next returns the
// events.
struct LaneCase {
  const char* name;
  std::size_t lanes;
  std::vector<std::pair<std::size_t, int>> pushes;  // lane, event
  std::vector<int> expected;
};

class EventQueueLanes : public ::testing::TestWithParam<LaneCase> {};

// Every push happens before any take, so the output order comes from the lanes alone; size counts
// events across all lanes.
TEST_P(EventQueueLanes, EarlierLanesComeOutFirstAndEachLaneInOrder) {
  const LaneCase& c = GetParam();
  EventQueue<int> queue(c.lanes);
  for (auto [lane, event] : c.pushes) queue.push(event, lane);
  EXPECT_EQ(queue.size(), c.pushes.size());
  std::vector<int> taken;
  while (auto event = queue.try_next()) taken.push_back(*event);
  EXPECT_EQ(taken, c.expected);
  EXPECT_EQ(queue.size(), 0u);
}

// With two lanes, lane 7 folds into lane 1, where 99 arrived before 20, giving 10, 99, 20. With
// zero lanes, the single lane takes both events in arrival order.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventQueueLanes,
    ::testing::Values(
        LaneCase{"OneLaneKeepsArrivalOrder", 1, {{0, 1}, {0, 2}, {0, 3}}, {1, 2, 3}},
        LaneCase{"LaterLaneWaitsForEarlier", 3, {{2, 30}, {1, 20}, {0, 10}}, {10, 20, 30}},
        LaneCase{"InterleavedPushesGroupByLane",
                 3,
                 {{1, 20}, {2, 30}, {0, 10}, {1, 21}, {0, 11}, {2, 31}},
                 {10, 11, 20, 21, 30, 31}},
        LaneCase{"EmptyLanesAreSkipped", 4, {{3, 40}, {1, 20}}, {20, 40}},
        LaneCase{"ALanePastTheLastCountsAsTheLast", 2, {{7, 99}, {1, 20}, {0, 10}}, {10, 99, 20}},
        LaneCase{"NoLanesMeansOne", 0, {{0, 1}, {5, 2}}, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lane 1 holds at most two events: the third push returns false and that event is lost. Lane 0
// stays unbounded, so all seven fit.
TEST(EventQueue, ABoundedLaneDropsWhatDoesNotFit) {
  EventQueue<int> queue(2);
  queue.bound_lane(1, 2);
  EXPECT_TRUE(queue.push(20, 1));
  EXPECT_TRUE(queue.push(21, 1));
  EXPECT_FALSE(queue.push(22, 1));
  for (int n = 0; n < 5; ++n) EXPECT_TRUE(queue.push(n, 0));  // other lanes keep no bound
  EXPECT_EQ(queue.size(), 7u);
  // These five takes empty lane 0 (events 0 to 4), since it comes before lane 1.
  for (int n = 0; n < 5; ++n) queue.try_next();
  EXPECT_EQ(queue.try_next(), 20);
  // Taking 20 left one of lane 1's two places free, so 23 fits and comes out after 21.
  EXPECT_TRUE(queue.push(23, 1));  // room again once the node took one
  EXPECT_EQ(queue.try_next(), 21);
  EXPECT_EQ(queue.try_next(), 23);
  EXPECT_EQ(queue.try_next(), std::nullopt);
}

TEST(EventQueue, AWaitingConsumerWakesForAnEventOnAnyLane) {
  boost::asio::io_context context;
  EventQueue<int> queue(3);
  // next() waits as a coroutine; after 10 ms with the queue empty its future must still be
  // pending.
  auto taken = boost::asio::co_spawn(context, queue.next(), boost::asio::use_future);
  context.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(taken.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The push goes to lane 2, not lane 0, to show that a push to any lane wakes the waiting
  // consumer.
  queue.push(7, 2);
  context.restart();
  context.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(taken.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 7);
}

}  // namespace
}  // namespace qv::p2p
