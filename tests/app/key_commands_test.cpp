// The key and system command bodies with the real key package: the generated pair checks back to
// its own address, wrong phrases get the fixed text, the memory threshold is exactly 2^32 bytes.
#include "app/key_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/key_package.h"

namespace qv::app {
namespace {

CommandServices real_key_services() {
  CommandServices services;
  services.generate_keypair = generate_wallet_keys;
  services.address_from_phrase = wallet_address_from_phrase;
  return services;
}

TEST(KeyCommands, GeneratedPhraseChecksBackToItsOwnAddress) {
  const CommandServices services = real_key_services();
  const auto generated = nlohmann::json::parse(generate_keys_reply(services));
  ASSERT_TRUE(generated.is_object());
  EXPECT_EQ(generated.begin().key(), "private");  // keys in the record's order
  const std::string phrase = generated["private"];
  const std::string address = generated["public"];
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  EXPECT_EQ(address.size(), 48u);
  EXPECT_EQ(address[0], '5');
  EXPECT_EQ(check_key_reply(services, phrase), R"({"key":true,"status":")" + address + "\"}");
}

TEST(KeyCommands, TwoGenerationsGiveDifferentPhrases) {
  const CommandServices services = real_key_services();
  EXPECT_NE(nlohmann::json::parse(generate_keys_reply(services))["private"],
            nlohmann::json::parse(generate_keys_reply(services))["private"]);
}

TEST(KeyCommands, PhrasesThatAreNotValidGetTheFixedText) {
  const CommandServices services = real_key_services();
  // A fixed valid phrase (the all-zero entropy): with a random one, a swapped word keeps the
  // 8-bit checksum valid once in 256 runs.
  std::string phrase;
  for (int i = 0; i < 23; ++i) phrase += "abandon ";
  phrase += "art";
  ASSERT_NE(check_key_reply(services, phrase).find(R"("key":true)"), std::string::npos);
  const std::string wrong = R"({"key":false,"status":"The private key you entered is incorrect!"})";
  std::string swapped = phrase;
  swapped.replace(0, swapped.find(' '), "zoo");
  for (const std::string& text :
       {std::string(), std::string("abandon"), std::string("not a seed phrase at all"), swapped}) {
    EXPECT_EQ(check_key_reply(services, text), wrong) << text;
  }
}

TEST(KeyCommands, PhraseGoesToTheKeyPackageUnchanged) {
  CommandServices services;
  std::string seen;
  services.address_from_phrase = [&](std::string_view phrase) -> Result<std::string> {
    seen = phrase;
    return std::string("5\"quoted\\");
  };
  EXPECT_EQ(check_key_reply(services, "  Word word \n"), R"({"key":true,"status":"5\"quoted\\"})");
  EXPECT_EQ(seen, "  Word word \n");
}

TEST(KeyCommands, MemoryCheckNeedsAtLeastFourGibibytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "false"},         {4294967295ull, "false"}, {4294967296ull, "true"},
      {8ull << 30, "true"}, {UINT64_MAX, "true"},
  };
  for (const auto& [total, reply] : cases) EXPECT_EQ(memory_check_reply(total), reply) << total;
  EXPECT_GT(system_total_memory(), 0u);
}

TEST(KeyCommands, ExitEndsTheProcessWithCodeZeroAfterFlushing) {
  EXPECT_EXIT(
      {
        std::printf("flushed before the end");
        exit_program();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::app
