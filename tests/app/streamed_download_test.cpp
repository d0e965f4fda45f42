// The streamed download against a real HTTP server on loopback: one "DlPercent" per piece with
// the rounded percentage, the body saved whatever the status, the file created only after the
// answer's head, each failure with its label, and the installer's end of the process.
#include "app/streamed_download.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "app/event_payloads.h"
#include "update_test_support.h"
#include "working_folder.h"

namespace qv::app {
namespace {

using node::testing::TestHttpServer;
using node::testing::TestResponse;
using Events = std::vector<std::pair<std::string, std::string>>;

// The percentage is received / announced * 100, rounded half away from zero: 1 of 8 is 12.5 and
// becomes 13, 1 of 200 is 0.5 and becomes 1, 1 of 400 is 0.25 and becomes 0. More than announced
// is not capped: 12 of 8 gives 150.
TEST(DownloadPercentage, RoundsHalvesAwayFromZeroAfterDividing) {
  struct Case {
    double received;
    uint64_t announced;
    double percentage;
  };
  const Case cases[] = {{1, 8, 13},  {1, 3, 33},  {2, 3, 67},  {8, 8, 100},
                        {1, 200, 1}, {1, 400, 0}, {12, 8, 150}};
  for (const Case& c : cases) {
    EXPECT_EQ(download_percentage(c.received, c.announced), c.percentage)
        << c.received << " of " << c.announced;
  }
  // An announced length of zero gives a value that encode_f64 writes as null.
  EXPECT_EQ(encode_f64(download_percentage(1, 0)), "null");
}

class StreamedDownload : public ::testing::Test {
 protected:
  // Each call swaps in a new server on a fresh port (port 0) and destroys the old one. The
  // responder ignores the request, so every request gets the same answer.
  void serve(TestResponse answer) {
    server_ = std::make_unique<TestHttpServer>("127.0.0.1", 0,
                                               [answer](const std::string&) { return answer; });
  }
  // The path is only for looks, since the responder answers any target the same way.
  std::string url() const { return server_->base_url() + "/installer.msi"; }
  std::filesystem::path destination() const { return folder_.path() / "installer.msi"; }

  WorkingFolder folder_;
  std::unique_ptr<TestHttpServer> server_;
  test::RecordingEvents events_;
};

TEST_F(StreamedDownload, SavesEachPieceAndReportsItsPercentage) {
  struct Case {
    const char* name;
    TestResponse answer;
    Events events;
  };
  TestResponse complete;
  // Each event carries the cumulative percentage: 3/8 = 37.5 becomes 38, 5/8 = 62.5 becomes 63,
  // 8/8 becomes 100.
  complete.chunks = {"abc", "de", "fgh"};  // 3, 5 and 8 of 8
  TestResponse unchanged;
  unchanged.chunks = {"x", "x", std::string(998, 'y')};  // 0.1 % and 0.2 % both round to 0
  TestResponse error_page;
  // A 404 body is still streamed and saved like any other, and its single piece reports 100.
  error_page.status = 404;
  error_page.chunks = {"<html>gone</html>"};
  // A default response has no pieces, so no events are emitted and the file ends up empty.
  TestResponse empty;
  TestResponse unannounced;
  unannounced.chunks = {"ab", "cd"};
  // Without a declared length no percentage can be computed and no events are emitted, yet the
  // body is still saved.
  unannounced.declare_length = false;
  const Case cases[] = {
      {"complete body", complete, {{"DlPercent", "38"}, {"DlPercent", "63"}, {"DlPercent", "100"}}},
      {"unchanged percentage",
       unchanged,
       {{"DlPercent", "0"}, {"DlPercent", "0"}, {"DlPercent", "100"}}},
      {"error status", error_page, {{"DlPercent", "100"}}},
      {"empty body", empty, {}},
      {"no announced length", unannounced, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    // The fixture is shared across the loop, so events from the previous case are cleared first.
    events_.emitted.clear();
    // "MongoDB" is the label that the failure messages carry, as the next test shows.
    const Status done = stream_to_file(url(), destination().string(), "MongoDB", events_);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(events_.emitted, c.events);
    std::string body;
    for (const std::string& chunk : c.answer.chunks) body += chunk;
    EXPECT_EQ(test::read_whole_file(destination()), body);
  }
}

TEST_F(StreamedDownload, FailuresCarryTheirLabel) {
  // One byte of an announced eight, then the connection ends: 12.5 % rounds to 13.
  TestResponse short_body;
  short_body.chunks = {"a"};
  // The declared length of 8 is larger than the one byte actually sent, so the body ends short.
  short_body.declared_length = 8;
  serve(short_body);
  Status done = stream_to_file(url(), destination().string(), "MongoDB", events_);
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().starts_with("Download chunk error for MongoDB: ")) << done.error();
  EXPECT_EQ(events_.emitted, (Events{{"DlPercent", "13"}}));
  EXPECT_EQ(test::read_whole_file(destination()), "a");  // a partly written file stays

  // No answer at all: no file.
  const std::string closed_port = server_->base_url();
  server_.reset();
  // The partial file from the step above is removed, so the exists check below concerns this call
  // alone.
  std::filesystem::remove(destination());
  done = stream_to_file(closed_port + "/x", destination().string(), "MongoDB Tools", events_);
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().starts_with("MongoDB Tools request failed: ")) << done.error();
  EXPECT_FALSE(std::filesystem::exists(destination()));

  TestResponse fine;
  fine.chunks = {"abc"};
  serve(fine);
  // The parent folder does not exist, so creating the file fails with ENOENT, whose text ends the
  // message.
  done = stream_to_file(url(), (folder_.path() / "no-such-folder" / "f").string(), "MongoDB Tools",
                        events_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "File create error for MongoDB Tools: No such file or directory");
}

TEST_F(StreamedDownload, RefusedEmissionsPrintAndTheDownloadGoesOn) {
  TestResponse answer;
  answer.chunks = {"ab", "cd"};
  serve(answer);
  // Every DlPercent emission is refused; each refusal prints "the window is gone" to the captured
  // output and the download carries on, so two pieces give two lines and the full body.
  events_.refused = {"DlPercent"};
  test::CapturedLines output;
  const Status done =
      stream_to_file(url(), destination().string(), "MongoDB", events_, output.file());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(output.lines(), (std::vector<std::string>{"the window is gone", "the window is gone"}));
  EXPECT_EQ(test::read_whole_file(destination()), "abcd");
}

class StderrLog final : public LogSink {
 public:
  void write_log(std::string_view message) override {
    // %.*s is used because a string_view need not end in a NUL. The "LOG " prefix lets the death
    // test match the logged message on stderr.
    std::fprintf(stderr, "LOG %.*s\n", static_cast<int>(message.size()), message.data());
  }
};

TEST_F(StreamedDownload, TheInstallerFormEndsTheProcessWithCode1) {
  // The threadsafe style re-runs the test binary for the child instead of forking the process as
  // it stands, which matters with the server's thread already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestResponse fine;
  fine.chunks = {"abc"};
  serve(fine);
  StderrLog log;
  // Unlike stream_to_file, this form logs the failure and ends the process with code 1 instead of
  // returning a Status.
  EXPECT_EXIT(download_with_progress(url(), (folder_.path() / "none" / "f").string(), "MongoDB",
                                     events_, log),
              ::testing::ExitedWithCode(1),
              "LOG File create error for MongoDB: No such file or directory");
}

}  // namespace
}  // namespace qv::app
