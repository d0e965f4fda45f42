// Noise: frames, the transport cipher, the handshake payload, and whole handshakes over an
// in-memory pipe, including the ones that must fail.
#include "p2p/noise.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/hex.h"
#include "memory_pipe.h"

namespace qv::p2p {
namespace {

using testing::make_pipe;
using testing::run_task;
using namespace boost::asio::experimental::awaitable_operators;

// Each row pairs a body length with the two header bytes expected. For example, 256 is 0x0100,
// giving high 1 and low 0, and 65535 is the largest length two bytes can hold.
TEST(NoiseFrame, IsATwoByteBigEndianLengthThenTheBody) {
  const struct {
    std::size_t size;
    std::uint8_t high;
    std::uint8_t low;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {255, 0, 255}, {256, 1, 0}, {65535, 255, 255}};
  for (const auto& c : cases) {
    // The body's content does not matter here. Only its length goes into the header, and the frame
    // is always the body plus two bytes.
    Bytes frame = encode_noise_frame(Bytes(c.size, 7));
    ASSERT_EQ(frame.size(), c.size + 2);
    EXPECT_EQ(frame[0], c.high);
    EXPECT_EQ(frame[1], c.low);
    EXPECT_EQ(decode_noise_frame_length(frame.data()), c.size);
  }
}

TEST(NoiseCipher, MatchesAnIndependentChaCha20Poly1305WithNoiseNonces) {
  // Expected bytes from Node's ChaCha20-Poly1305 with the nonce laid out as Noise does: four
  // zero bytes, then the message counter little-endian.
  std::array<std::uint8_t, 32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  Bytes associated = hex_decode("50515253c0c1c2c3c4c5c6c7").value();
  // The same plaintext is sealed twice, and only the nonce counter changes between the two, from 0
  // to 1. Each output is 27 bytes: the 11 bytes of "hello noise" plus a 16-byte tag.
  const char* expected[] = {"423976c1517a80a4a442403b8fa7f248c7c2054cd32dc4c633bbcf",
                            "8b741861115f49890b76bfb7b39d1cc8dd799b18822a0d1fa4dc37"};
  NoiseCipher sender(key), receiver(key);
  for (const char* hex : expected) {
    Bytes sealed;
    sender.encrypt(associated, as_bytes("hello noise"), sealed);
    EXPECT_EQ(hex_encode(sealed), hex);
    Bytes plain;
    ASSERT_TRUE(receiver.decrypt(associated, sealed, plain).ok());
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello noise");
  }
  // Two good decryptions move the receiver's counter to 2, in step with the sender.
  EXPECT_EQ(receiver.nonce(), 2u);
}

// Each block uses a fresh receiver, so its nonce starts at 0 and no case depends on another.
TEST(NoiseCipher, RefusesTamperedReorderedAndShortMessages) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  NoiseCipher sender(key);
  Bytes first, second;
  sender.encrypt({}, as_bytes("one"), first);
  sender.encrypt({}, as_bytes("two"), second);
  {
    NoiseCipher receiver(key);
    Bytes tampered = first;
    // Flipping a single bit of the sealed message is enough to make the tag check fail.
    tampered[0] ^= 1;
    Bytes out;
    EXPECT_EQ(receiver.decrypt({}, tampered, out).error(), "noise message failed authentication");
    EXPECT_EQ(receiver.nonce(), 0u);  // a failed message does not use up the nonce
  }
  {
    NoiseCipher receiver(key);
    Bytes out;
    // This message was sealed under nonce 1, while a fresh receiver expects nonce 0, so its tag
    // cannot verify.
    EXPECT_FALSE(receiver.decrypt({}, second, out).ok());  // out of order
  }
  {
    NoiseCipher receiver(key);
    Bytes out;
    // Fifteen bytes cannot hold even the 16-byte tag, and this gets its own error, distinct from
    // the authentication failure.
    EXPECT_EQ(receiver.decrypt({}, Bytes(15), out).error(), "noise message is too short");
  }
}

TEST(NoisePayload, RoundTripsAndSkipsExtensions) {
  // Both fields are arbitrary byte strings here. The round trip only compares them byte for byte.
  NoiseHandshakePayload payload{Bytes{8, 1, 18, 2, 1, 2}, Bytes(64, 9)};
  Bytes encoded = encode_noise_payload(payload);
  // Extensions (field 4) from another implementation are read past.
  encoded.insert(encoded.end(), {0x22, 0x03, 0x12, 0x01, 'x'});
  // The appended field uses tag 0x22, which is field 4, length-delimited, 3 bytes long. The
  // decoder must step over it instead of failing.
  auto decoded = decode_noise_payload(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->identity_key, payload.identity_key);
  EXPECT_EQ(decoded->identity_signature, payload.identity_signature);
  // The first input has a one-byte identity key and no signature field. The second declares a
  // length of 5 in a three-byte input.
  EXPECT_FALSE(decode_noise_payload(Bytes{0x0a, 0x01, 0x00}).ok());  // no signature
  EXPECT_FALSE(decode_noise_payload(Bytes{0x0a, 0x05, 0x00}).ok());  // truncated
}

// Holds both sides' results. Each starts as an error and handshake() replaces both.
struct Handshake {
  Result<SecureChannel> outbound = Error{""};
  Result<SecureChannel> inbound = Error{""};
};

// Runs both sides at once with &&, which waits for both to finish. Awaiting them one after the
// other would leave the dialer waiting for a reply that nobody sends. Passing expected makes the
// dialer check the listener's peer id.
Task<Handshake> handshake(ByteStreamPtr a, ByteStreamPtr b, Keypair dialer, Keypair listener,
                          std::optional<PeerId> expected) {
  auto out = make_noise_security(dialer);
  auto in = make_noise_security(listener);
  Handshake result;
  auto both =
      co_await (out->secure_outbound(std::move(a), expected) && in->secure_inbound(std::move(b)));
  result.outbound = std::move(std::get<0>(both));
  result.inbound = std::move(std::get<1>(both));
  co_return result;
}

TEST(NoiseHandshake, AuthenticatesBothSidesAndCarriesData) {
  boost::asio::io_context context;
  auto [a, b] = make_pipe(context.get_executor());
  Keypair dialer = Keypair::generate(), listener = Keypair::generate();
  PeerId listener_id = PeerId::from_public_key(listener.public_key());
  // The coroutine takes its inputs as parameters, not captures. Parameters are copied into the
  // coroutine frame, so nothing depends on how long the lambda object lives.
  auto outcome = run_task(
      context,
      [](ByteStreamPtr a, ByteStreamPtr b, Keypair dialer, Keypair listener,
         PeerId listener_id) -> Task<std::string> {
        auto done = co_await handshake(std::move(a), std::move(b), dialer, listener, listener_id);
        if (!done.outbound) co_return "outbound: " + done.outbound.error();
        if (!done.inbound) co_return "inbound: " + done.inbound.error();
        if (done.outbound->remote_peer != listener_id) co_return "wrong listener id";
        if (done.inbound->remote_peer != PeerId::from_public_key(dialer.public_key()))
          co_return "wrong dialer id";
        // More than one frame's worth, both ways.
        Bytes big(200'000, 3);
        // 200,000 bytes exceed the 65,535-byte frame limit. The writer must split them into
        // several frames and the reader must join them again.
        co_await done.outbound->stream->write(big);
        // Closing the write side ends the stream, which is what lets read_to_end return. Its 1 <<
        // 20 (1,048,576) cap is above 200,000.
        co_await done.outbound->stream->close_write();
        auto received = co_await read_to_end(*done.inbound->stream, 1 << 20);
        if (!received || *received != big) co_return "data differs";
        co_return "ok";
      }(std::move(a), std::move(b), dialer, listener, listener_id));
  EXPECT_EQ(outcome, "ok");
}

TEST(NoiseHandshake, FailsWhenTheListenerIsNotTheExpectedPeer) {
  boost::asio::io_context context;
  auto [a, b] = make_pipe(context.get_executor());
  PeerId someone_else = PeerId::from_public_key(Keypair::generate().public_key());
  auto outcome =
      run_task(context, [](ByteStreamPtr a, ByteStreamPtr b, PeerId expected) -> Task<std::string> {
        auto done = co_await handshake(std::move(a), std::move(b), Keypair::generate(),
                                       Keypair::generate(), expected);
        co_return done.outbound.ok() ? "accepted" : done.outbound.error();
      }(std::move(a), std::move(b), someone_else));
  // rfind at position 0 matches only at the start, so this checks that the error begins with that
  // text. On failure the full outcome is printed.
  EXPECT_EQ(outcome.rfind("remote peer id does not match", 0), 0u) << outcome;
}

TEST(NoiseHandshake, RefusesGarbageAndTruncatedFirstMessages) {
  const Bytes cases[] = {
      encode_noise_frame(Bytes(10, 1)),  // shorter than an ephemeral key
      Bytes{0x00},                       // cut inside the length
      encode_noise_frame(Bytes(32, 0)),  // all-zero ephemeral key: no usable DH
  };
  // Each case gets its own context and pipe. The bytes are written and the write side closed
  // before the listener starts, so it sees exactly this input followed by end of stream.
  for (const auto& wire : cases) {
    boost::asio::io_context context;
    auto [a, b] = make_pipe(context.get_executor());
    auto ok = run_task(context, [](ByteStreamPtr a, ByteStreamPtr b, Bytes wire) -> Task<bool> {
      co_await a->write(wire);
      co_await a->close_write();
      auto in = make_noise_security(Keypair::generate());
      auto channel = co_await in->secure_inbound(std::move(b));
      co_return channel.ok();
    }(std::move(a), std::move(b), wire));
    EXPECT_FALSE(ok);
  }
}

}  // namespace
}  // namespace qv::p2p
