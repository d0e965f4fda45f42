/*
 * Tests the turn helpers, each of which emits fixed events through an EventSink. syncing_completed
 * also sends the node's own sync record to the relay through a RequestSender. EmissionWatch is
 * checked to print, not log, the events that its sink refuses.
 */
#include "consensus/turn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/messages.h"

namespace qv::consensus {
namespace {

struct Recorder : EventSink, LogSink {
  Status emit(std::string_view name, std::string payload) override {
    events.push_back(std::string(name) + " " + payload);
    return {};
  }
  void write_log(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> events;
  std::vector<std::string> lines;
};

// Keeps each request together with the peer it was addressed to.
struct Requests : RequestSender {
  void send_request(const chain::PeerId& peer, std::string json) override {
    sent.emplace_back(peer, std::move(json));
  }
  std::vector<std::pair<chain::PeerId, std::string>> sent;
};

chain::PeerId peer(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes = {0x00, 36, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(seed + i));
  return *chain::PeerId::from_bytes(bytes);
}

TEST(Turn, DebugTextShowsBothFields) {
  EXPECT_EQ(turn_debug_text(Turn{}), "Turn { shift: false, waiting: None }");
  EXPECT_EQ(turn_debug_text(Turn{true, 3}), "Turn { shift: true, waiting: Some(3) }");
}

// your_turn emits its three events even when the turn is already held, and leaves such a turn
// unchanged.
TEST(Turn, GivingTheTurnEmitsItsThreeEventsEveryTime) {
  Recorder recorder;
  Turn turn{true, 4};
  your_turn(turn, recorder, recorder);
  EXPECT_EQ(turn, (Turn{true, 4}));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"patience \"0\"", "turn \"true\"",
                                                       "status \"Is Your turn!\""}));
}

TEST(Turn, TakingTheTurnAwayShowsTheWaitingNumberOrTheFirstTurnText) {
  Recorder recorder;
  Turn turn{true, 4};
  // With no waiting number the patience text is the first-turn text; with 7 it is the number
  // itself, and shift is cleared each time.
  not_your_turn(turn, std::nullopt, recorder, recorder);
  EXPECT_EQ(turn, (Turn{false, std::nullopt}));
  not_your_turn(turn, 7, recorder, recorder);
  EXPECT_EQ(turn.waiting, 7u);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"patience \"Waiting for first turn\"", "turn \"false\"",
                                      "status \"Not Your turn!\"", "patience \"7\"",
                                      "turn \"false\"", "status \"Not Your turn!\""}));
}

TEST(Turn, SyncingCompletedSendsTheNodesOwnRecordToTheRelay) {
  Recorder recorder;
  Requests requests;
  bool pending = true;
  chain::WalletKey wallet;
  wallet.bytes.fill(7);
  // Peer 1 is the node itself and peer 2 is the relay that receives the message.
  syncing_completed(pending, recorder, recorder, peer(1), peer(2), wallet, requests);
  EXPECT_FALSE(pending);
  ASSERT_EQ(requests.sent.size(), 1u);
  EXPECT_EQ(requests.sent[0].first, peer(2));
  // The record has an empty message, ip and join date, and a null waiting count.
  EXPECT_EQ(requests.sent[0].second, "{\"SyncMessage\":{\"peerid\":\"" + peer(1).to_text() +
                                         "\",\"msg\":\"\",\"wallet\":\"" + wallet.to_text() +
                                         "\",\"waiting\":null,\"ip\":\"\",\"join_date\":\"\"}}");
  EXPECT_EQ(recorder.events, std::vector<std::string>{"status \"Syncing Completed\""});
}

TEST(Turn, ARefusedEventIsPrintedNotLogged) {
  struct Refusing : EventSink {
    Status emit(std::string_view, std::string) override { return Error{"window closed"}; }
  } refusing;
  std::FILE* output = std::tmpfile();
  ASSERT_NE(output, nullptr);
  // The watch passes events on to the refusing sink and writes each refusal text as a line to the
  // given file.
  EmissionWatch watch(refusing, output);
  Recorder log;
  Turn turn;
  your_turn(turn, watch, log);
  // The turn is still taken even though all three events were refused.
  EXPECT_TRUE(turn.shift);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(watch.refused(), "window closed");
  std::rewind(output);
  // Reads at most 200 bytes, more than the three expected lines.
  std::string printed(200, '\0');
  printed.resize(std::fread(printed.data(), 1, printed.size(), output));
  std::fclose(output);
  EXPECT_EQ(printed, "window closed\nwindow closed\nwindow closed\n");
}

}  // namespace
}  // namespace qv::consensus
