// Wallet key text: SS58 with a Blake2b-512 checksum (see wallet_key.h).
#include "chain/wallet_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/base58.h"
#include "common/fatal.h"

namespace qv::chain {
namespace {

constexpr std::string_view kChecksumPrefix = "SS58PRE";
// Two version bytes, the key, two checksum bytes.
constexpr std::size_t kLongestText = 2 + 32 + 2;

// The address versions of the published SS58 registry, ascending.
constexpr std::uint16_t kRegisteredVersions[] = {
    0,     1,     2,     3,     4,     5,    6,    7,    8,    9,    10,    11,    12,    13,
    14,    15,    16,    17,    18,    19,   20,   21,   22,   23,   24,    25,    26,    27,
    28,    29,    30,    31,    32,    33,   34,   35,   36,   37,   38,    39,    40,    41,
    42,    43,    44,    45,    46,    47,   48,   49,   50,   51,   52,    53,    54,    55,
    56,    57,    58,    63,    64,    65,   66,   67,   68,   69,   71,    72,    73,    77,
    78,    81,    88,    89,    90,    92,   93,   98,   99,   100,  101,   105,   110,   113,
    117,   126,   128,   129,   131,   136,  137,  172,  252,  255,  268,   420,   440,   666,
    777,   789,   995,   1110,  1221,  1222, 1284, 1285, 1328, 1337, 1516,  1985,  2007,  2009,
    2021,  2032,  2092,  2106,  2112,  2199, 2206, 2207, 2254, 3333, 4450,  5234,  5845,  6094,
    7007,  7013,  7306,  7391,  8866,  8883, 8886, 9072, 9807, 9935, 10041, 11330, 11331, 11486,
    11820, 12155, 12191, 13116, 14697,
};

// The first two bytes of Blake2b-512 over "SS58PRE" and `payload`.
std::array<std::uint8_t, 2> checksum(std::span<const std::uint8_t> payload) {
  // Fetched once: the digest object is immutable and may be shared between threads.
  static EVP_MD* const blake2b = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  if (blake2b == nullptr) fatal("OpenSSL does not provide BLAKE2B-512");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  const bool done =
      context != nullptr && EVP_DigestInit_ex(context, blake2b, nullptr) == 1 &&
      EVP_DigestUpdate(context, kChecksumPrefix.data(), kChecksumPrefix.size()) == 1 &&
      EVP_DigestUpdate(context, payload.data(), payload.size()) == 1 &&
      EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!done || length != digest.size()) fatal("Blake2b-512 digest failed");
  return {digest[0], digest[1]};
}

}  // namespace

bool is_registered_ss58_version(std::uint16_t version) {
  return std::binary_search(std::begin(kRegisteredVersions), std::end(kRegisteredVersions),
                            version);
}

namespace {

// The address bytes of `key` under `version`: version bytes, key, checksum; gives the count.
std::size_t address_bytes(const Ed25519PublicKey& key, std::uint16_t version,
                          std::array<std::uint8_t, kLongestText>& bytes) {
  std::size_t length = 0;
  if (version < 64) {
    bytes[length++] = static_cast<std::uint8_t>(version);
  } else {
    // The two-byte form: the low six bits of the first byte carry bits 2..7 of the version, and
    // the second byte bits 0..1 (high) and 8..13 (low).
    bytes[length++] = static_cast<std::uint8_t>(((version & 0xFC) >> 2) | 0x40);
    bytes[length++] = static_cast<std::uint8_t>((version >> 8) | ((version & 0x03) << 6));
  }
  std::copy(key.begin(), key.end(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  length += key.size();
  const auto sum = checksum(std::span(bytes).first(length));
  bytes[length++] = sum[0];
  bytes[length++] = sum[1];
  return length;
}

}  // namespace

std::string wallet_key_text_with_version(const Ed25519PublicKey& key, std::uint16_t version) {
  std::array<std::uint8_t, kLongestText> bytes{};
  const std::size_t length = address_bytes(key, version, bytes);
  return base58_encode(std::span(bytes).first(length));
}

std::string WalletKey::to_text() const {
  std::string text;
  text.reserve(48);
  append_text(text);
  return text;
}

void WalletKey::append_text(std::string& out) const {
  // A node writes the same few wallets (its own, a block's senders and recipients) over and over,
  // and each text costs a Blake2b and a base58 encoding: the texts made last on this thread are
  // kept, one per slot chosen by the key's first byte.
  struct Remembered {
    bool filled = false;
    Ed25519PublicKey key{};
    std::string text;
  };
  thread_local std::array<Remembered, 64> remembered;
  Remembered& slot = remembered[bytes[0] & 63u];
  if (!slot.filled || slot.key != bytes) {
    std::array<std::uint8_t, kLongestText> address{};
    const std::size_t length = address_bytes(bytes, kWalletAddressVersion, address);
    slot.text.clear();
    base58_append(std::span(address).first(length), slot.text);
    slot.key = bytes;
    slot.filled = true;
  }
  out += slot.text;
}

Result<WalletKey> WalletKey::from_text(std::string_view text) {
  std::array<std::uint8_t, kLongestText> buffer{};
  std::size_t decoded_length = 0;
  const Base58Status status = base58_decode_to(text, buffer, decoded_length);
  if (status == Base58Status::invalid_character) return Error{"Base 58 requirement is violated"};
  if (status == Base58Status::too_long) {
    // Too long for any version; a full decoding would still have refused a high first byte
    // before looking at the length.
    if (base58_first_byte_is_high(text)) return Error{"Invalid SS58 prefix byte."};
    return Error{"Length is bad"};
  }
  const std::span<const std::uint8_t> data = std::span(buffer).first(decoded_length);
  if (data.size() < 2) return Error{"Length is bad"};
  std::size_t prefix_length = 0;
  std::uint16_t version = 0;
  if (data[0] < 64) {
    prefix_length = 1;
    version = data[0];
  } else if (data[0] < 128) {
    prefix_length = 2;
    const unsigned lower = ((data[0] & 63u) << 2) | (data[1] >> 6);
    const unsigned upper = data[1] & 63u;
    version = static_cast<std::uint16_t>(lower | (upper << 8));
  } else {
    return Error{"Invalid SS58 prefix byte."};
  }
  if (data.size() != prefix_length + 32 + 2) return Error{"Length is bad"};
  if (version == 46 || version == 47) {
    return Error{"Disallowed SS58 Address Format for this datatype."};
  }
  const auto expected = checksum(data.first(prefix_length + 32));
  if (data[prefix_length + 32] != expected[0] || data[prefix_length + 33] != expected[1]) {
    return Error{"Invalid checksum"};
  }
  if (version != kWalletAddressVersion && !is_registered_ss58_version(version)) {
    return Error{"Unknown SS58 address format `" + std::to_string(version) +
                 "`. ` `To support this address format, you need to call "
                 "`set_default_ss58_version` at node start up."};
  }
  WalletKey key;
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(prefix_length), 32, key.bytes.begin());
  return key;
}

}  // namespace qv::chain
