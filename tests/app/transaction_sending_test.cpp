// Sending a transaction: the record built from the form's texts (trimming, 12 places, the 1 %
// fee, hash and signature), the order of the checks, and the exchange with a real HTTPS endpoint
// on loopback whose answer alone decides the outcome.
#include "app/transaction_sending.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "common/hex.h"
#include "scoped_environment.h"
#include "test_https_server.h"
#include "working_folder.h"

namespace qv::app {
namespace {

constexpr std::int32_t kSalt = 4242;
// Injecting a fixed salt makes the record deterministic: the data JSON then always ends in
// "salt":4242, so the expected hash and request body can be written out literally below.
const SaltSource kFixedSalt = [] { return kSalt; };

// One wallet for the whole file: deriving keys costs a few milliseconds each.
struct Wallet {
  std::string phrase;
  chain::WalletKey key;
  std::string address;
};
// The lambda runs once, on the first call, and the static keeps its result, so every test signs
// with the same phrase; the address is the text form of the key made from the generated public
// key.
const Wallet& sender() {
  static const Wallet wallet = [] {
    chain::GeneratedKeypair pair = chain::generate_keypair();
    const chain::WalletKey key(pair.public_key);
    return Wallet{pair.phrase, key, key.to_text()};
  }();
  return wallet;
}
// Filling the key bytes with i*5+1 (1, 6, 11, ...) gives a fixed recipient that differs from the
// generated sender, so expected texts stay the same between runs.
chain::WalletKey recipient_key() {
  chain::Ed25519PublicKey bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return chain::WalletKey(bytes);
}
// This is the default text of the key; the format test below shows that other formats of the same
// bytes are written back in this form.
std::string recipient() { return recipient_key().to_text(); }

TEST(TransactionRecord, ValueIsCutToTwelvePlacesAndTheFeeIsOnePercentCut) {
  struct Case {
    std::string value, sent_value, fee;
  };
  // Values are cut, not rounded: "1.0000000000019" loses its thirteenth place and becomes
  // 1.000000000001. The fee is value/100 cut to twelve places, so 0.000000000099 gives
  // 0.00000000000099 and then zero, and the last row keeps 0.643375935439 of
  // 792281625142.64337593543950. A leading "+" is dropped, and a negative value still builds here.
  const Case cases[] = {
      {"10", "10.000000000000", "0.100000000000"},
      {"0.000000000001", "0.000000000001", "0.000000000000"},
      {"0.000000000099", "0.000000000099", "0.000000000000"},
      {"1.0000000000019", "1.000000000001", "0.010000000000"},
      {"123.456", "123.456000000000", "1.234560000000"},
      {"-5", "-5.000000000000", "-0.050000000000"},
      {"+7.5", "7.500000000000", "0.075000000000"},
      {"79228162514264.337593543950", "79228162514264.337593543950", "792281625142.643375935439"},
  };
  for (const Case& c : cases) {
    Result<chain::Transaction> built = build_signed_transaction(sender().phrase, sender().address,
                                                                recipient(), c.value, kFixedSalt);
    // ASSERT stops the loop at the first value that fails to build, since the field checks after
    // it would read an error result.
    ASSERT_TRUE(built.ok()) << c.value << ": " << built.error();
    EXPECT_EQ(built->data.value.to_text(), c.sent_value) << c.value;
    EXPECT_EQ(built->data.fee.to_text(), c.fee) << c.value;
  }
}

TEST(TransactionRecord, AValueThatIsZeroAtTwelvePlacesIsIncorrect) {
  struct Case {
    std::string phrase, to, value, description;
  };
  const std::string bad_phrase = "abandon abandon abandon";
  // Any value whose first twelve places are all zero is refused after the cut, so
  // 0.0000000000009999 and -0.0000000000001 fail like "0" itself, whatever the sign or leading
  // zeros.
  const Case cases[] = {
      {sender().phrase, recipient(), "0", "Value is incorrect."},
      {sender().phrase, recipient(), "0.0", "Value is incorrect."},
      {sender().phrase, recipient(), "0.000000000000", "Value is incorrect."},
      {sender().phrase, recipient(), "0.0000000000001", "Value is incorrect."},
      {sender().phrase, recipient(), "0.0000000000009999", "Value is incorrect."},
      {sender().phrase, recipient(), "-0.0000000000001", "Value is incorrect."},
      {sender().phrase, recipient(), "-0", "Value is incorrect."},
      {sender().phrase, recipient(), "+0.00", "Value is incorrect."},
      {sender().phrase, recipient(), "000.000", "Value is incorrect."},
      // The value is checked after the recipient and before the seed phrase.
      {sender().phrase, "5Nobody", "0.0", "Invalid recipient address format"},
      {bad_phrase, recipient(), "0.0", "Value is incorrect."},
      {bad_phrase, recipient(), "0.000000000001", "Your seed phrase is wrong!"},
  };
  for (const Case& c : cases) {
    Result<chain::Transaction> built =
        build_signed_transaction(c.phrase, sender().address, c.to, c.value, kFixedSalt);
    ASSERT_FALSE(built.ok()) << c.value;
    EXPECT_EQ(built.error(), c.description) << c.value;
  }
}

TEST(TransactionRecord, HashCoversTheDataAndTheSenderSignsTheHashText) {
  Result<chain::Transaction> built =
      build_signed_transaction(sender().phrase, sender().address, recipient(), "10", kFixedSalt);
  ASSERT_TRUE(built.ok());
  // The expected data is compact JSON with keys in the order from, to, value, fee, salt. The hash
  // is the SHA-256 hex of exactly this text, so any change of order, spacing or number format
  // changes the hash.
  const std::string data = "{\"from\":\"" + sender().address + "\",\"to\":\"" + recipient() +
                           "\",\"value\":\"10.000000000000\",\"fee\":\"0.100000000000\","
                           "\"salt\":4242}";
  EXPECT_EQ(chain::write_package_trx_data_json(built->data), data);
  EXPECT_EQ(built->hash, chain::sha256_hex(data));
  // Building sets no date: the record carries an empty date text.
  EXPECT_EQ(built->date, "");
  EXPECT_EQ(built->sign.key, sender().key);
  // The signature is checked against the hash as its hex text, with the sender key as the
  // verifying key.
  EXPECT_TRUE(chain::ed25519_verify(sender().key.bytes, built->hash, built->sign.signatgure.bytes));
}

TEST(TransactionRecord, AddressesAreTrimmedOfUnicodeWhiteSpaceAndRecipientsReadInAnyFormat) {
  // Each padding entry is put before and after both addresses. Besides ASCII blanks, the entries
  // are multi-byte UTF-8 white space, which the builder strips as well.
  const std::string padding[] = {" ",
                                 "\t\n\r\v\f",
                                 "\xC2\xA0",
                                 "\xE3\x80\x80",
                                 "\xE2\x80\xA8",
                                 "\xC2\x85",
                                 "\xE1\x9A\x80",
                                 "\xE2\x80\xAF \xE2\x81\x9F"};
  for (const std::string& pad : padding) {
    Result<chain::Transaction> built = build_signed_transaction(
        sender().phrase, pad + sender().address + pad, pad + recipient() + pad, "1", kFixedSalt);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->data.from, sender().address);
    // from stays a text equal to the trimmed input, while to is parsed into a key and compared by
    // its bytes.
    EXPECT_EQ(built->data.to, recipient_key());
  }
  // Polkadot (0) and Kusama (2) addresses of the same key are sent in the default format 42.
  for (std::uint16_t version : {0, 2, 42}) {
    const std::string text = chain::wallet_key_text_with_version(recipient_key().bytes, version);
    Result<chain::Transaction> built =
        build_signed_transaction(sender().phrase, sender().address, text, "1", kFixedSalt);
    ASSERT_TRUE(built.ok()) << version;
    // Whatever version the recipient text was given in, the written data contains the
    // default-format text of the same key.
    EXPECT_NE(chain::write_package_trx_data_json(built->data).find(recipient()), std::string::npos);
  }
  // The sender is kept as its text: an address in another format is not rewritten in `from`.
  const std::string polkadot_sender = chain::wallet_key_text_with_version(sender().key.bytes, 0);
  Result<chain::Transaction> built =
      build_signed_transaction(sender().phrase, polkadot_sender, recipient(), "1", kFixedSalt);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->data.from, polkadot_sender);
  // The signing key comes from the phrase, not from the from text, so it matches the sender key
  // even though from keeps the other format.
  EXPECT_EQ(built->sign.key, sender().key);
}

TEST(TransactionRecord, FaultsAreReportedInTheOrderOfTheChecks) {
  const std::string good_to = recipient();
  // A blank inside the address, after ten characters, is not trimmed and breaks the format.
  const std::string bad_to = good_to.substr(0, 10) + " " + good_to.substr(10);
  const std::string zero_width = "\xE2\x80\x8B" + good_to;  // U+200B is no White_Space
  const std::string bad_phrase = "abandon abandon abandon";
  struct Case {
    std::string phrase, from, to, value, description;
  };
  // The rows fix the order of the checks. The recipient comes first: a bad recipient wins even
  // with value "x". The value comes next: a bad phrase still yields the value text for "1e3". Then
  // the phrase is checked, winning over the sender "nobody", and the sender address comes last.
  // Value texts quote the raw input, and " 10" fails, so the value is not trimmed the way
  // addresses are.
  const Case cases[] = {
      {sender().phrase, sender().address, bad_to, "1", "Invalid recipient address format"},
      {sender().phrase, sender().address, zero_width, "1", "Invalid recipient address format"},
      {sender().phrase, sender().address, "", "1", "Invalid recipient address format"},
      {sender().phrase, sender().address, bad_to, "x", "Invalid recipient address format"},
      {sender().phrase, sender().address, good_to, " 10",
       "Invalid value \" 10\": Invalid decimal: unknown character"},
      {sender().phrase, sender().address, good_to, "10 ",
       "Invalid value \"10 \": Invalid decimal: unknown character"},
      {sender().phrase, sender().address, good_to, "",
       "Invalid value \"\": Invalid decimal: empty"},
      {bad_phrase, sender().address, good_to, "1e3",
       "Invalid value \"1e3\": Invalid decimal: unknown character"},
      {bad_phrase, sender().address, good_to, "1", "Your seed phrase is wrong!"},
      {bad_phrase, "nobody", good_to, "1", "Your seed phrase is wrong!"},
      {sender().phrase, "nobody", good_to, "1", "Invalid sender address format"},
      {sender().phrase, "", good_to, "1", "Invalid sender address format"},
  };
  for (const Case& c : cases) {
    Result<chain::Transaction> built =
        build_signed_transaction(c.phrase, c.from, c.to, c.value, kFixedSalt);
    ASSERT_FALSE(built.ok()) << c.to << " " << c.value;
    EXPECT_EQ(built.error(), c.description);
  }
}

TEST(TransactionRecord, SaltsAreDrawnFromTheWholeRange) {
  std::set<std::int32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // Every draw must lie in [0, kSaltLimit). Requiring more than 1990 distinct values out of 2000
    // lets at most 10 draws repeat an earlier one.
    const std::int32_t salt = draw_secure_salt();
    ASSERT_GE(salt, 0);
    ASSERT_LT(salt, kSaltLimit);
    seen.insert(salt);
  }
  EXPECT_GT(seen.size(), 1990u);
  Result<chain::Transaction> built =
      build_signed_transaction(sender().phrase, sender().address, recipient(), "1", kFixedSalt);
  // An injected salt source is used as given, in place of draw_secure_salt.
  EXPECT_EQ(built->data.salt, kSalt);
}

TEST(TxResReading, ObjectsAndArraysOfTheThreeTexts) {
  struct Case {
    std::string text;
    bool readable;
    std::string status;
  };
  // A readable answer is either an object with hash, status and description in any order, or an
  // array of the three texts in that order. The object may have extra fields and surrounding
  // blanks. A missing or repeated key, a status that is not a text, trailing text, a short array,
  // HTML and empty input are all unreadable.
  const Case cases[] = {
      {R"({"hash":"h","status":"success","description":"d"})", true, "success"},
      {R"( {"description":"d","status":"error","hash":"h","extra":{"a":[1,2]}} )", true, "error"},
      {R"(["h","success","d"])", true, "success"},
      {R"({"status":"success","description":"d"})", false, ""},
      {R"({"hash":"h","status":"success","status":"success","description":"d"})", false, ""},
      {R"({"hash":"h","status":1,"description":"d"})", false, ""},
      {R"({"hash":"h","status":"success","description":"d"} x)", false, ""},
      {R"(["h","success"])", false, ""},
      {"<html>Bad Gateway</html>", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    chain::JsonResult<TxRes> read = read_tx_res_json(c.text);
    EXPECT_EQ(read.ok(), c.readable) << c.text;
    if (read.ok()) {
      EXPECT_EQ(read.value().status, c.status);
    }
  }
}

class SendingOverHttps : public ::testing::Test {
 protected:
  // Members are built in declaration order, so folder_ and authority_ exist before ca_file_. Its
  // comma expression first writes the authority's PEM into the folder and then yields the file's
  // path. ca_setting_ then points SSL_CERT_FILE at that file, so the client trusts the loopback
  // server.
  SendingOverHttps()
      : authority_(test::make_test_authority()),
        ca_file_((test::write_text_file(folder_.path() / "ca.pem", authority_.authority_pem),
                  folder_.path() / "ca.pem")),
        ca_setting_("SSL_CERT_FILE", ca_file_.string()) {}

  // Serves `answer` to every request.
  std::unique_ptr<test::TestHttpsServer> serve(test::TestAnswer answer) {
    // The answer is captured by value, so the handler keeps its own copy for as long as the server
    // lives.
    return std::make_unique<test::TestHttpsServer>(
        authority_.server, [answer](const test::RecordedRequest&) { return answer; });
  }

  // The constructor relies on these four fields being initialised from top to bottom, so their
  // order must not change.
  WorkingFolder folder_;
  test::TestAuthority authority_;
  std::filesystem::path ca_file_;
  ScopedEnvironment ca_setting_;
};

TEST_F(SendingOverHttps, PostsTheSignedTransactionAsCompactJson) {
  auto server = serve({200, R"({"hash":"whatever","status":"success","description":"queued"})"});
  // The leading blank on the sender and the newline on the recipient are trimmed before the record
  // is built.
  const chain::TrxSendResult result =
      send_transaction(sender().phrase, " " + sender().address, recipient() + "\n", "10",
                       server->host(), kFixedSalt);
  // On success the server's own description ("queued") is replaced by a fixed text.
  EXPECT_EQ(result, (chain::TrxSendResult{"success", "Transaction sent successfully"}));
  EXPECT_EQ(chain::write_trx_send_result_json(result),
            R"({"status":"success","description":"Transaction sent successfully"})");

  const std::vector<test::RecordedRequest> requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/jrpc/trx");
  EXPECT_EQ(requests[0].content_type, "application/json");

  const std::string data = "{\"from\":\"" + sender().address + "\",\"to\":\"" + recipient() +
                           "\",\"value\":\"10.000000000000\",\"fee\":\"0.100000000000\","
                           "\"salt\":4242}";
  const std::string hash = chain::sha256_hex(data);
  const std::string& body = requests[0].body;
  // The body is compact JSON in the order hash, data, sign, date. The data part is the same text
  // that was hashed, and the sign object puts the signature before the key.
  const std::string head =
      "{\"hash\":\"" + hash + "\",\"data\":" + data + ",\"sign\":{" + "\"signatgure\":\"";
  ASSERT_EQ(body.substr(0, head.size()), head);
  // A 64-byte Ed25519 signature is 128 hex characters, so everything after them in the body is
  // fixed text. The key is written as the sender address text.
  const std::string signature_hex = body.substr(head.size(), 128);
  EXPECT_EQ(body.substr(head.size() + 128),
            "\",\"key\":\"" + sender().address + "\"},\"date\":\"\"}");
  // The signature must be lowercase hex only.
  EXPECT_EQ(signature_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  Result<chain::Signature> signature = chain::Signature::from_text(signature_hex);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(chain::ed25519_verify(sender().key.bytes, hash, signature->bytes));
  // The phrase never travels.
  EXPECT_EQ(body.find(sender().phrase.substr(0, 20)), std::string::npos);
}

TEST_F(SendingOverHttps, TheAnswersBodyDecidesTheOutcome) {
  struct Case {
    unsigned http_status;
    std::string body;
    chain::TrxSendResult result;
  };
  // The HTTP status is ignored: a 500 with a success body succeeds. Only a status text exactly
  // equal to "success" counts, so "Success" or "success " is an error, and in that case the
  // server's description is passed through.
  const Case cases[] = {
      {500,
       R"({"hash":"h","status":"success","description":"x"})",
       {"success", "Transaction sent successfully"}},
      {200,
       R"({"hash":"h","status":"error","description":"Insufficient balance"})",
       {"error", "Insufficient balance"}},
      {200,
       R"({"hash":"h","status":"Success","description":"Case matters"})",
       {"error", "Case matters"}},
      {200,
       R"({"hash":"h","status":"success ","description":"Blank matters"})",
       {"error", "Blank matters"}},
      {200,
       R"({"fee":"1","hash":"h","status":"success","description":"x","n":[{}]})",
       {"success", "Transaction sent successfully"}},
      {200, R"(["h","success","x"])", {"success", "Transaction sent successfully"}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh server, so its request count covers that case only. No salt source is
    // passed here, so the call uses its default.
    auto server = serve({c.http_status, c.body});
    EXPECT_EQ(send_transaction(sender().phrase, sender().address, recipient(), "1", server->host()),
              c.result)
        << c.body;
    EXPECT_EQ(server->requests().size(), 1u);
  }
}

TEST_F(SendingOverHttps, AnUnreadableAnswerIsAnErrorThatSaysWhy) {
  // A missing hash, a repeated key, an HTML gateway page, an empty body and a body cut short of
  // its declared Content-Length of 200 all end in the same kind of decoding failure.
  const test::TestAnswer answers[] = {
      {200, R"({"status":"success","description":"no hash"})"},
      {200, R"({"hash":"h","status":"success","status":"success","description":"d"})"},
      {502, "<html>Bad Gateway</html>", "text/html"},
      {200, ""},
      test::TestAnswer::raw_bytes(
          "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{\"hash\":\"h\",\"sta"),
  };
  for (const test::TestAnswer& answer : answers) {
    auto server = serve(answer);
    const chain::TrxSendResult result =
        send_transaction(sender().phrase, sender().address, recipient(), "1", server->host());
    EXPECT_EQ(result.status, "error") << answer.body;
    // rfind(prefix, 0) == 0 holds only when the description starts with the prefix.
    EXPECT_EQ(result.description.rfind("error decoding response body: ", 0), 0u)
        << result.description;
    EXPECT_EQ(server->requests().size(), 1u);
  }
  auto server = serve({200, R"({"status":"success","description":"no hash"})"});
  // The body is 44 characters long, so the missing hash is reported at its closing brace, column
  // 44.
  EXPECT_EQ(send_transaction(sender().phrase, sender().address, recipient(), "1", server->host())
                .description,
            "error decoding response body: missing field `hash` at line 1 column 44");
}

TEST_F(SendingOverHttps, NoAnswerIsAnErrorNamingTheEndpoint) {
  // A port nobody listens on: bind one, then let it go.
  unsigned short port = 0;
  {
    // Binding port 0 lets the system pick a free port; the acceptor closes at the end of the
    // block, so nothing listens on that port any more.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const chain::TrxSendResult result =
      send_transaction(sender().phrase, sender().address, recipient(), "1", host);
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.description.rfind(
                "error sending request for url (https://" + host + "/jrpc/trx): ", 0),
            0u)
      << result.description;
}

TEST_F(SendingOverHttps, AServerOutsideTheTrustedAuthoritiesGetsNothing) {
  auto server = serve({200, R"({"hash":"h","status":"success","description":"x"})"});
  // Trust another authority only: the server's certificate no longer verifies.
  const test::TestAuthority other = test::make_test_authority();
  test::write_text_file(folder_.path() / "other.pem", other.authority_pem);
  // Made after the fixture's setting, this override makes the client trust only the other
  // authority, while the server still presents a certificate from authority_.
  ScopedEnvironment other_ca("SSL_CERT_FILE", (folder_.path() / "other.pem").string());
  const chain::TrxSendResult result =
      send_transaction(sender().phrase, sender().address, recipient(), "1", server->host());
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.description.rfind("error sending request for url (", 0), 0u);
  // The failure comes before any request reaches the server, so nothing was recorded.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(SendingOverHttps, FaultsFoundBeforeTheNetworkPostNothing) {
  auto server = serve({200, R"({"hash":"h","status":"success","description":"x"})"});
  const std::string bad_to = recipient().substr(0, 5) + " " + recipient().substr(5);
  // The six sends run in order while the array is built. Each fault is found before any connection
  // is opened, which connections() == 0 checks.
  const chain::TrxSendResult results[] = {
      send_transaction(sender().phrase, sender().address, bad_to, "1", server->host()),
      send_transaction(sender().phrase, sender().address, recipient(), "ten", server->host()),
      send_transaction("not a phrase", sender().address, recipient(), "1", server->host()),
      send_transaction(sender().phrase, "5Nobody", recipient(), "1", server->host()),
      send_transaction(sender().phrase, sender().address, recipient(), "0.0", server->host()),
      send_transaction(sender().phrase, sender().address, recipient(), "0.0000000000001",
                       server->host()),
  };
  // All six are errors; the exact text is checked for every case except "ten".
  for (const chain::TrxSendResult& result : results) EXPECT_EQ(result.status, "error");
  EXPECT_EQ(results[0].description, "Invalid recipient address format");
  EXPECT_EQ(results[2].description, "Your seed phrase is wrong!");
  EXPECT_EQ(results[3].description, "Invalid sender address format");
  EXPECT_EQ(results[4].description, "Value is incorrect.");
  EXPECT_EQ(results[5].description, "Value is incorrect.");
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(SendingOverHttps, StalledDrippingAndOverlongAnswersEndWithinTheLimitsAfterOnePost) {
  const std::string reply = R"({"hash":"h","status":"success","description":"x"})";
  const auto head = [](std::string_view length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(length) +
           "Connection: close\r\n\r\n";
  };
  // declared is a head whose Content-Length equals the 49-byte reply, so a body sent short of it
  // stays incomplete.
  const std::string declared = head("Content-Length: " + std::to_string(reply.size()) + "\r\n");
  // Only the limit under test is short: the other could not end the exchange in the test's time.
  TransactionPostLimits stall_only;
  stall_only.stall_timeout = std::chrono::seconds(1);
  TransactionPostLimits deadline_only;
  // A 600 s stall limit cannot fire within the test, so only the 1.5 s deadline can end the
  // dripping case.
  deadline_only.stall_timeout = std::chrono::seconds(600);
  deadline_only.deadline = std::chrono::milliseconds(1500);

  struct Case {
    std::string name;
    std::function<test::TestAnswer(test::Gate&)> answer;
    TransactionPostLimits limits;
    chain::TrxSendResult result;  // a description ending in "..." is a prefix
  };
  const std::string url = "error sending request for url (https://127.0.0.1:";
  const Case cases[] = {
      {"silent after the request",
       [](test::Gate& gate) {
         // The gate is opened only after send_transaction returns, so a handler waiting in
         // gate.pass() keeps the connection silent until the client gives up. With no head read,
         // the error is a sending one.
         gate.pass();
         return test::TestAnswer{200, "{}"};
       },
       stall_only,
       {"error", url + "..."}},
      {"silent after the head",
       [&](test::Gate& gate) {
         test::TestAnswer answer = test::TestAnswer::raw_bytes(declared + reply.substr(0, 10));
         // Here the head and ten body bytes go out first and the hold then waits at the gate. The
         // client already has a head, so the stall shows up as a decoding error.
         answer.hold = [&gate] { gate.pass(); };
         return answer;
       },
       stall_only,
       {"error", "error decoding response body: ..."}},
      {"a body dripped faster than the stall limit but past the deadline",
       [&](test::Gate&) {
         test::TestAnswer answer = test::TestAnswer::raw_bytes(declared + reply);
         // The 49-byte body is dripped with 100 ms gaps from the end of the head. Each gap stays
         // far below the stall limit, but the whole answer outlasts the 1.5 s deadline.
         answer.drip = std::chrono::milliseconds(100);
         answer.drip_from = declared.size();
         return answer;
       },
       deadline_only,
       {"error", "error decoding response body: ..."}},
      {"a declared length over the limit",
       [](test::Gate&) {
         // This body is one byte over the 65536-byte limit and is sent with a declared length.
         return test::TestAnswer{200, std::string(65537, ' ')};
       },
       TransactionPostLimits{},
       {"error", "error decoding response body: the answer is longer than 65536 bytes"}},
      {"an undeclared length over the limit",
       [&](test::Gate&) {
         // With no Content-Length and Connection: close, the client must count bytes while
         // reading; 300,000 extra bytes exceed the limit.
         return test::TestAnswer::raw_bytes(head("") + reply + std::string(300'000, ' '));
       },
       TransactionPostLimits{},
       {"error", "error decoding response body: the answer is longer than 65536 bytes"}},
      {"an answer of exactly the limit",
       [&](test::Gate&) {
         // The reply padded with 65487 blanks to exactly 65536 bytes still succeeds, so the limit
         // is inclusive and trailing blanks do not spoil the JSON.
         return test::TestAnswer{200, reply + std::string(65536 - reply.size(), ' ')};
       },
       TransactionPostLimits{},
       {"success", "Transaction sent successfully"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Gate gate;
    chain::TrxSendResult result;
    {
      // The server lives only in this block, so it is shut down before the result is checked. The
      // gate is opened first, so a handler still held in it can finish.
      test::TestHttpsServer server(authority_.server,
                                   [&](const test::RecordedRequest&) { return c.answer(gate); });
      result = send_transaction(sender().phrase, sender().address, recipient(), "1", server.host(),
                                kFixedSalt, c.limits);
      gate.open();
      EXPECT_EQ(server.requests().size(), 1u);
      // Exactly one connection and one request are expected: the client makes no second attempt
      // after a timeout or an oversized answer.
      EXPECT_EQ(server.connections(), 1);
    }
    EXPECT_EQ(result.status, c.result.status);
    if (c.result.description.ends_with("...")) {
      const std::string prefix = c.result.description.substr(0, c.result.description.size() - 3);
      EXPECT_EQ(result.description.rfind(prefix, 0), 0u) << result.description;
    } else {
      EXPECT_EQ(result.description, c.result.description);
    }
  }
}

}  // namespace
}  // namespace qv::app
