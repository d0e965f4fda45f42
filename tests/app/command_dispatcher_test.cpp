// The command table and dispatcher: exact names, argument kinds and reading order, the rejection
// texts, which commands answer at once, and that secrets never reach a rejection text.
#include "app/command_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/key_commands.h"

namespace qv::app {
namespace {

// The fixture replaces the services with fakes: a fixed key pair, a phrase check that accepts only
// "good phrase" and counts its calls, a memory size read from `memory_`, and an `end_process` that
// does nothing, so that "exit" does not end the test binary.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : runtime_(2) {
    services_.runtime = &runtime_;
    services_.generate_keypair = [] { return PhraseAndAddress{"alpha beta", "5Address"}; };
    services_.address_from_phrase = [this](std::string_view phrase) -> Result<std::string> {
      ++key_checks_;
      if (phrase == "good phrase") return std::string("5GoodAddress");
      return Error{"Your seed phrase is wrong!"};
    };
    services_.total_memory = [this] { return memory_; };
    services_.end_process = [] {};
  }

  // Dispatches and waits (bounded) for the answer; nothing when the call stays open.
  std::optional<CommandReply> call(std::string name, std::string arguments = "{}",
                                   bool* was_command = nullptr) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<CommandReply> reply;
    CommandCall command{std::move(name), std::move(arguments), "main", [&](CommandReply outcome) {
                          std::lock_guard lock(mutex);
                          reply = std::move(outcome);
                          answered.notify_all();
                        }};
    // dispatch_command returns false for a name that is not in the table; no callback is expected
    // then, so the wait is skipped and the result is empty.
    const bool handled = dispatch_command(services_, std::move(command));
    if (was_command) *was_command = handled;
    std::unique_lock lock(mutex);
    // The predicate covers a reply that was set before the wait began, as with commands that
    // answer at once, and it also covers spurious wakeups; after five seconds with no reply, an
    // empty result is returned.
    if (handled)
      answered.wait_for(lock, std::chrono::seconds(5), [&] { return reply.has_value(); });
    return reply;
  }

  TaskRuntime runtime_;
  CommandServices services_;
  std::atomic<int> key_checks_{0};
  // 8ull << 30 is 8589934592 bytes, that is 8 GiB.
  uint64_t memory_ = 8ull << 30;
};

// This checks that the table has exactly ten entries and, for each one, its run kind, its task
// place, and its argument keys in reading order; only the argument of latest_blocks is read as a
// u64, and every other argument is text.
TEST_F(DispatchTest, TableHoldsTheTenCommandsWithTheirArgumentsAndRunKinds) {
  struct Expected {
    std::string_view name;
    CommandRun run;
    std::vector<std::string_view> keys;
    TaskPlace place = TaskPlace::shared_pool;
  };
  // The node and every command that talks to a web service hold their thread for long: each
  // gets one of its own, so exit and the queries always find a worker of the pool.
  const Expected expected[] = {
      {"exit", CommandRun::task, {}},
      {"start", CommandRun::task, {"private", "public"}, TaskPlace::own_thread},
      {"check_key", CommandRun::at_once, {"pkey"}},
      {"sum_quorvins", CommandRun::task, {"wallet"}},
      {"memory_check", CommandRun::at_once, {}},
      {"latest_blocks", CommandRun::task, {"page"}},
      {"generate_keys", CommandRun::at_once, {}},
      {"send_transaction",
       CommandRun::task,
       {"privateKey", "publicKey", "to", "value"},
       TaskPlace::own_thread},
      {"mongodb_download", CommandRun::task, {}, TaskPlace::own_thread},
      {"check_for_updates", CommandRun::task, {}, TaskPlace::own_thread},
  };
  ASSERT_EQ(command_table().size(), std::size(expected));
  for (const Expected& want : expected) {
    const auto spec = find_command(want.name);
    ASSERT_TRUE(spec) << want.name;
    EXPECT_EQ(spec->run, want.run) << want.name;
    EXPECT_EQ(spec->place, want.place) << want.name;
    ASSERT_EQ(spec->arguments.size(), want.keys.size()) << want.name;
    for (size_t i = 0; i < want.keys.size(); ++i) {
      EXPECT_EQ(spec->arguments[i].key, want.keys[i]);
      EXPECT_EQ(spec->arguments[i].kind,
                want.name == "latest_blocks" ? ArgumentKind::u64 : ArgumentKind::text);
    }
  }
}

// Matching is exact: a different case, surrounding whitespace, a dash, an empty name or a trailing
// newline each leave the name unmatched, with no reply.
TEST_F(DispatchTest, NamesMatchByteForByteOnly) {
  for (std::string name : {"Exit", "exit ", " exit", "EXIT", "check-key", "", "generate_keys\n"}) {
    bool handled = true;
    EXPECT_FALSE(call(name, "{}", &handled).has_value());
    EXPECT_FALSE(handled) << name;
  }
  EXPECT_EQ(command_not_found_text("Exit"), "Command Exit not found");
}

// Each rejection is a JSON string that names the first argument that failed, in table order. Text
// that is not JSON counts as a missing key. 1.0, 1e2 and 2^64 (one past the u64 maximum) are all
// reported as floating point, while -1 is reported as an invalid value.
TEST_F(DispatchTest, InvalidArgumentsRejectBeforeTheBodyRuns) {
  struct Case {
    std::string name, arguments, rejection;
  };
  const Case cases[] = {
      {"check_key", "{}",
       "\"invalid args `pkey` for command `check_key`: command check_key missing required key "
       "pkey\""},
      {"check_key", R"({"pkey":5})",
       "\"invalid args `pkey` for command `check_key`: invalid type: integer, expected a "
       "string\""},
      {"check_key", R"({"pkey":null})",
       "\"invalid args `pkey` for command `check_key`: invalid type: null, expected a string\""},
      {"check_key", R"({"pkey":["good","phrase"]})",
       "\"invalid args `pkey` for command `check_key`: invalid type: sequence, expected a "
       "string\""},
      {"check_key", "not json",
       "\"invalid args `pkey` for command `check_key`: command check_key missing required key "
       "pkey\""},
      {"latest_blocks", R"({"page":-1})",
       "\"invalid args `page` for command `latest_blocks`: invalid value: integer, expected "
       "u64\""},
      {"latest_blocks", R"({"page":1.5})",
       "\"invalid args `page` for command `latest_blocks`: invalid type: floating point, "
       "expected u64\""},
      {"latest_blocks", R"({"page":1.0})",
       "\"invalid args `page` for command `latest_blocks`: invalid type: floating point, "
       "expected u64\""},
      {"latest_blocks", R"({"page":1e2})",
       "\"invalid args `page` for command `latest_blocks`: invalid type: floating point, "
       "expected u64\""},
      {"latest_blocks", R"({"page":18446744073709551616})",
       "\"invalid args `page` for command `latest_blocks`: invalid type: floating point, "
       "expected u64\""},
      {"latest_blocks", R"({"page":"2"})",
       "\"invalid args `page` for command `latest_blocks`: invalid type: string, expected u64\""},
      {"sum_quorvins", R"({"wallet":true})",
       "\"invalid args `wallet` for command `sum_quorvins`: invalid type: boolean, expected a "
       "string\""},
      {"start", R"({"private":"p"})",
       "\"invalid args `public` for command `start`: command start missing required key "
       "public\""},
      {"send_transaction", R"({"privateKey":"words","publicKey":"5From","value":"1"})",
       "\"invalid args `to` for command `send_transaction`: command send_transaction missing "
       "required key to\""},
      {"send_transaction", R"({"privateKey":{"a":1}})",
       "\"invalid args `privateKey` for command `send_transaction`: invalid type: map, expected "
       "a string\""},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.name, c.arguments);
    ASSERT_TRUE(reply) << c.name << " " << c.arguments;
    EXPECT_FALSE(reply->resolved) << c.arguments;
    EXPECT_EQ(reply->json, c.rejection) << c.arguments;
  }
  // A count of zero shows that the phrase check, and so the body of check_key, never ran for any
  // rejected call.
  EXPECT_EQ(key_checks_, 0);
}

// Here privateKey and publicKey read correctly and `to` fails as an integer, so the rejection
// names the key and the type but shows neither the secret phrase nor the value 7.
TEST_F(DispatchTest, RejectionsNeverCarryTheArgumentsOfStartOrSendTransaction) {
  const auto reply =
      call("send_transaction", R"({"privateKey":"secret words here","publicKey":"5From","to":7})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json.find("secret"), std::string::npos);
  EXPECT_EQ(reply->json.find('7'), std::string::npos);
}

TEST_F(DispatchTest, ExtraMembersAreIgnored) {
  // The "extra" member is skipped, and the fake phrase check answers with its address, so the
  // reply reports the key as valid.
  const auto check = call("check_key", R"({"pkey":"good phrase","extra":[1,2]})");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->json, R"({"key":true,"status":"5GoodAddress"})");
}

// Every command gets the same arguments; for check_key, "x" fails the phrase check but an answer
// is still given. A plain bool is enough here because these replies are given on the calling
// thread before dispatch returns.
TEST_F(DispatchTest, CommandsThatAnswerAtOnceAnswerBeforeDispatchReturns) {
  for (std::string name : {"check_key", "memory_check", "generate_keys"}) {
    bool answered = false;
    dispatch_command(services_, CommandCall{name, R"({"pkey":"x"})", "main",
                                            [&](CommandReply) { answered = true; }});
    EXPECT_TRUE(answered) << name;
  }
}

// The rejection text comes from the body rather than from argument reading, which shows that the
// body ran.
TEST_F(DispatchTest, CheckForUpdatesRunsTheUpdateBodyAsATask) {
  // With no endpoint configured the updater cannot be made: the body answers that at once.
  const auto reply = call("check_for_updates", "{}");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(reply->json, "\"Failed to check for updates: the updater has no endpoint\"");
}

// The event sink locks because the task may emit from a runtime thread; the test takes the same
// lock before it reads `seen`.
TEST_F(DispatchTest, DatabaseSetUpOnlyTellsThatTheDatabaseIsInstalled) {
  // The embedded database needs nothing installed: the event the starter waits for, then null.
  struct Events final : EventSink {
    Status emit(std::string_view name, std::string payload) override {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(name) + " " + payload);
      return {};
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  } events;
  struct Log final : LogSink {
    void write_log(std::string_view) override {}
  } log;
  services_.events = &events;
  services_.log = &log;
  const auto reply = call("mongodb_download", "{}");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  EXPECT_EQ(reply->json, "null");
  std::lock_guard lock(events.mutex);
  // There is exactly one event, named "mongodb", whose payload is the JSON string "installed".
  EXPECT_EQ(events.seen, std::vector<std::string>{"mongodb \"installed\""});
}

// These flags are atomic because the task sets them on another thread.
TEST_F(DispatchTest, ExitEndsTheProcessAndIsNeverAnswered) {
  std::atomic<bool> ended{false};
  services_.end_process = [&] { ended = true; };
  std::atomic<bool> answered{false};
  EXPECT_TRUE(dispatch_command(
      services_, CommandCall{"exit", "{}", "main", [&](CommandReply) { answered = true; }}));
  // This polls for at most 100 × 10 ms = 1 s for end_process to run, then waits another 50 ms so
  // that a late reply would have time to arrive before the check.
  for (int i = 0; i < 100 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace qv::app
