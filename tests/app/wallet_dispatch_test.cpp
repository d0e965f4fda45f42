// The wallet and transaction commands as the front end calls them through the dispatcher: their
// replies' JSON forms, the largest page, and the web service host taken from its setting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_config.h"
#include "app/command_dispatcher.h"
#include "chain/keypair.h"
#include "chain/wallet_key.h"
#include "test_https_server.h"
#include "working_folder.h"

namespace qv::app {
namespace {

// Fixture for the dispatcher tests: each test gets its own working folder, a TaskRuntime
// constructed with 2, and the CommandServices that dispatch_command reads its runtime and hosts
// from.
class WalletDispatch : public ::testing::Test {
 protected:
  // services_ holds only a pointer to runtime_. Members are destroyed in reverse order, so
  // services_ goes first, then the runtime, and the working folder last.
  WalletDispatch() : runtime_(2) { services_.runtime = &runtime_; }

  // Dispatches one command and blocks until its resolver has stored a reply or 20 seconds pass. An
  // empty optional therefore means no answer came in time.
  std::optional<CommandReply> call(std::string name, std::string arguments) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<CommandReply> reply;
    // The resolver runs on whatever thread finishes the command. It stores the reply under the
    // mutex before notifying, so the waiting predicate below sees it.
    CommandCall command{std::move(name), std::move(arguments), "main", [&](CommandReply outcome) {
                          std::lock_guard lock(mutex);
                          reply = std::move(outcome);
                          answered.notify_all();
                        }};
    // Returns whether the dispatcher accepted the call. The test waits for the reply either way.
    EXPECT_TRUE(dispatch_command(services_, std::move(command)));
    std::unique_lock lock(mutex);
    // The predicate covers a reply that was stored before this wait began, as well as spurious
    // wake-ups.
    answered.wait_for(lock, std::chrono::seconds(20), [&] { return reply.has_value(); });
    return reply;
  }

  // Destroyed after the runtime, so the tasks have ended before the previous directory is restored
  // and the folder removed.
  WorkingFolder folder_;
  TaskRuntime runtime_;
  CommandServices services_;
};

TEST_F(WalletDispatch, QueriesAnswerJsonTextsAndArrays) {
  struct Case {
    std::string name, arguments;
    bool resolved;
    std::string json;
  };
  // In the fresh folder, a wallet nobody used has the balance "0", a quoted JSON text. Pages 1 and
  // 0, and the largest unsigned 64-bit page with an extra unknown field, each give an empty array.
  const Case cases[] = {
      {"sum_quorvins", R"({"wallet":"5Nobody"})", true, "\"0\""},
      {"latest_blocks", R"({"page":1})", true, "[]"},
      {"latest_blocks", R"({"page":18446744073709551615,"other":1})", true, "[]"},
      {"latest_blocks", R"({"page":0})", true, "[]"},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.name, c.arguments);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->resolved, c.resolved) << c.arguments;
    EXPECT_EQ(reply->json, c.json) << c.arguments;
  }
}

// A directory at the database file's name makes the balance query fail. The call then rejects,
// with resolved false, and its json is the message as a JSON string.
TEST_F(WalletDispatch, BalanceWithoutADatabaseRejectsWithTheText) {
  std::filesystem::create_directory("Quorvelane.db");
  const auto reply = call("sum_quorvins", R"({"wallet":"5A"})");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->resolved);
  EXPECT_EQ(reply->json, "\"Databse Connection has failed. check mongoDB server\"");
}

TEST_F(WalletDispatch, SendingResolvesWithTheResultTextAsAJsonString) {
  const test::TestAuthority authority = test::make_test_authority();
  test::write_text_file(folder_.path() / "ca.pem", authority.authority_pem);
  // The server answers every request with 200 and a success body. Its own description "ok" must
  // not reach the reply.
  test::TestHttpsServer server(authority.server, [](const test::RecordedRequest&) {
    return test::TestAnswer{200, R"({"hash":"h","status":"success","description":"ok"})"};
  });
  ::setenv("SSL_CERT_FILE", (folder_.path() / "ca.pem").c_str(), 1);
  ::setenv(std::string(kWebServiceHostVariable).c_str(), server.host().c_str(), 1);
  // The host is read from the environment once, here, and copied into the services. That is why
  // the variable can be unset straight after.
  services_.web_service_host = build_app_config().web_service_host;
  ::unsetenv(std::string(kWebServiceHostVariable).c_str());

  // A fresh keypair sends to its own address. The phrase goes in as privateKey and the key's text
  // as both publicKey and to.
  chain::GeneratedKeypair keys = chain::generate_keypair();
  const std::string from = chain::WalletKey(keys.public_key).to_text();
  const std::string arguments = R"({"privateKey":")" + keys.phrase + R"(","publicKey":")" + from +
                                R"(","to":")" + from + R"(","value":"2.5"})";
  const auto reply = call("send_transaction", arguments);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  // The json is a JSON string whose content is itself a JSON object, with the application's own
  // description rather than the server's.
  EXPECT_EQ(reply->json,
            R"("{\"status\":\"success\",\"description\":\"Transaction sent successfully\"}")");
  ASSERT_EQ(server.requests().size(), 1u);
  // The request body carries the value at twelve places and a fee of 2.5 × 0.01 = 0.025, also at
  // twelve places.
  EXPECT_NE(server.requests()[0].body.find(R"("value":"2.500000000000","fee":"0.025000000000")"),
            std::string::npos);

  // A refusal is still an answer, never a rejection.
  const auto refused = call("send_transaction", R"({"privateKey":"x","publicKey":"y","to":"z",)"
                                                R"("value":"1"})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->resolved);
  EXPECT_EQ(refused->json,
            R"("{\"status\":\"error\",\"description\":\"Invalid recipient address format\"}")");
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// "5A" does not decode as a wallet key, so start resolves at once with null. The absent database
// file shows the database was never opened.
TEST_F(WalletDispatch, StartWithAnAddressThatDoesNotDecodeEndsAtOnceWithNull) {
  // The node task ends before it touches the database: no database file appears.
  const auto reply = call("start", R"({"private":"p","public":"5A"})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  EXPECT_EQ(reply->json, "null");
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "Quorvelane.db"));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

// One call made without waiting for its answer, and its answer once it comes.
class OpenCall {
 public:
  // Returns a resolver bound to this object. Each OpenCall must therefore outlive its command,
  // which is why the test declares them before its runtime.
  CommandResolver resolver() {
    return [this](CommandReply reply) {
      std::lock_guard lock(mutex_);
      reply_ = std::move(reply);
      answered_.notify_all();
    };
  }
  // Waits up to limit for an answer. With zero seconds it only reports whether one has already
  // arrived.
  std::optional<CommandReply> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, limit, [this] { return reply_.has_value(); });
    return reply_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<CommandReply> reply_;
};

// Four long tasks, the node and three sends, are held inside web service requests. The test checks
// that a balance query and exit still run meanwhile, and that every held task answers once the
// service replies.
TEST_F(WalletDispatch, ExitAndTheQueriesRunWhileTheNodeAndThreeSendsWaitOnTheWebService) {
  // A web service that accepts every request and answers none until the test lets it.
  const test::TestAuthority authority = test::make_test_authority();
  test::write_text_file(folder_.path() / "ca.pem", authority.authority_pem);
  ::setenv("SSL_CERT_FILE", (folder_.path() / "ca.pem").c_str(), 1);
  test::Gate gate;
  test::TestHttpsServer server(
      authority.server,
      [&gate](const test::RecordedRequest& request) {
        // Each request records its arrival here and is held until the gate opens.
        gate.pass();
        // The node's relay-list request gets an error status with empty data. Every other request
        // is a send and gets the success body.
        if (request.target == "/api/relays") {
          return test::TestAnswer{200, R"({"status":"error","data":[]})"};
        }
        return test::TestAnswer{200, R"({"hash":"h","status":"success","description":"ok"})"};
      },
      test::Connections::each_on_its_own_thread);
  services_.web_service_host = server.host();
  services_.internet_check_host = "localhost";
  std::mutex exit_mutex;
  std::condition_variable exit_ran;
  bool ended = false;
  // exit calls end_process. Replacing it records the call instead of ending the test process.
  services_.end_process = [&] {
    std::lock_guard lock(exit_mutex);
    ended = true;
    exit_ran.notify_all();
  };

  // The calls outlive the runtime, which is destroyed first, once every task ended: it runs the
  // smallest pool the runtime makes on its own.
  OpenCall start, balance, exit_call;
  OpenCall sends[3];
  TaskRuntime runtime(4);
  services_.runtime = &runtime;
  // Declared after the runtime, so it is destroyed first: the gate opens and the held tasks can
  // finish before the runtime is destroyed, even when an assertion returns early.
  struct OpenTheGateFirst {
    test::Gate& gate;
    ~OpenTheGateFirst() { gate.open(); }
  } open_at_the_end{gate};

  chain::GeneratedKeypair keys = chain::generate_keypair();
  const std::string from = chain::WalletKey(keys.public_key).to_text();
  EXPECT_TRUE(dispatch_command(
      services_,
      CommandCall{"start", R"({"private":")" + keys.phrase + R"(","public":")" + from + R"("})",
                  "main", start.resolver()}));
  for (OpenCall& send : sends) {
    EXPECT_TRUE(dispatch_command(
        services_, CommandCall{"send_transaction",
                               R"({"privateKey":")" + keys.phrase + R"(","publicKey":")" + from +
                                   R"(","to":")" + from + R"(","value":"1"})",
                               "main", send.resolver()}));
  }
  // The node waits for its relay list, and each send for its answer.
  ASSERT_TRUE(gate.wait_for_arrivals(4));

  EXPECT_TRUE(dispatch_command(services_, CommandCall{"sum_quorvins", R"({"wallet":"5Nobody"})",
                                                      "main", balance.resolver()}));
  // The balance must answer while all four long tasks are still blocked in the service.
  const std::optional<CommandReply> balance_reply = balance.wait(std::chrono::seconds(30));
  ASSERT_TRUE(balance_reply) << "sum_quorvins waited for the long tasks";
  EXPECT_EQ(balance_reply->json, "\"0\"");

  EXPECT_TRUE(dispatch_command(services_, CommandCall{"exit", "{}", "main", exit_call.resolver()}));
  {
    std::unique_lock lock(exit_mutex);
    EXPECT_TRUE(exit_ran.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }))
        << "exit waited for the long tasks";
  }

  // Once the service answers, every long task ends and answers as usual.
  gate.open();
  for (OpenCall& send : sends) {
    const std::optional<CommandReply> reply = send.wait(std::chrono::seconds(30));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json,
              R"("{\"status\":\"success\",\"description\":\"Transaction sent successfully\"}")");
  }
  const std::optional<CommandReply> node_ended = start.wait(std::chrono::seconds(30));
  ASSERT_TRUE(node_ended);
  EXPECT_EQ(node_ended->json, "null");
  // exit never resolves its call: after end_process runs, no answer comes, and the zero wait only
  // checks.
  EXPECT_FALSE(exit_call.wait(std::chrono::seconds(0)));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace qv::app
