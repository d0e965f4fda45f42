// Event names and payload encodings, and emission through the name check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/database_setup.h"
#include "app/event_emitter.h"
#include "app/event_payloads.h"

namespace qv::app {
namespace {

// The first list holds names the check must accept, among them multibyte sequences given as
// escaped bytes. The second mixes a blank, a dot, a star, a quote, a tab and escaped byte
// sequences, and any one of these must make the name fail.
TEST(EventNames, OnlyLettersDigitsAndFourMarksPass) {
  for (std::string_view name : {"status",          "error",       "block",
                                "mempool",         "balance",     "relay",
                                "peerid",          "leader",      "counter",
                                "patience",        "turn",        "mongodb",
                                "DlPercent",       "available",   "progress",
                                "single-instance", "a/b:c_d-e",   "\xC3\xA9v\xC3\xA9nement",
                                "\xD9\xA3",        "\xE2\x85\xA0"}) {
    EXPECT_TRUE(is_valid_event_name(name)) << name;
  }
  for (std::string_view name : {"with blank", "dot.name", "star*", "quote\"", "\xFF\xFE", "tab\t",
                                "emoji\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(is_valid_event_name(name)) << name;
  }
}

TEST(EventPayloads, EachKindHasItsJsonForm) {
  const std::pair<std::string, std::string> cases[] = {
      {encode_text("plain"), "\"plain\""},
      {encode_text("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u0001")"},
      {encode_text("\xC3\xA9"), "\"\xC3\xA9\""},
      {encode_u32(4294967295u), "4294967295"},
      {encode_u64(18446744073709551615ull), "18446744073709551615"},
      {encode_f64(12.5), "12.5"},
      {encode_f64(100.0), "100"},
      {encode_f64(0.1), "0.1"},
      {encode_f64(std::nan("")), "null"},
      {encode_f64(std::numeric_limits<double>::infinity()), "null"},
      {encode_f64(-std::numeric_limits<double>::infinity()), "null"},
      {encode_bool(true), "true"},
      {encode_bool(false), "false"},
      {encode_decimal_text("50.000000000000"), "\"50.000000000000\""},
      {encode_json_list({}), "[]"},
      {encode_json_list({R"({"hash":"a"})", R"({"hash":"b"})"}), R"([{"hash":"a"},{"hash":"b"}])"},
      {encode_instance_payload({"/usr/bin/quorvelane", "--x"}, "/home/u"),
       R"({"args":["/usr/bin/quorvelane","--x"],"cwd":"/home/u"})"},
      {encode_instance_payload({}, ""), R"({"args":[],"cwd":""})"},
  };
  for (const auto& [encoded, expected] : cases) EXPECT_EQ(encoded, expected);
}

// These are round trips through a real JSON parser. 33.333333333333336 needs 17 significant
// digits, so encode_f64 must print enough of them for the parsed double to compare equal.
TEST(EventPayloads, TextsDecodeBackToExactlyTheirContent) {
  const std::string text = "quote \" backslash \\ line\nbreak \r\x1f end";
  EXPECT_EQ(nlohmann::json::parse(encode_text(text)).get<std::string>(), text);
  const double value = 33.333333333333336;
  EXPECT_EQ(nlohmann::json::parse(encode_f64(value)).get<double>(), value);
}

// Stands in for the window. It records every name and payload it is handed, even when set to fail,
// so a test sees both what was attempted and the error that came back.
class RecordingDelivery : public EventDelivery {
 public:
  Status deliver(std::string_view name, const std::string& payload) override {
    delivered.emplace_back(name, payload);
    if (fail) return Error{"the window is gone"};
    return ok_status();
  }
  std::vector<std::pair<std::string, std::string>> delivered;
  bool fail = false;
};

TEST(EventEmission, BadNameFailsBeforeAnythingIsDelivered) {
  RecordingDelivery delivery;
  EventEmitter emitter(delivery);
  // "bad name" contains a space, so the name check fails and deliver is never reached. The same
  // emitter then delivers a valid name, so a refusal does not stop the emitter.
  const Status status = emitter.emit("bad name", "1");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  EXPECT_TRUE(delivery.delivered.empty());
  EXPECT_TRUE(emitter.emit("single-instance", "{}").ok());
  ASSERT_EQ(delivery.delivered.size(), 1u);
  EXPECT_EQ(delivery.delivered[0].first, "single-instance");
}

TEST(EventEmission, FailedEmissionIsReportedOnOneLineAndTheEmitterGoesOn) {
  RecordingDelivery delivery;
  delivery.fail = true;
  EventEmitter emitter(delivery);
  // emit_or_report writes the delivery's error to the given stream as one newline-ended line. A
  // temporary file lets the test rewind and read that line back.
  std::FILE* output = std::tmpfile();
  emit_or_report(emitter, "status", encode_text("x"), output);
  std::rewind(output);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, output), nullptr);
  EXPECT_STREQ(line, "the window is gone\n");
  std::fclose(output);
}

TEST(EventEmission, TheDatabaseSetUpPrintsARefusedEventInsteadOfLoggingIt) {
  RecordingDelivery delivery;
  delivery.fail = true;
  EventEmitter emitter(delivery);
  struct Log final : LogSink {
    void write_log(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  } log;
  ::testing::internal::CaptureStdout();
  install_mongodb(emitter, log);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "the window is gone\n");
  EXPECT_TRUE(log.lines.empty());
  ASSERT_EQ(delivery.delivered.size(), 1u);
  EXPECT_EQ(delivery.delivered[0].first, "mongodb");
}

}  // namespace
}  // namespace qv::app
