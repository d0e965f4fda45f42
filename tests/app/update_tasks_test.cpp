// The self-update's two entry points against a real HTTPS server on loopback (the test CA,
// packages signed by the real minisign tool): the start-up task's lines, the command's events
// and reply, what is installed and whether the application restarts, for each outcome of the
// check, the download, the signature check and the install; then failed emissions.
#include "app/update_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "update_test_support.h"
#include "working_folder.h"

namespace qv::app {
namespace {

using node::testing::TestHttpServer;
using node::testing::TestResponse;
using Events = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

// The executable's content before every run; tests compare the file with this text to show that no
// package was installed.
constexpr std::string_view kOldProgram = "the program before the update";

class UpdateRuns : public ::testing::Test {
 protected:
  // Built once for the whole suite and shared by every test. The key folder carries the process id
  // so that concurrent test processes don't share it. The package is a 300-byte ELF filled with
  // 'q', and the signature is the base64 of the minisign signature over exactly those bytes.
  static void SetUpTestSuite() {
    // While this object lives, SSL_CERT_FILE names the test CA, so the updater trusts the loopback
    // server's certificate.
    tls_ = new test::TrustedTestTls();
    key_ = new test::MinisignKeyPair(std::filesystem::temp_directory_path() /
                                     ("qv-update-key-" + std::to_string(::getpid())));
    // 300 bytes, so the three 100-byte chunks of package_in_chunks give progress 33, 66 and 100.
    package_ = new std::string(test::elf_package(300, 'q'));
    signature_ = new std::string(test::base64_of(key_->sign(*package_)));
  }
  // Deleted in reverse order of creation; deleting tls_ unsets SSL_CERT_FILE and removes the CA
  // file.
  static void TearDownTestSuite() {
    delete signature_;
    delete package_;
    delete key_;
    delete tls_;
  }

  // Serves `manifest` (with "@BASE@" standing for the server's address) and the package answer.
  void serve(std::string manifest, TestResponse package_answer) {
    // Each call replaces the previous server, which the unique_ptr destroys. Port 0 lets the
    // system choose a free port, read back through base_url().
    server_ = std::make_unique<TestHttpServer>(
        "127.0.0.1", 0,
        [this, manifest, package_answer](const std::string& target) {
          // "/package" gets the case's package answer and any target under "/missing" gets a bare
          // 404. Every other target, whatever its path, gets the manifest.
          if (target == "/package") return package_answer;
          TestResponse answer;
          if (target.starts_with("/missing")) {
            answer.status = 404;
            return answer;
          }
          std::string text = manifest;
          // Searches from the start each time; this ends because the served address contains no
          // "@BASE@". The 6 is the marker's length, and base_ is read when the request arrives,
          // after serve has set it.
          for (size_t at = text.find("@BASE@"); at != std::string::npos; at = text.find("@BASE@"))
            text.replace(at, 6, base_);
          answer.chunks = {text};
          answer.pause = std::chrono::milliseconds(0);
          return answer;
        },
        tls_->tls());
    // Set only after the server exists, because the port is only known then; requests come later,
    // so the handler sees it filled.
    base_ = server_->base_url();
  }

  // Each call writes kOldProgram again, so a run starts from the old program even when the
  // previous run installed the package. The target {"linux", "x86_64"} is what the expected
  // messages show as `linux-x86_64` and what the endpoint placeholders expand to.
  CommandServices services(std::chrono::seconds stall = std::chrono::seconds(30),
                           uint64_t max_bytes = kDefaultMaxPackageBytes) {
    test::write_whole_file(executable(), kOldProgram);
    CommandServices services;
    services.events = &events_;
    services.updater.endpoints = {base_ + "/updates.json"};
    services.updater.pubkey = key_->public_base64();
    services.updater.target = {"linux", "x86_64"};
    services.updater.stall_timeout = stall;
    services.updater.max_package_bytes = max_bytes;
    services.updater.executable_path = executable().string();
    // Counts restarts instead of restarting, so a test can check whether an install asked for one.
    services.restart_application = [this] { ++restarts_; };
    return services;
  }

  // The only file expected in the working folder after a run; the outcome test counts the folder's
  // entries against this.
  std::filesystem::path executable() const { return folder_.path() / "quorvelane"; }

  // Joins the version and the extra fields into a JSON object; `more` must begin with a comma,
  // e.g. manifest("0.23.18", ",\"url\":\"x\"") gives {"version":"0.23.18","url":"x"}.
  static std::string manifest(std::string_view version, std::string_view more) {
    return "{\"version\":\"" + std::string(version) + "\"" + std::string(more) + "}";
  }
  // A manifest whose url is this server's "/package" and whose signature is the one over the
  // shared package.
  static std::string signed_manifest(std::string_view version) {
    return manifest(version, ",\"url\":\"@BASE@/package\",\"signature\":\"" + *signature_ + "\"");
  }
  // Three chunks of 100, 100 and 100 bytes. Without a declared length the lines read "from None"
  // and the command emits no progress events.
  static TestResponse package_in_chunks(bool declare_length = true) {
    TestResponse answer;
    answer.chunks = {package_->substr(0, 100), package_->substr(100, 100), package_->substr(200)};
    answer.declare_length = declare_length;
    return answer;
  }

  // These four live from SetUpTestSuite to TearDownTestSuite and are shared by every test of the
  // suite.
  static test::TrustedTestTls* tls_;
  static test::MinisignKeyPair* key_;
  static std::string* package_;
  static std::string* signature_;

  // gtest makes a new fixture for each test, so each test has its own folder, server, events and
  // restart count.
  WorkingFolder folder_;
  std::unique_ptr<TestHttpServer> server_;
  std::string base_;
  // Records the command's events; its `refused` set makes chosen event names fail.
  test::RecordingEvents events_;
  int restarts_ = 0;
};
test::TrustedTestTls* UpdateRuns::tls_ = nullptr;
test::MinisignKeyPair* UpdateRuns::key_ = nullptr;
std::string* UpdateRuns::package_ = nullptr;
std::string* UpdateRuns::signature_ = nullptr;

// Quotes a status message as its JSON payload, e.g. text("Update installed") gives "\"Update
// installed\"".
std::string text(std::string_view value) { return "\"" + std::string(value) + "\""; }

// The table requires this rule. The result is floor(counter * 100 / declared): 1 of 3 gives 33 and
// 2 of 3 gives 66. A zero declared length gives 0 for a zero counter and UINT32_MAX otherwise.
// Results above UINT32_MAX are capped: 42949672950 of 1000 is exactly 4294967295, while
// 42949672960 of 1000 would be 4294967296 and becomes UINT32_MAX. UINT64_MAX of 1 also gives
// UINT32_MAX, so counter * 100 must not wrap around.
TEST(UpdateProgress, FollowsTheRule) {
  struct Case {
    uint64_t counter, declared;
    uint32_t percentage;
  };
  const Case cases[] = {
      {0, 300, 0},
      {1, 3, 33},
      {2, 3, 66},
      {3, 3, 100},
      {150, 100, 150},
      {1, 0, UINT32_MAX},
      {0, 0, 0},
      {99, 100, 99},
      {UINT64_MAX, 1, UINT32_MAX},
      {42949672950, 1000, 4294967295},
      {42949672960, 1000, UINT32_MAX},
      {1, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_progress_percentage(c.counter, c.declared), c.percentage)
        << c.counter << " of " << c.declared;
  }
}

// Each case runs twice against a fresh server, first as the start-up task and then as the command,
// and each run starts from the old program.
TEST_F(UpdateRuns, EachOutcomeReportsAsItShould) {
  const std::string check_failed = "Failed to check for updates: ";
  const std::string install_failed = "Failed to download and install update: ";
  const std::string lacking_platform =
      "the platform `linux-x86_64` was not found on the response `platforms` object";
  const std::string bad_date = "invalid value for `pub_date`: input is out of range";
  const std::string no_url = "the `url` field was not set on the updater response";
  const std::string no_signature = "the `signature` field was not set on the updater response";
  const std::string status_404 = "Download request failed with status: 404";
  const std::string bad_signature = "the signature of the update package does not verify";
  // "1 seconds" because the stalled case sets a stall timeout of one second.
  const std::string stalled = "the download stalled: no data for 1 seconds";
  // The package is 300 bytes and that case's limit is 200.
  const std::string too_large =
      "the update package of 300 bytes is larger than the limit of 200 bytes";
  const std::string not_elf = "the update package is not an ELF executable";
  // Cumulative byte counts after each 100-byte chunk; "Some(300)" is the declared Content-Length.
  const Lines downloaded = {"downloaded 100 from Some(300)", "downloaded 200 from Some(300)",
                            "downloaded 300 from Some(300)", "download finished"};
  const Events progress = {{"available", "true"},
                           {"progress", "33"},
                           {"progress", "66"},
                           {"progress", "100"},
                           {"status", text("Download finished")}};
  // 13 bytes signed with the real key. Its signature verifies for itself but not for the ELF
  // package ("wrong signature"), and served as the package it passes the signature check yet fails
  // as "not an ELF executable".
  const std::string text_package = "not a program";
  const std::string text_package_signature = test::base64_of(key_->sign(text_package));
  TestResponse not_found;
  not_found.status = 404;
  not_found.chunks = {"<html>not found</html>"};
  // Pauses of 3 s against the one-second stall timeout of the stalled case.
  TestResponse slow = package_in_chunks();
  slow.pause = std::chrono::milliseconds(3000);
  TestResponse plain_text;
  plain_text.chunks = {text_package};

  struct Case {
    const char* name;
    std::string manifest;
    TestResponse package;
    Lines lines;                           // the start-up task's
    Events events;                         // the command's
    std::optional<std::string> rejection;  // the command's; none with "installed"
    bool installed;
    std::chrono::seconds stall = std::chrono::seconds(30);
    uint64_t max_bytes = kDefaultMaxPackageBytes;
  };
  // Appends b to a copy of a, so shared prefixes such as `downloaded` and `progress` stay
  // unchanged.
  const auto with = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto with_events = [](Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The cases treat 0.23.17 as the running version (the placeholder test sees it filled in), so
  // "0.23.18" means an update. "equal version without an entry for this platform" gives no update
  // while the newer version with the same platforms fails, so the version is compared before the
  // platform entry is looked up.
  const std::vector<Case> cases = {
      {"equal version",
       signed_manifest("0.23.17"),
       package_in_chunks(),
       {"No updates available"},
       {{"available", "false"}, {"status", text("No updates available")}},
       std::nullopt,
       false},
      {"equal version without an entry for this platform",
       manifest("0.23.17",
                ",\"platforms\":{\"windows-x86_64\":{\"url\":\"@BASE@/package\","
                "\"signature\":\"" +
                    *signature_ + "\"}}"),
       package_in_chunks(),
       {"No updates available"},
       {{"available", "false"}, {"status", text("No updates available")}},
       std::nullopt,
       false},
      {"newer version", signed_manifest("0.23.18"), package_in_chunks(),
       with(downloaded, {"update installed"}),
       with_events(progress, {{"status", text("Update installed")}}), std::nullopt, true},
      {"platforms without ours",
       manifest("0.23.18",
                ",\"platforms\":{\"windows-x86_64\":{\"url\":\"@BASE@/package\","
                "\"signature\":\"" +
                    *signature_ + "\"}}"),
       package_in_chunks(),
       {check_failed + lacking_platform},
       {{"status", text("Update check failed: " + lacking_platform)}},
       check_failed + lacking_platform,
       false},
      {"bad pub_date",
       manifest("0.23.18",
                ",\"pub_date\":\"2026-02-30T10:00:00Z\",\"url\":\"@BASE@/package\","
                "\"signature\":\"" +
                    *signature_ + "\""),
       package_in_chunks(),
       {check_failed + bad_date},
       {{"status", text("Update check failed: " + bad_date)}},
       check_failed + bad_date,
       false},
      {"missing url",
       manifest("0.23.18", ",\"signature\":\"" + *signature_ + "\""),
       package_in_chunks(),
       {check_failed + no_url},
       {{"status", text("Update check failed: " + no_url)}},
       check_failed + no_url,
       false},
      {"missing signature",
       manifest("0.23.18", ",\"url\":\"@BASE@/package\""),
       package_in_chunks(),
       {check_failed + no_signature},
       {{"status", text("Update check failed: " + no_signature)}},
       check_failed + no_signature,
       false},
      {"package not found",
       signed_manifest("0.23.18"),
       not_found,
       {install_failed + status_404},
       {{"available", "true"}, {"status", text("Update failed: " + status_404)}},
       install_failed + status_404,
       false},
      {"package without Content-Length",
       signed_manifest("0.23.18"),
       package_in_chunks(false),
       {"downloaded 100 from None", "downloaded 200 from None", "downloaded 300 from None",
        "download finished", "update installed"},
       {{"available", "true"},
        {"status", text("Download finished")},
        {"status", text("Update installed")}},
       std::nullopt,
       true},
      {"wrong signature",
       manifest("0.23.18",
                ",\"url\":\"@BASE@/package\",\"signature\":\"" + text_package_signature + "\""),
       package_in_chunks(), with(downloaded, {install_failed + bad_signature}),
       with_events(progress, {{"status", text("Update failed: " + bad_signature)}}),
       install_failed + bad_signature, false},
      {"stalled download",
       signed_manifest("0.23.18"),
       slow,
       {install_failed + stalled},
       {{"available", "true"}, {"status", text("Update failed: " + stalled)}},
       install_failed + stalled,
       false,
       std::chrono::seconds(1)},
      {"package above the size limit",
       signed_manifest("0.23.18"),
       package_in_chunks(),
       {install_failed + too_large},
       {{"available", "true"}, {"status", text("Update failed: " + too_large)}},
       install_failed + too_large,
       false,
       std::chrono::seconds(30),
       200},
      {"signed package that is no program",
       manifest("0.23.18",
                ",\"url\":\"@BASE@/package\",\"signature\":\"" + text_package_signature + "\""),
       plain_text,
       {"downloaded 13 from Some(13)", "download finished", install_failed + not_elf},
       {{"available", "true"},
        {"progress", "100"},
        {"status", text("Download finished")},
        {"status", text("Update failed: " + not_elf)}},
       install_failed + not_elf,
       false},
  };

  // SCOPED_TRACE puts the case name on every failure inside the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, c.package);

    test::CapturedLines startup_output;
    // Reset before each run so that a restart counted by an earlier run can't pass for this run's.
    restarts_ = 0;
    // The start-up task reports only through the lines it prints to the given file; those lines
    // are what this run checks.
    startup_update_check(services(c.stall, c.max_bytes), startup_output.file());
    EXPECT_EQ(startup_output.lines(), c.lines);
    EXPECT_EQ(restarts_, c.installed ? 1 : 0);
    EXPECT_EQ(test::read_whole_file(executable()), c.installed ? *package_ : kOldProgram);

    test::CapturedLines command_output;
    // Cleared so that only the command's events are compared.
    events_.emitted.clear();
    restarts_ = 0;
    const std::optional<CommandReply> reply =
        check_for_updates(services(c.stall, c.max_bytes), command_output.file());
    EXPECT_EQ(events_.emitted, c.events);
    // The command prints nothing in any of these cases; it reports through events and its reply.
    EXPECT_EQ(command_output.lines(), Lines{});
    EXPECT_EQ(restarts_, c.installed ? 1 : 0);
    EXPECT_EQ(test::read_whole_file(executable()), c.installed ? *package_ : kOldProgram);
    // An install ends in a restart instead of a reply, and leaves the new file with mode 0755 (the
    // mask keeps only the permission bits).
    if (c.installed) {
      EXPECT_FALSE(reply.has_value());
      struct stat info {};
      ASSERT_EQ(::stat(executable().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0755u);
    } else if (c.rejection) {
      ASSERT_TRUE(reply.has_value());
      EXPECT_FALSE(reply->resolved);
      EXPECT_EQ(reply->json, "\"" + *c.rejection + "\"");
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->resolved);
      EXPECT_EQ(reply->json, "null");
    }
    // Nothing but the executable is left in its folder.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_.path()))
      ++files;
    EXPECT_EQ(files, 1u);
  }
}

// A compressed answer whose Content-Length is the compressed size: the package outgrows it and
// the progress goes above 100.
TEST_F(UpdateRuns, APackageLongerThanDeclaredGoesAbove100) {
  // 3000 bytes compress well below their size. `gzip -n` stores no name or timestamp, and the .gz
  // file is removed so that only the executable stays in the folder.
  const std::string package = test::elf_package(3000);
  const std::filesystem::path raw = folder_.path() / "raw";
  test::write_whole_file(raw, package);
  test::run_tool("gzip -n -9 '" + raw.string() + "'");
  const std::string compressed = test::read_whole_file(raw.string() + ".gz");
  std::filesystem::remove(raw.string() + ".gz");
  // The test only proves something if the compressed size, which becomes the declared length, is
  // below the real size.
  ASSERT_LT(compressed.size(), package.size());
  TestResponse answer;
  answer.headers = {{"Content-Encoding", "gzip"}};
  answer.chunks = {compressed};
  // The signature covers the uncompressed package, so the update succeeds only if the bytes
  // checked are the decoded ones.
  serve(manifest("0.23.18", ",\"url\":\"@BASE@/package\",\"signature\":\"" +
                                test::base64_of(key_->sign(package)) + "\""),
        answer);

  const std::optional<CommandReply> reply = check_for_updates(services());
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(test::read_whole_file(executable()), package);
  ASSERT_GE(events_.emitted.size(), 4u);
  // The last three events are the final progress, "Download finished" and "Update installed", so
  // this is the last progress value.
  const auto& last_progress = events_.emitted[events_.emitted.size() - 3];
  EXPECT_EQ(last_progress.first, "progress");
  // Expected is 3000 of the compressed size through the same rule, which is above 100 because the
  // compressed size is smaller.
  EXPECT_EQ(last_progress.second,
            std::to_string(update_progress_percentage(package.size(), compressed.size())));
  EXPECT_GT(std::stoul(last_progress.second), 100u);

  test::CapturedLines output;
  // services() writes the old program back, so the start-up task installs again. Its last three
  // lines are the final "downloaded" line, "download finished" and "update installed".
  startup_update_check(services(), output.file());
  const Lines lines = output.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "downloaded " + std::to_string(package.size()) +
                                         " from Some(" + std::to_string(compressed.size()) + ")");
}

// One kind of event is refused at a time. A refused "available" rejects the command with the
// refusal's text before any download. A refused status or progress is printed as "Failed to emit
// …", and the run goes on: three refused progress events (one per chunk) still end in an install.
// A status refused after the download rejects the reply without a restart.
TEST_F(UpdateRuns, FailedEmissionsAnswerOrPrintAsTheyShould) {
  // The same text RecordingEvents returns for every refused event.
  const std::string e = "the window is gone";
  struct Case {
    const char* name;
    std::string version;
    std::set<std::string> refused;
    Lines printed;
    std::optional<std::string> rejection;  // none: answered null, or restarted when `restarts`
    bool restarts;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"available refused with an update", "0.23.18", {"available"}, {}, e, false, false},
      {"available refused without one", "0.23.17", {"available"}, {}, e, false, false},
      {"no-update status refused",
       "0.23.17",
       {"status"},
       {"Failed to emit status: " + e},
       std::nullopt,
       false,
       false},
      {"progress refused",
       "0.23.18",
       {"progress"},
       {"Failed to emit progress: " + e, "Failed to emit progress: " + e,
        "Failed to emit progress: " + e},
       std::nullopt,
       true,
       true},
      {"statuses refused after the download",
       "0.23.18",
       {"status"},
       {"Failed to emit download finished status: " + e},
       e,
       false,
       true},
      {"failure status refused",
       "bad",
       {"status"},
       {"Failed to emit error status: " + e},
       "Failed to check for updates: invalid value for `version`: expected major.minor.patch",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(signed_manifest(c.version), package_in_chunks());
    // Names whose emit returns an error for this case; all other names are recorded as usual.
    events_.refused = c.refused;
    restarts_ = 0;
    test::CapturedLines output;
    const std::optional<CommandReply> reply = check_for_updates(services(), output.file());
    EXPECT_EQ(output.lines(), c.printed);
    EXPECT_EQ(restarts_, c.restarts ? 1 : 0);
    size_t package_requests = 0;
    // The server's request targets show whether the package was fetched, and how often.
    for (const std::string& target : server_->targets()) package_requests += target == "/package";
    EXPECT_EQ(package_requests, c.downloads ? 1u : 0u);
    if (c.restarts) {
      EXPECT_FALSE(reply.has_value());
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->resolved, !c.rejection.has_value());
      EXPECT_EQ(reply->json, c.rejection ? "\"" + *c.rejection + "\"" : "null");
    }
  }
}

// A package that trickles in (2 bytes at a time, far below the minimum rate) never stalls, yet
// fails once the time allowed for its size is over, with or without a declared length.
TEST_F(UpdateRuns, ATrickleOfAPackageFailsAtItsDeadline) {
  // Two seconds: one second of grace plus 300 bytes at 300 bytes a second.
  const std::string too_slow =
      "the download did not finish within the 2 seconds allowed for its size";
  for (const bool declare_length : {true, false}) {
    SCOPED_TRACE(declare_length ? "declared length" : "no declared length");
    TestResponse trickle;
    // 150 chunks of 2 bytes each.
    for (size_t at = 0; at < package_->size(); at += 2)
      trickle.chunks.push_back(package_->substr(at, 2));
    trickle.pause = std::chrono::milliseconds(100);  // 15 s for the whole package
    trickle.declare_length = declare_length;
    serve(signed_manifest("0.23.18"), trickle);
    // 1 s of grace and 300 bytes (the package, or the largest allowed) at 300 bytes a second.
    CommandServices limited = services(std::chrono::seconds(30), package_->size());
    // The allowed time grows with the size. The one-second stall timeout is never reached because
    // a chunk arrives every 100 ms.
    limited.updater.download_grace = std::chrono::seconds(1);
    limited.updater.min_download_rate = 300;

    test::CapturedLines output;
    restarts_ = 0;
    startup_update_check(limited, output.file());
    const Lines lines = output.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to download and install update: " + too_slow);
    // The download never completes, so "download finished" is never printed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "download finished"), 0);

    events_.emitted.clear();
    const std::optional<CommandReply> reply = check_for_updates(limited);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->json, "\"Failed to download and install update: " + too_slow + "\"");
    ASSERT_FALSE(events_.emitted.empty());
    EXPECT_EQ(events_.emitted.back(),
              (std::pair<std::string, std::string>{"status", text("Update failed: " + too_slow)}));
    // No restart and the old program is still in place, with or without a declared length.
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(test::read_whole_file(executable()), kOldProgram);
  }
}

// Plain http is never asked, neither named nor through a redirect, even when what it would serve
// is a good signed update.
TEST_F(UpdateRuns, OnlyHttpsAddressesAreAsked) {
  // A manifest for 0.23.18 with the shared signature and the given package address.
  const auto release = [](const std::string& url) {
    return "{\"version\":\"0.23.18\",\"url\":\"" + url + "\",\"signature\":\"" + *signature_ +
           "\"}";
  };
  std::string plain_base;
  std::string secure_base;
  // Built without the test TLS, so this server speaks plain http; its manifest would be a valid
  // signed update.
  TestHttpServer plain("127.0.0.1", 0, [&](const std::string& target) {
    TestResponse answer;
    answer.pause = std::chrono::milliseconds(0);
    answer.chunks = {target == "/package" ? *package_ : release(plain_base + "/package")};
    return answer;
  });
  // "/to-plain/x" redirects to the plain server's "/x"; "/plain-package" names the plain
  // server's package, any other target the secure server's redirected one.
  TestHttpServer secure(
      "127.0.0.1", 0,
      [&](const std::string& target) {
        TestResponse answer;
        answer.pause = std::chrono::milliseconds(0);
        if (target.starts_with("/to-plain/")) {
          answer.status = 302;
          // "/to-plain" is 9 characters long, so "/to-plain/x" redirects to the plain server's
          // "/x".
          answer.headers = {{"Location", plain_base + target.substr(9)}};
        } else if (target == "/plain-package") {
          answer.chunks = {release(plain_base + "/package")};
        } else {
          answer.chunks = {release(secure_base + "/to-plain/package")};
        }
        return answer;
      },
      tls_->tls());
  // Both handlers capture these by reference and read them only when a request arrives, after both
  // are set here.
  plain_base = plain.base_url();
  secure_base = secure.base_url();

  const std::string check_failed = "Failed to check for updates: ";
  const std::string install_failed = "Failed to download and install update: ";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string line;
  };
  // An http endpoint is refused before any request. An endpoint redirected to http ends with no
  // valid release JSON. An http package address is refused after the check, and a package
  // redirected to http stops at its 302.
  const Case cases[] = {
      {"http endpoint", plain_base + "/updates.json",
       check_failed + "the update endpoint is not an HTTPS address: " + plain_base +
           "/updates.json"},
      {"endpoint redirected to http", secure_base + "/to-plain/updates.json",
       check_failed + "Could not fetch a valid release JSON from the remote"},
      {"http package", secure_base + "/plain-package",
       install_failed + "the update package address is not an HTTPS address: " + plain_base +
           "/package"},
      {"package redirected to http", secure_base + "/updates.json",
       install_failed + "Download request failed with status: 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandServices only = services();
    only.updater.endpoints = {c.endpoint};
    test::CapturedLines output;
    restarts_ = 0;
    startup_update_check(only, output.file());
    EXPECT_EQ(output.lines(), Lines{c.line});
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(test::read_whole_file(executable()), kOldProgram);
  }
  // Neither named nor reached through a redirect, the plain server gets no request.
  EXPECT_EQ(plain.targets(), std::vector<std::string>{});
  // They are "/to-plain/updates.json", "/plain-package", "/updates.json" and "/to-plain/package".
  EXPECT_EQ(secure.targets().size(), 4u);  // the three manifests and the redirected package
}

// Endpoints are tried in order. The first gets a 404 and the second gives the manifest. {{target}}
// becomes "linux" and {{arch}} "x86_64", and {{current_version}} is still filled in when its
// braces are percent-encoded, giving 0.23.17.
TEST_F(UpdateRuns, AskingTriesEachEndpointWithThePlaceholdersFilled) {
  serve(signed_manifest("0.23.17"), package_in_chunks());
  CommandServices with_two = services();
  with_two.updater.endpoints = {base_ + "/missing/{{target}}", base_ +
                                                                   "/{{target}}/{{arch}}/"
                                                                   "%7B%7Bcurrent_version%7D%7D"};
  test::CapturedLines output;
  startup_update_check(with_two, output.file());
  EXPECT_EQ(output.lines(), Lines{"No updates available"});
  EXPECT_EQ(server_->targets(),
            (std::vector<std::string>{"/missing/linux", "/linux/x86_64/0.23.17"}));

  // No endpoint gives a manifest.
  serve("<html>maintenance</html>", package_in_chunks());
  test::CapturedLines failed;
  startup_update_check(services(), failed.file());
  EXPECT_EQ(
      failed.lines(),
      Lines{"Failed to check for updates: Could not fetch a valid release JSON from the remote"});
}

}  // namespace
}  // namespace qv::app
