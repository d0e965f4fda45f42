// OpenSSL 3 behind the chain's cryptographic primitives. See crypto.h for the contract.
#include "chain/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/hex.h"

namespace qv::chain {
namespace {

// Deleters that let unique_ptr free each OpenSSL object on every return path of the functions
// below.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::span<const std::uint8_t> span_of(std::string_view text) {
  // Reinterprets the text's bytes without copying, so the span borrows the string's storage.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The processors this process may run on (its affinity, which taskset and containers narrow).
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts only the processors in this process's affinity mask; if the query fails, the
  // machine-wide count is used instead, and that count can be 0.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::thread::hardware_concurrency();
}

PkeyPtr private_key_object(const Ed25519PrivateKey& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(),
                                           private_key.size()));
  if (!key) qv::fatal("OpenSSL could not load an Ed25519 private key");
  return key;
}

}  // namespace

void wipe_memory(void* data, std::size_t size) {
  // OPENSSL_cleanse writes in a way the compiler may not drop as a dead store; an empty range
  // skips the call.
  if (size != 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& text) {
  // The capacity may hold bytes of an earlier, longer content; wipe all of it.
  text.resize(text.capacity());
  wipe_memory(text.data(), text.size());
  text.clear();
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  // Fetched once (SHA256() looks the implementation up on every call); the digest object is
  // immutable and may be shared between threads.
  static EVP_MD* const sha256_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256_md == nullptr) qv::fatal("OpenSSL does not provide SHA256");
  Sha256Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md, nullptr) != 1 ||
      length != digest.size()) {
    qv::fatal("SHA-256 digest failed");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(span_of(bytes)); }

void append_digest_hex(const Sha256Digest& digest, std::string& out) { append_hex(digest, out); }

std::string sha256_hex(std::string_view bytes) {
  std::string text;
  text.reserve(64);
  append_digest_hex(sha256(bytes), text);
  return text;
}

Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
  Sha512Digest digest;
  SHA512(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Sha512Digest hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // HMAC takes the key length as int, so a longer key ends the process instead of being truncated.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    qv::fatal("HMAC key too long");
  }
  Sha512Digest mac;
  unsigned int length = 0;
  if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    qv::fatal("OpenSSL HMAC-SHA512 failed");
  }
  return mac;
}

void pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
  constexpr auto kIntMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
  // Zero iterations and any size that does not fit OpenSSL's int parameters end the process before
  // anything is derived.
  if (iterations == 0 || iterations > kIntMax || password.size() > kIntMax ||
      salt.size() > kIntMax || out.size() > kIntMax) {
    qv::fatal("PBKDF2 parameters out of range");
  }
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                        static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    qv::fatal("OpenSSL PBKDF2-HMAC-SHA512 failed");
  }
}

Ed25519PublicKey ed25519_public_key(const Ed25519PrivateKey& private_key) {
  PkeyPtr key = private_key_object(private_key);
  Ed25519PublicKey public_key;
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    qv::fatal("OpenSSL could not give an Ed25519 public key");
  }
  return public_key;
}

Ed25519Signature ed25519_sign(const Ed25519PrivateKey& private_key,
                              std::span<const std::uint8_t> message) {
  PkeyPtr key = private_key_object(private_key);
  MdCtxPtr context(EVP_MD_CTX_new());
  Ed25519Signature signature;
  std::size_t length = signature.size();
  // Ed25519 signs the whole message in a single EVP_DigestSign call with no digest named, since it
  // hashes internally.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1 ||
      length != signature.size()) {
    qv::fatal("OpenSSL Ed25519 signing failed");
  }
  return signature;
}

Ed25519Signature ed25519_sign(const Ed25519PrivateKey& private_key, std::string_view message) {
  return ed25519_sign(private_key, span_of(message));
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr context(EVP_MD_CTX_new());
  // Every failure, from loading the key to a signature that does not match, yields false instead
  // of ending the process.
  bool valid = key && context &&
               EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                message.size()) == 1;
  // A refused signature leaves entries on this thread's error queue; they belong to no one.
  if (!valid) ERR_clear_error();
  return valid;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message,
                    const Ed25519Signature& signature) {
  return ed25519_verify(public_key, span_of(message), signature);
}

std::vector<std::uint8_t> ed25519_verify_all(std::span<const Ed25519Check> checks,
                                             std::size_t threads) {
  // One byte per verdict rather than std::vector<bool>, whose packed bits would make concurrent
  // writes to neighbouring verdicts race.
  std::vector<std::uint8_t> verdicts(checks.size(), 0);
  // A thread count of 0 means the usable processor count, clamped to between 1 and 8.
  if (threads == 0) threads = std::clamp<std::size_t>(usable_processors(), 1, 8);
  // A thread is worth starting only for a few checks of its own (a check takes ~80 us).
  constexpr std::size_t kChecksPerThread = 4;
  // At most one thread per four checks and never fewer than one: 10 checks allow 2 threads, while
  // 3 checks run on the caller alone.
  threads = std::min(threads, std::max<std::size_t>(1, checks.size() / kChecksPerThread));
  // Each worker takes the next unclaimed check until none is left; each verdict has one writer.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // fetch_add gives each index to exactly one worker; an index past the end ends that worker's
    // loop.
    for (std::size_t i = next.fetch_add(1); i < checks.size(); i = next.fetch_add(1)) {
      const Ed25519Check& check = checks[i];
      verdicts[i] = ed25519_verify(*check.public_key, check.message, *check.signature) ? 1 : 0;
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread is itself a worker, so only threads - 1 helpers are started.
  helpers.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already running and this one do the rest
    }
  }
  work();
  // Every helper is joined before returning, because the workers reference checks, verdicts and
  // next by reference.
  for (std::thread& helper : helpers) helper.join();
  return verdicts;
}

void secure_random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; draw in slices so any span size works.
  constexpr std::size_t kSlice = 1 << 20;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t count = std::min(kSlice, out.size() - done);
    // A failing random source ends the process rather than returning output that is only partly
    // random.
    if (RAND_bytes(out.data() + done, static_cast<int>(count)) != 1) {
      qv::fatal("the secure random source failed; refusing to continue with weak bytes");
    }
    done += count;
  }
}

}  // namespace qv::chain
