// Ordering of the blocks gossiped during a snapshot download.
#include "node/synced_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus_fixture.h"

namespace qv::node {
namespace {

using consensus::testing::RecordingEvents;
using consensus::testing::RecordingLog;

// Builds a block with only its own hash and the hash it follows set, which is all the ordering
// looks at here; every other header field keeps its default.
chain::Block block(std::string hash, std::string previous) {
  chain::Block made;
  made.header.hash = std::move(hash);
  made.header.previous = std::move(previous);
  return made;
}

// Lists the hashes in the list's current order, so a whole ordering, or an unchanged list, can be
// checked with one comparison.
std::vector<std::string> hashes(const consensus::PendingBlocks& blocks) {
  std::vector<std::string> found;
  for (const chain::Block& b : blocks) found.push_back(b.header.hash);
  return found;
}

// L is the block the sort must continue from. B1, B2 and B3 chain one after another from it, and
// C1 also follows L, so B1 and C1 together form a fork.
const chain::Block L = block("L", "K");
const chain::Block B1 = block("B1", "L");
const chain::Block B2 = block("B2", "B1");
const chain::Block B3 = block("B3", "B2");
const chain::Block C1 = block("C1", "L");
const chain::Block A = block("A", "J");  // already in the snapshot: follows an older block

// When sorted is false, order stays empty and is not read; the test instead expects the list
// exactly as it was given.
struct SortCase {
  std::string name;
  consensus::PendingBlocks pending;
  bool sorted;
  std::vector<std::string> order;  // on success
};

class SortSyncedBlocks : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortSyncedBlocks, OrdersOnlyOneUnbrokenChainAfterTheLastBlock) {
  const SortCase& c = GetParam();
  // The list is sorted in place through the reference, so each case works on a copy and keeps the
  // original to compare against on failure.
  consensus::PendingBlocks pending = c.pending;
  RecordingEvents events;
  RecordingLog log;
  ::testing::internal::CaptureStdout();
  // Stdout is captured and thrown away so failing cases print nothing into the test output; the
  // diagnostic tests below check that text.
  Status result = sort_synced_blocks(pending, {L}, events, log);
  ::testing::internal::GetCapturedStdout();
  if (c.sorted) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(hashes(pending), c.order);
    // On success there are exactly two status events: "Sorting Blocks..." first and "Blocks
    // Sorted" last.
    EXPECT_EQ(events.named("status").size(), 2u);
    EXPECT_EQ(events.events.back().payload, "\"Blocks Sorted\"");
  } else {
    // Any failure gives kMissedBlocks, leaves the list untouched and sends only the opening status
    // event.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kMissedBlocks);
    EXPECT_EQ(hashes(pending), hashes(c.pending));
    ASSERT_EQ(events.events.size(), 1u);
  }
  EXPECT_EQ(events.events.front().payload, "\"Sorting Blocks...\"");
}

// Shuffled {B3, B1, B2} comes out as B1 (follows L), B2, B3. Gap {B1, B3} fails because nothing
// links B1 to B3. BlockTheSnapshotHolds fails as a whole, even though B1 and B2 would chain,
// because A follows J.
INSTANTIATE_TEST_SUITE_P(
    Cases, SortSyncedBlocks,
    ::testing::Values(SortCase{"Reversed", {B2, B1}, true, {"B1", "B2"}},
                      SortCase{"AlreadyInOrder", {B1, B2}, true, {"B1", "B2"}},
                      SortCase{"Shuffled", {B3, B1, B2}, true, {"B1", "B2", "B3"}},
                      SortCase{"Single", {B1}, true, {"B1"}}, SortCase{"Gap", {B1, B3}, false, {}},
                      SortCase{"SameBlockTwice", {B1, B1}, false, {}},
                      SortCase{"Fork", {B1, C1}, false, {}},
                      SortCase{"BlockTheSnapshotHolds", {A, B1, B2}, false, {}},
                      SortCase{"NothingFollowsTheLastBlock", {B2, B3}, false, {}},
                      SortCase{"Empty", {}, false, {}}),
    [](const auto& info) { return info.param.name; });

// With {B2, B3} no block follows L, so the printed list holds the blocks' previous hashes, B1 and
// B2, not their own hashes.
TEST(SortSyncedBlocksDiagnostic, NamesTheLastBlockAndThePreviousHashesWhenNothingFollows) {
  consensus::PendingBlocks pending = {B2, B3};
  RecordingEvents events;
  RecordingLog log;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(sort_synced_blocks(pending, {L}, events, log).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "last block: L \nremaining blocks hash: [\"B1\", \"B2\"]\n");
}

TEST(SortSyncedBlocksDiagnostic, AnEmptyListIsWrittenAsEmptyBrackets) {
  consensus::PendingBlocks pending;
  RecordingEvents events;
  RecordingLog log;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(sort_synced_blocks(pending, {L}, events, log).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "last block: L \nremaining blocks hash: []\n");
}

// B1 does follow L, so the break at B3 fails the sort without printing anything.
TEST(SortSyncedBlocksDiagnostic, NothingIsWrittenWhenTheChainStartsButBreaksLater) {
  consensus::PendingBlocks pending = {B1, B3};
  RecordingEvents events;
  RecordingLog log;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(sort_synced_blocks(pending, {L}, events, log).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(SortSyncedBlocksDiagnostic, APeersTextCannotPutControlCharactersOnTheConsole) {
  consensus::PendingBlocks pending = {block("X", "a\"b\\c\x1b[2J\n")};
  RecordingEvents events;
  RecordingLog log;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(sort_synced_blocks(pending, {L}, events, log).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "last block: L \nremaining blocks hash: [\"a\\\"b\\\\c\\u{1b}[2J\\n\"]\n");
}

// An empty last-block list fails the same way and keeps the list; stdout is not captured here, so
// nothing printed is checked.
TEST(SortSyncedBlocksWithoutLastBlock, GivesTheMissedBlocksTextAndKeepsTheList) {
  consensus::PendingBlocks pending = {B1, B2};
  RecordingEvents events;
  RecordingLog log;
  Status result = sort_synced_blocks(pending, {}, events, log);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kMissedBlocks);
  EXPECT_EQ(hashes(pending), (std::vector<std::string>{"B1", "B2"}));
}

}  // namespace
}  // namespace qv::node
