// minisign files and their check; see minisign.h.
//
// Key line: base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key. Signature line: base64
// of "Ed" or "ED", the key id and the 64-byte signature. Global signature line: base64 of the
// Ed25519 signature of the signature bytes followed by the trusted comment's text.
#include "app/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qv::app {
namespace {

// The untrusted prefix has no trailing space and is only matched. The trusted prefix includes its
// space because its length is cut off to get the comment text.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The standard base64 alphabet. Any other character, "=" included, gives −1, so padding is handled
// by the caller.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lines without their "\n" (and a "\r" before it); the text after the last line end is a line
// only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  // For example, "a\r\nb\n" gives ["a","b"], while "a\n\nb" gives ["a","","b"]. An empty line in
  // the middle counts, and a single final line feed adds no line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The key id as minisign shows it: the little-endian number in upper-case hexadecimal.
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  // The bytes are written from last to first, so an id that ends in 0xAB begins its 16-digit text
  // with "AB".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0xF];
  }
  return out;
}

bool ed25519_verifies(const std::array<uint8_t, 32>& key, const uint8_t* signature,
                      std::string_view message) {
  // Both OpenSSL objects are released by their unique_ptr deleters on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!public_key || !context) return false;
  // Ed25519 takes no separate digest, so the digest argument is null and the one-shot
  // EVP_DigestVerify is used. The signature is always read as 64 bytes.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The digest is BLAKE2b-512, so length comes back as 64. This is the hash that prehashed ("ED")
// signatures sign.
Result<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) {
    return Error{"the package digest could not be computed"};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // Unpadded text whose length is not a multiple of four is refused. Empty text decodes to an
  // empty string.
  if (text.size() % 4 != 0) return Error{"invalid base64 length"};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // "=" is accepted only in the third or fourth place of the last group. Anywhere else it
      // reaches base64_value and fails as an invalid character.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      // A non-"=" character after padding is refused, so "QQ=A" fails.
      if (padding > 0) return Error{"invalid base64 padding"};
      values[j] = base64_value(c);
      if (values[j] < 0) return Error{"invalid base64 character"};
    }
    // Four 6-bit values make one 24-bit group. For example, "QQ==" gives 16, 16, 0, 0, which is
    // 0x410000 and decodes to the single byte 0x41.
    const uint32_t group =
        (static_cast<uint32_t>(values[0]) << 18) | (static_cast<uint32_t>(values[1]) << 12) |
        (static_cast<uint32_t>(values[2]) << 6) | static_cast<uint32_t>(values[3]);
    // Bits beyond the last whole byte must be zero, so every text has one decoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return Error{"invalid base64 padding"};
    }
    // Each pad character drops one output byte: no "=" gives three bytes, one gives two, and two
    // give one.
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text) {
  const std::vector<std::string_view> lines = split_lines(file_text);
  // The file must have exactly two lines, the comment line and the key line; a trailing line feed
  // adds none.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return Error{"the update public key is not a minisign public key file"};
  }
  Result<std::string> bytes = decode_base64(lines[1]);
  // 42 bytes = 2 for "Ed", 8 for the key id and 32 for the key.
  if (!bytes.ok() || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
    return Error{"the update public key holds no Ed25519 key"};
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view file_text) {
  const std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return Error{"the update signature is not a minisign signature file"};
  }
  Result<std::string> signature_bytes = decode_base64(lines[1]);
  // 74 bytes = 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!signature_bytes.ok() || signature_bytes->size() != 74) {
    return Error{"the update signature's signature line cannot be read"};
  }
  MinisignSignature signature;
  const std::string_view algorithm(signature_bytes->data(), 2);
  if (algorithm == "ED") {
    // "ED" means the signature covers the BLAKE2b-512 digest of the data rather than the data
    // itself.
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return Error{"the update signature uses an unknown algorithm"};
  }
  std::memcpy(signature.key_id.data(), signature_bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), signature_bytes->data() + 10, 64);
  // The comment is kept without its prefix, because the global signature covers only its text.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  Result<std::string> global = decode_base64(lines[3]);
  if (!global.ok() || global->size() != 64) {
    return Error{"the update signature's global signature cannot be read"};
  }
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Status verify_minisign(std::string_view data, const MinisignSignature& signature,
                       const MinisignPublicKey& key) {
  // The key id is checked first, so a package signed with another key fails with both ids named in
  // the message.
  if (signature.key_id != key.key_id) {
    return Error{"the update was signed with the key " + key_id_text(signature.key_id) +
                 ", not with the configured key " + key_id_text(key.key_id)};
  }
  std::string digest;
  if (signature.prehashed) {
    Result<std::string> hashed = blake2b512(data);
    if (!hashed.ok()) return hashed.take_error();
    digest = std::move(hashed).value();
    // From here on, data views the 64-byte digest, which must outlive the verification below.
    data = digest;
  }
  if (!ed25519_verifies(key.key, signature.signature.data(), data)) {
    return Error{"the signature of the update package does not verify"};
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's text,
  // which ties the comment to this signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verifies(key.key, signature.global_signature.data(), global_message)) {
    return Error{"the trusted comment of the update signature does not verify"};
  }
  return ok_status();
}

// Both arguments are base64 of whole minisign files, and each line inside those files is base64
// again. So each file is decoded here first, then its lines are decoded by the readers.
Status verify_minisign_base64(std::string_view data, std::string_view signature_base64,
                              std::string_view public_key_base64) {
  Result<std::string> key_file = decode_base64(public_key_base64);
  if (!key_file.ok()) return Error{"the update public key is not base64: " + key_file.error()};
  Result<MinisignPublicKey> key = read_minisign_public_key(key_file.value());
  if (!key.ok()) return key.take_error();
  Result<std::string> signature_file = decode_base64(signature_base64);
  if (!signature_file.ok()) {
    return Error{"the update signature is not base64: " + signature_file.error()};
  }
  Result<MinisignSignature> signature = read_minisign_signature(signature_file.value());
  if (!signature.ok()) return signature.take_error();
  return verify_minisign(data, signature.value(), key.value());
}

}  // namespace qv::app
