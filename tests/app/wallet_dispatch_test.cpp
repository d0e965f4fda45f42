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

class WalletDispatch : public ::testing::Test {
 protected:
  WalletDispatch() : runtime_(2) { services_.runtime = &runtime_; }

  std::optional<CommandReply> call(std::string name, std::string arguments) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<CommandReply> reply;
    CommandCall command{std::move(name), std::move(arguments), "main", [&](CommandReply outcome) {
                          std::lock_guard lock(mutex);
                          reply = std::move(outcome);
                          answered.notify_all();
                        }};
    EXPECT_TRUE(dispatch_command(services_, std::move(command)));
    std::unique_lock lock(mutex);
    answered.wait_for(lock, std::chrono::seconds(20), [&] { return reply.has_value(); });
    return reply;
  }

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
  test::TestHttpsServer server(authority.server, [](const test::RecordedRequest&) {
    return test::TestAnswer{200, R"({"hash":"h","status":"success","description":"ok"})"};
  });
  ::setenv("SSL_CERT_FILE", (folder_.path() / "ca.pem").c_str(), 1);
  ::setenv(std::string(kWebServiceHostVariable).c_str(), server.host().c_str(), 1);
  services_.web_service_host = build_app_config().web_service_host;
  ::unsetenv(std::string(kWebServiceHostVariable).c_str());

  chain::GeneratedKeypair keys = chain::generate_keypair();
  const std::string from = chain::WalletKey(keys.public_key).to_text();
  const std::string arguments = R"({"privateKey":")" + keys.phrase + R"(","publicKey":")" + from +
                                R"(","to":")" + from + R"(","value":"2.5"})";
  const auto reply = call("send_transaction", arguments);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->resolved);
  EXPECT_EQ(reply->json,
            R"("{\"status\":\"success\",\"description\":\"Transaction sent successfully\"}")");
  ASSERT_EQ(server.requests().size(), 1u);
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
