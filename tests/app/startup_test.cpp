// Start-up pieces: the configuration and its settings, the context thread, and what a second
// start prints and emits.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "app/app_context.h"
#include "app/event_emitter.h"
#include "common/fatal.h"

namespace qv::app {
namespace {

TEST(AppConfig, BuiltInValuesAndDeploymentDefaults) {
  // A lookup that answers nullopt for every name yields the built-in values and the deployment
  // defaults checked below.
  const AppConfig config = build_app_config([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(config.product_name, "Quorvelane");
  EXPECT_EQ(config.version, "0.23.17");
  EXPECT_EQ(config.package.version, (SemanticVersion{0, 23, 17, "", ""}));
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Quorvelane");
  EXPECT_EQ(config.window.width, 800);
  EXPECT_EQ(config.window.height, 600);
  EXPECT_FALSE(config.window.resizable);
  EXPECT_FALSE(config.window.maximizable);
  EXPECT_EQ(config.window.start_url, "quorvelane://app/index.html");
  // Only the sizes of the identifier and the public key are pinned, not their contents.
  EXPECT_EQ(config.identifier.size(), 14u);
  EXPECT_FALSE(config.snapshot_port.has_value());  // the node's default port
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  // The endpoint is built from web_service_host, so the default host and an overridden one both
  // flow into it.
  EXPECT_EQ(config.updater.endpoints[0],
            "https://" + config.web_service_host + "/downloads/updates.json");
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  EXPECT_EQ(config.updater.install_mode, "passive");
  // 512 MiB, that is 536870912 bytes.
  EXPECT_EQ(config.updater.max_package_bytes, 512ull * 1024 * 1024);
  EXPECT_EQ(config.package.description,
            "A Blockchain Network for Decentralized and Secure Transactions");
}

TEST(AppConfig, DeploymentValuesComeFromTheEnvironment) {
  // std::less<> makes the map transparent, so find accepts the lookup's string_view without
  // building a std::string.
  const std::map<std::string, std::string, std::less<>> environment = {
      {"QV_WEB_SERVICE_HOST", "127.0.0.1:8443"},
      {"QV_UPDATE_PUBKEY", "test-key"},
      {"QV_UPDATE_MAX_BYTES", "1048576"},
      {"QV_SNAPSHOT_PORT", "40001"}};
  const AppConfig config =
      build_app_config([&](std::string_view name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
      });
  EXPECT_EQ(config.web_service_host, "127.0.0.1:8443");
  EXPECT_EQ(config.updater.endpoints[0], "https://127.0.0.1:8443/downloads/updates.json");
  EXPECT_EQ(config.updater.pubkey, "test-key");
  EXPECT_EQ(config.updater.max_package_bytes, 1048576u);
  // The port comes from the text "40001" in the environment.
  EXPECT_EQ(config.snapshot_port, 40001);
  // The JSON carries the endpoints, the public key and installMode nested under "windows";
  // max_package_bytes does not appear in it.
  EXPECT_EQ(
      updater_section_json(config.updater),
      R"({"endpoints":["https://127.0.0.1:8443/downloads/updates.json"],"pubkey":"test-key","windows":{"installMode":"passive"}})");
}

TEST(AppConfig, SemanticVersions) {
  // The accepted form is major.minor.patch with an optional -prerelease and an optional +build.
  // The rejected inputs are empty, two or four parts, a leading zero, a non-digit, an empty part,
  // a dangling "-" and a "v" prefix.
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+b5").value(),
            (SemanticVersion{1, 2, 3, "rc.1", "b5"}));
  for (std::string_view bad :
       {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "1.2.3-", "v1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

TEST(ContextThread, BuildsTheContextOnAnEightMebibyteStack) {
  // Static storage keeps the table's address valid, and the context is expected to hold that very
  // address (checked below) rather than a copy.
  static const EmbeddedAsset slots[] = {{nullptr, nullptr, 0}};
  static const AssetTable empty{slots, 1, 0, 0, nullptr, 0};
  const AppContext context = build_context_on_thread(empty);
  EXPECT_EQ(context.assets, &empty);
  EXPECT_EQ(context.config.window.label, "main");
  EXPECT_FALSE(context.permissions.allowed.empty());
  // 4096 bytes of RGBA is 1024 pixels at four bytes each.
  EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
}

TEST(ContextThread, RunsTheBuilderWithAnEightMebibyteStack) {
  size_t stack_size = 0;
  // This overload takes any builder; the builder reads the stack size of the thread it runs on
  // through the GNU pthread_getattr_np extension.
  build_context_on_thread([&stack_size] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    return AppContext{};
  });
  // GE rather than EQ, because the thread library may round the requested size up.
  EXPECT_GE(stack_size, kContextThreadStack);
}

// Both ways a builder fails (an exception, a broken invariant) give exactly the one line and 101.
TEST(ContextThread, AFailingBuilderEndsTheProcessWithCode101) {
  // A std::function array lets two lambdas of different types share one loop. The second never
  // returns, so its return type has to be spelled out.
  const std::function<AppContext()> failing[] = {
      []() -> AppContext { throw std::runtime_error("broken"); },
      []() -> AppContext { qv::fatal("broken invariant"); },
  };
  for (const std::function<AppContext()>& builder : failing) {
    // EXPECT_EXIT runs the builder in a child process, and Eq requires the child's stderr to be
    // exactly that one line.
    EXPECT_EXIT(build_context_on_thread(builder), ::testing::ExitedWithCode(101),
                ::testing::Eq("the generated application context failed during its creation\n"));
  }
}

// The handler belongs to the context thread: a broken invariant elsewhere still aborts.
TEST(ContextThread, OtherThreadsKeepTheAbortOfABrokenInvariant) {
  // The builder runs to completion first, so whatever the context thread set up is over before
  // fatal is called on the test thread.
  build_context_on_thread([] { return AppContext{}; });
  EXPECT_DEATH(qv::fatal("elsewhere"), "fatal: elsewhere");
}

TEST(SecondInstance, LineUsesTheDebugFormOfTheArguments) {
  EXPECT_EQ(second_instance_line("Quorvelane", {"/opt/q", "a b", "quote\"", "back\\slash", "tab\t"},
                                 "/home/user"),
            R"(Quorvelane, ["/opt/q", "a b", "quote\"", "back\\slash", "tab\t"], /home/user)");
  // An empty argument list prints as "[]".
  EXPECT_EQ(second_instance_line("Quorvelane", {}, "/"), "Quorvelane, [], /");
}

class Recorder : public EventSink {
 public:
  Status emit(std::string_view name, std::string payload) override {
    // Each emission is recorded even when it then reports failure, so a failed emit still shows up
    // in `emitted`.
    emitted.emplace_back(name, payload);
    return fail ? Status(Error{"no window"}) : ok_status();
  }
  std::vector<std::pair<std::string, std::string>> emitted;
  bool fail = false;
};

TEST(SecondInstance, PrintsOneLineAndEmitsTheInstancePayload) {
  Recorder events;
  // A temporary file stands in for the output stream, so the printed text can be read back
  // afterwards.
  std::FILE* output = std::tmpfile();
  on_second_instance(events, "Quorvelane", {"/opt/q", "--flag"}, "/work", output);
  ASSERT_EQ(events.emitted.size(), 1u);
  EXPECT_EQ(events.emitted[0].first, "single-instance");
  EXPECT_EQ(events.emitted[0].second, R"({"args":["/opt/q","--flag"],"cwd":"/work"})");
  events.fail = true;
  // With fail set, the call still prints its usual line, then prints the emitter's error text "no
  // window" as a line of its own.
  on_second_instance(events, "Quorvelane", {}, "/", output);
  std::rewind(output);
  char buffer[512] = {};
  std::string text;
  while (std::fgets(buffer, sizeof buffer, output)) text += buffer;
  EXPECT_EQ(text, "Quorvelane, [\"/opt/q\", \"--flag\"], /work\nQuorvelane, [], /\nno window\n");
  std::fclose(output);
}

}  // namespace
}  // namespace qv::app
