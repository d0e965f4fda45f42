// The cost of checking a received transaction, against the Ed25519 verification inside it.
//
// - RawEd25519Verify: OpenSSL alone, as a transaction check must call it: load the 32-byte key,
//   verify 64 bytes over the 64-character hash text.
// - WholeTransactionCheck: what a node does for one gossiped transaction: read its JSON, write
//   the canonical TrxData again, SHA-256 it and compare with `hash`, decode the sender's wallet
//   key text, verify the signature. Goal: at least 85% of RawEd25519Verify's rate on one core.
// - TransactionCheckWithoutVerify: the same less the verification, to show what the check adds.
// - WriteAndHashBody100: the block maker's and the block check's body hash for a block of 100
//   transactions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "chain/crypto.h"
#include "chain/json_reader.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "common/fatal.h"

namespace qv::chain {
namespace {

constexpr char kPhrase[] =
    "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy "
    "gospel tennis maple dilemma loan word shrug inflict delay length";

// A user transaction as the send command makes it: hash over the TrxData JSON, signature over
// the hash text, the sender's wallet key text in `from`.
Transaction signed_transaction(std::int32_t salt) {
  const WalletKey sender(*public_key_from_phrase(kPhrase));
  Transaction transaction;
  transaction.data.from = sender.to_text();
  Ed25519PublicKey recipient{};
  recipient[0] = 7;
  transaction.data.to = WalletKey(recipient);
  transaction.data.value = *Amount::from_text("12.500000000000");
  transaction.data.fee = *Amount::from_text("0.125000000000");
  transaction.data.salt = salt;
  transaction.hash = sha256_hex(write_trx_data_json(transaction.data));
  transaction.sign.signatgure = Signature(*sign_with_phrase(kPhrase, transaction.hash));
  transaction.sign.key = sender;
  return transaction;
}

void RawEd25519Verify(benchmark::State& state) {
  const Transaction transaction = signed_transaction(4711);
  const WalletKey key = transaction.sign.key;
  const auto& signature = transaction.sign.signatgure.bytes;
  const auto* message = reinterpret_cast<const unsigned char*>(transaction.hash.data());
  for (auto _ : state) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), 32);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                       EVP_DigestVerify(context, signature.data(), signature.size(), message,
                                        transaction.hash.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    if (!valid) qv::fatal("benchmark signature does not verify");
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RawEd25519Verify);

void WholeTransactionCheck(benchmark::State& state) {
  const std::string received = write_transaction_json(signed_transaction(4711));
  for (auto _ : state) {
    JsonResult<Transaction> read = transaction_from_json(received);
    if (!read) qv::fatal("benchmark transaction does not read");
    const Transaction& transaction = read.value();
    const bool hash_matches = sha256_hex(write_trx_data_json(transaction.data)) == transaction.hash;
    Result<WalletKey> sender = WalletKey::from_text(transaction.data.from);
    const bool valid =
        hash_matches && sender.ok() &&
        ed25519_verify(sender->bytes, transaction.hash, transaction.sign.signatgure.bytes);
    if (!valid) qv::fatal("benchmark transaction does not pass its check");
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WholeTransactionCheck);

// The whole check less the verification: what the check adds on top of OpenSSL.
void TransactionCheckWithoutVerify(benchmark::State& state) {
  const std::string received = write_transaction_json(signed_transaction(4711));
  for (auto _ : state) {
    JsonResult<Transaction> read = transaction_from_json(received);
    if (!read) qv::fatal("benchmark transaction does not read");
    const Transaction& transaction = read.value();
    const bool hash_matches = sha256_hex(write_trx_data_json(transaction.data)) == transaction.hash;
    Result<WalletKey> sender = WalletKey::from_text(transaction.data.from);
    benchmark::DoNotOptimize(hash_matches && sender.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(TransactionCheckWithoutVerify);

void WriteAndHashBody100(benchmark::State& state) {
  Body body;
  body.coinbase.hash = std::string(64, 'c');
  body.coinbase.merkel = std::string(64, 'b');
  body.coinbase.size = 100;
  body.coinbase.data.reward = signed_transaction(1);
  body.coinbase.data.reward.data.from = "Coinbase";
  body.coinbase.data.fees = *Amount::from_text("12.500000000000");
  body.coinbase.data.relay_wallet = body.coinbase.data.reward.data.to;
  body.coinbase.data.relay_fee = body.coinbase.data.reward;
  body.coinbase.data.validator_fee = body.coinbase.data.reward;
  for (std::int32_t i = 0; i < 100; ++i) body.transactions.push_back(signed_transaction(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = write_body_json(body);
    const std::string hash = sha256_hex(text);
    bytes = text.size();
    benchmark::DoNotOptimize(hash.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(WriteAndHashBody100);

}  // namespace
}  // namespace qv::chain

BENCHMARK_MAIN();
