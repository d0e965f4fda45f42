// Our minisign reader and check against keys made and files signed by the real `minisign` tool:
// both algorithms verify, and any change to the package, the signature, the trusted comment or
// the global signature, or another key, is refused with its own text.
#include "app/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "minisign_tool.h"

namespace qv::app {
namespace {

// The process id in the name keeps parallel runs from sharing key folders.
std::filesystem::path folder_for(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("qv-minisign-" + std::to_string(::getpid()) + "-" + name);
}

// The signature file with line `index` (0-based) replaced by `change` of it.
std::string with_line(const std::string& file, size_t index,
                      const std::function<std::string(std::string)>& change) {
  // Splits on newlines, changes one line and joins them all again, each followed by a newline.
  // at() throws when the index is past the last line.
  std::vector<std::string> lines;
  std::stringstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines.at(index) = change(lines.at(index));
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string first_lines(const std::string& file, size_t count) {
  size_t end = 0;
  // Each find moves end just past the next newline. With count 3, the result is the first three
  // lines including their newlines.
  for (size_t i = 0; i < count; ++i) end = file.find('\n', end) + 1;
  return file.substr(0, end);
}

// A base64 line with bits `mask` of its decoded byte at `at` flipped.
std::string flip_decoded_byte(const std::string& line, size_t at, char mask = 0x01) {
  // Decodes the line, XORs one byte with the mask and encodes again. The line stays valid base64
  // and only the signed content changes. A mask of 0x20 toggles the case of an ASCII letter.
  std::string bytes = decode_base64(line).value();
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ mask);
  return test::base64_of(bytes);
}

// Only the canonical padded form is accepted, with any other form refused. "Zh==" is refused
// because its second character carries bits that fall past the one decoded byte.
TEST(Base64, DecodesStrictlyOneForm) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"Zh==", false, ""},    // bits beyond the last byte
      {"Zm9", false, ""},     // length not a multiple of four
      {"Zm9v\n", false, ""},  // white space
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},  // padding inside
      {"Zm-v", false, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> decoded = decode_base64(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(decoded.value(), c.bytes) << c.text;
    }
  }
}

class MinisignTool : public ::testing::Test {
 protected:
  // Both key pairs are made once per suite with the minisign tool and shared by all tests.
  // other_key_ serves only as the wrong key.
  static void SetUpTestSuite() {
    key_ = new test::MinisignKeyPair(folder_for("key"));
    other_key_ = new test::MinisignKeyPair(folder_for("other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }
  static test::MinisignKeyPair* key_;
  static test::MinisignKeyPair* other_key_;
  // An embedded NUL among the bytes: the package is taken by its length, never as a C string.
  static constexpr char kPackage[] =
      "\x7f"
      "ELF package bytes\0\x01\x02";
  // sizeof counts the literal's terminating NUL, so subtracting one keeps the embedded NUL and the
  // two bytes after it.
  const std::string package_ = std::string(kPackage, sizeof kPackage - 1);
};
test::MinisignKeyPair* MinisignTool::key_ = nullptr;
test::MinisignKeyPair* MinisignTool::other_key_ = nullptr;

TEST_F(MinisignTool, ToolSignaturesOfBothAlgorithmsVerify) {
  // Legacy signing skips the prehash, so the reader must report prehashed exactly when legacy is
  // false.
  for (bool legacy : {false, true}) {
    const std::string signature = key_->sign(package_, legacy);
    Result<MinisignSignature> read = read_minisign_signature(signature);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->prehashed, !legacy);
    EXPECT_EQ(read->trusted_comment, "release of the test");
    const Status verified =
        verify_minisign_base64(package_, test::base64_of(signature), key_->public_base64());
    EXPECT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
  }
}

TEST_F(MinisignTool, EveryChangeIsRefused) {
  const std::string data_fails = "the signature of the update package does not verify";
  const std::string comment_fails = "the trusted comment of the update signature does not verify";
  struct Case {
    const char* what;
    std::function<std::string(std::string)> change_signature;
    std::string package;
    std::string expected;
  };
  std::string flipped_package = package_;
  flipped_package[5] ^= 0x20;
  const std::vector<Case> cases = {
      {"a flipped package byte", [](std::string s) { return s; }, flipped_package, data_fails},
      {"a flipped signature byte",
       [](std::string s) {
         return with_line(s, 1, [](std::string line) { return flip_decoded_byte(line, 40); });
       },
       package_, data_fails},
      {"a changed trusted comment",
       [](std::string s) { return with_line(s, 2, [](std::string line) { return line + "!"; }); },
       package_, comment_fails},
      {"a flipped global signature byte",
       [](std::string s) {
         return with_line(s, 3, [](std::string line) { return flip_decoded_byte(line, 3); });
       },
       package_, comment_fails},
      {"the algorithm switched (\"ED\" and \"Ed\")",
       [](std::string s) {
         // Flipping 0x20 in the signature line's second decoded byte switches between the two
         // algorithm tags, "ED" and "Ed". The untouched signature is then checked the other way
         // and fails as data.
         return with_line(s, 1, [](std::string line) { return flip_decoded_byte(line, 1, 0x20); });
       },
       package_, data_fails},
  };
  // Every change is tried on a signature of each algorithm. A fresh signature is made for each, so
  // one case's edit never carries into the next.
  for (bool legacy : {false, true}) {
    const std::string signature = key_->sign(package_, legacy);
    for (const Case& c : cases) {
      const Status verified = verify_minisign_base64(
          c.package, test::base64_of(c.change_signature(signature)), key_->public_base64());
      ASSERT_FALSE(verified.ok()) << c.what;
      EXPECT_EQ(verified.error(), c.expected) << c.what << (legacy ? " (legacy)" : "");
    }
    const Status other =
        verify_minisign_base64(package_, test::base64_of(signature), other_key_->public_base64());
    ASSERT_FALSE(other.ok());
    // Only the prefix is compared, because the rest of the text names the key.
    EXPECT_TRUE(other.error().starts_with("the update was signed with the key ")) << other.error();
  }
}

TEST_F(MinisignTool, MalformedFilesAreRefusedWithTheirText) {
  const std::string signature = key_->sign(package_);
  struct Case {
    const char* what;
    std::string signature_base64;
    std::string public_key_base64;
    std::string expected;
  };
  // Each malformed input has its own text, and a base64 failure adds the reader's reason after the
  // colon. The unknown algorithm flips one bit in the signature line's first decoded byte, the
  // short case puts a signature line too short to read in place of the real one, and the last case
  // drops the public key file's first line.
  const Case cases[] = {
      {"signature not base64", "not base64!", key_->public_base64(),
       "the update signature is not base64: invalid base64 length"},
      {"public key not base64", test::base64_of(signature), "%%%%",
       "the update public key is not base64: invalid base64 character"},
      {"three-line signature", test::base64_of(first_lines(signature, 3)), key_->public_base64(),
       "the update signature is not a minisign signature file"},
      {"unknown algorithm",
       test::base64_of(
           with_line(signature, 1, [](std::string line) { return flip_decoded_byte(line, 0); })),
       key_->public_base64(), "the update signature uses an unknown algorithm"},
      {"short signature line",
       test::base64_of(with_line(signature, 1, [](auto) { return std::string("RUQ="); })),
       key_->public_base64(), "the update signature's signature line cannot be read"},
      {"public key without its comment", test::base64_of(signature),
       test::base64_of(key_->public_file().substr(key_->public_file().find('\n') + 1)),
       "the update public key is not a minisign public key file"},
  };
  for (const Case& c : cases) {
    const Status verified =
        verify_minisign_base64(package_, c.signature_base64, c.public_key_base64);
    ASSERT_FALSE(verified.ok()) << c.what;
    EXPECT_EQ(verified.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qv::app
