// The log file writer: line format, millisecond stamps, creating the file again (for its owner
// only), and the fall-backs when the file cannot be opened or written.
#include "app/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace qv::app {
namespace {

// Reads the file as raw bytes. A file that cannot be opened yields an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Rewinds first because the writer leaves the position at the end, then gathers the text in chunks
// of up to 255 characters.
std::string read_stream(std::FILE* stream) {
  std::rewind(stream);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, stream)) text += buffer;
  return text;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test's name, so parallel runs and separate
    // tests never share a log file. TearDown removes the whole folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("qv-log-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    path_ = folder_ / "quorvelane.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_, path_;
};

TEST(LogTime, LocalTimeWithThreeMillisecondDigits) {
  // TZ is saved here and restored at the end so later tests keep the caller's zone. Each tzset
  // makes local time follow the change.
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm when{};
  // tm_mon counts from zero, so 2 is the third month. timegm reads the fields as UTC.
  when.tm_year = 2025 - 1900, when.tm_mon = 2, when.tm_mday = 26;
  when.tm_hour = 14, when.tm_min = 5, when.tm_sec = 9;
  const auto instant = std::chrono::system_clock::from_time_t(::timegm(&when));
  EXPECT_EQ(format_log_time(instant + std::chrono::milliseconds(42)), "2025-03-26 14:05:09.042");
  // 999999 microseconds shows as .999: the fraction is cut to whole milliseconds, never rounded up
  // into the next second.
  EXPECT_EQ(format_log_time(instant + std::chrono::microseconds(999999)),
            "2025-03-26 14:05:09.999");
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The same instant in a zone five and a half hours ahead: 14:05:09 plus 5:30 gives 19:35:09.
  EXPECT_EQ(format_log_time(instant), "2025-03-26 19:35:09.000");
  if (previous)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LogWriterTest, AppendsOneStampedLinePerCall) {
  FileLog log(path_.string());
  log.write_log("abc");
  log.write_log("");
  log.write_log("two\nlines");
  const std::string text = read_all(path_);
  // Each call adds exactly one stamped line. An empty message still gets its line, and an embedded
  // newline is written as it is, without being split or escaped.
  const std::regex expected(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] abc\n)"
                            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \n)"
                            R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] two\nlines\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogWriterTest, KeepsExistingContentAndCreatesTheFileAgainAfterDeletion) {
  { std::ofstream(path_) << "earlier\n"; }
  FileLog log(path_.string());
  log.write_log("one");
  // The file is opened for appending, so earlier content stays at the front. After the deletion,
  // the next write makes a new file that holds only the new line.
  EXPECT_TRUE(read_all(path_).starts_with("earlier\n["));
  std::filesystem::remove(path_);
  log.write_log("two");
  const std::string text = read_all(path_);
  EXPECT_TRUE(text.ends_with("] two\n")) << text;
  EXPECT_EQ(text.find("one"), std::string::npos);
}

TEST_F(LogWriterTest, ANewFileIsReadableByItsOwnerOnly) {
  // With the umask cleared, the 0600 seen below can only come from the mode the writer asks for.
  const mode_t old_mask = ::umask(0);
  FileLog(path_.string()).write_log("line");
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(LogWriterTest, UnopenableFileGivesOneCriticalLineAndLosesTheMessage) {
  std::FILE* errors = std::tmpfile();
  FileLog log((folder_ / "missing-folder" / "quorvelane.log").string(), errors);
  log.write_log("the message");
  log.write_log("another");
  const std::string text = read_stream(errors);
  // Every write tries the open again and reports each failure on its own CRITICAL line. Two writes
  // give two lines, and the messages themselves are lost.
  const std::regex expected(
      R"((\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] CRITICAL: Failed to open log file\n){2})");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  std::fclose(errors);
}

TEST_F(LogWriterTest, FailedWritesFallBackToTheErrorOutput) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::FILE* errors = std::tmpfile();
  FileLog log("/dev/full", errors);
  log.write_log("lost");
  // Writes to /dev/full fail with ENOSPC. The message is dropped and one line with the system's
  // error text goes to the fallback stream.
  EXPECT_EQ(read_stream(errors), "Failed to write error to log file: No space left on device\n");
  std::fclose(errors);
}

// Four threads write 200 lines each. Every line must match the whole pattern and the count must
// come to 800, which shows that no line was torn apart or lost.
TEST_F(LogWriterTest, ConcurrentCallersKeepWholeLines) {
  FileLog log(path_.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.write_log("thread " + std::to_string(t) + " line");
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(read_all(path_));
  std::string line;
  int count = 0;
  const std::regex expected(R"(\[[^\]]+\] thread \d line)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace qv::app
