// Noise XX security for libp2p; see noise.h.
#include "p2p/noise.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "common/fatal.h"
#include "p2p/crypto.h"
#include "p2p/protobuf.h"

namespace qv::p2p {

namespace {

// This name is exactly 32 bytes long, so SymmetricState copies it as the initial hash without
// hashing it.
constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// The signed message is this prefix followed by the 32-byte static Noise public key.
constexpr std::string_view kStaticKeyPrefix = "noise-libp2p-static-key:";

}  // namespace

// ---- frames and payload --------------------------------------------------------------------

Bytes encode_noise_frame(ByteView body) {
  Bytes out;
  out.reserve(body.size() + 2);
  // Big-endian 16-bit length. A 300-byte body gets the header 0x01 0x2C. Only the low 16 bits of
  // the size are written, so bodies must fit in 65535 bytes.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::size_t decode_noise_frame_length(const std::uint8_t header[2]) {
  return (static_cast<std::size_t>(header[0]) << 8) | header[1];
}

Bytes encode_noise_payload(const NoiseHandshakePayload& payload) {
  ProtobufWriter writer;
  writer.add_bytes(1, payload.identity_key);
  writer.add_bytes(2, payload.identity_signature);
  return std::move(writer).bytes();
}

// `next()` gives an error for malformed input and an empty optional at the end. Fields of other
// wire types and unknown numbers are skipped, and a repeated field keeps its last value.
Result<NoiseHandshakePayload> decode_noise_payload(ByteView bytes) {
  NoiseHandshakePayload payload;
  ProtobufReader reader(bytes);
  for (;;) {
    auto field = reader.next();
    if (!field) return Error{"noise handshake payload is malformed"};
    if (!*field) break;
    const ProtobufField& f = **field;
    if (f.type != WireType::length_delimited) continue;
    if (f.number == 1) payload.identity_key.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) payload.identity_signature.assign(f.bytes.begin(), f.bytes.end());
  }
  // Both fields are required. A payload missing either one is refused, not verified.
  if (payload.identity_key.empty() || payload.identity_signature.empty()) {
    return Error{"noise handshake payload is malformed"};
  }
  return payload;
}

// ---- cipher --------------------------------------------------------------------------------

struct NoiseCipher::Context {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~Context() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

// The key is bound to both contexts once here. Each message later passes null cipher and key to
// the init call, so only the nonce changes.
NoiseCipher::NoiseCipher(const std::array<std::uint8_t, 32>& key)
    : key_(key), context_(std::make_shared<Context>()) {
  context_->encrypt = EVP_CIPHER_CTX_new();
  context_->decrypt = EVP_CIPHER_CTX_new();
  if (!context_->encrypt || !context_->decrypt ||
      EVP_EncryptInit_ex(context_->encrypt, EVP_chacha20_poly1305(), nullptr, key_.data(),
                         nullptr) != 1 ||
      EVP_DecryptInit_ex(context_->decrypt, EVP_chacha20_poly1305(), nullptr, key_.data(),
                         nullptr) != 1) {
    fatal("ChaCha20-Poly1305 set-up failed");
  }
}

namespace {

// Noise's ChaChaPoly nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  // Counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

}  // namespace

void NoiseCipher::encrypt(ByteView associated, ByteView plaintext, Bytes& out) {
  if (!context_) fatal("noise cipher used without a key");
  // The counter is never used at its maximum; running out is fatal for the sender instead of
  // reusing a nonce.
  if (nonce_ == UINT64_MAX) fatal("noise nonce exhausted");
  // Post-increment: this message uses the current counter, and the next one gets the counter plus
  // one.
  auto nonce = nonce_bytes(nonce_++);
  EVP_CIPHER_CTX* context = context_->encrypt;
  std::size_t start = out.size();
  // The ciphertext and tag are appended after whatever `out` already holds, so callers can put a
  // frame header in front.
  out.resize(start + plaintext.size() + kNoiseTagSize);
  int length = 0;
  // An update with a null output buffer feeds the associated data. It is skipped when there is
  // none, as on the transport stream.
  if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!associated.empty() && EVP_EncryptUpdate(context, nullptr, &length, associated.data(),
                                                static_cast<int>(associated.size())) != 1) ||
      EVP_EncryptUpdate(context, out.data() + start, &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context, out.data() + start + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize,
                          out.data() + start + plaintext.size()) != 1) {
    fatal("ChaCha20-Poly1305 encryption failed");
  }
}

Status NoiseCipher::decrypt(ByteView associated, ByteView ciphertext, Bytes& out) {
  if (!context_) fatal("noise cipher used without a key");
  // Bad input from the remote is an Error here, not fatal, because the remote controls it.
  if (ciphertext.size() < kNoiseTagSize) return Error{"noise message is too short"};
  if (nonce_ == UINT64_MAX) return Error{"noise nonce exhausted"};
  // The counter is read but not advanced until authentication succeeds, so a rejected message does
  // not use up a nonce.
  auto nonce = nonce_bytes(nonce_);
  EVP_CIPHER_CTX* context = context_->decrypt;
  std::size_t body = ciphertext.size() - kNoiseTagSize;
  std::size_t start = out.size();
  out.resize(start + body);
  int length = 0;
  std::uint8_t tag[kNoiseTagSize];
  // The tag is the last kNoiseTagSize bytes of the ciphertext; the part before it is the encrypted
  // body.
  std::memcpy(tag, ciphertext.data() + body, kNoiseTagSize);
  bool ok = EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (associated.empty() || EVP_DecryptUpdate(context, nullptr, &length, associated.data(),
                                                     static_cast<int>(associated.size())) == 1) &&
            EVP_DecryptUpdate(context, out.data() + start, &length, ciphertext.data(),
                              static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(context, out.data() + start + length, &length) == 1;
  if (!ok) {
    // Drops the bytes written so far, so no unauthenticated plaintext is left in `out`.
    out.resize(start);
    return Error{"noise message failed authentication"};
  }
  ++nonce_;
  return ok_status();
}

namespace {

// ---- handshake state -----------------------------------------------------------------------

class SymmetricState {
 public:
  // The hash and chaining key both start as the protocol name. The empty prologue is then mixed
  // into the hash.
  SymmetricState() {
    std::memcpy(hash_.data(), kProtocolName.data(), 32);
    chaining_key_ = hash_;
    mix_hash({});  // the empty prologue
  }

  // Sets the hash to SHA-256 of the old hash followed by `data`.
  void mix_hash(ByteView data) {
    Bytes input(hash_.begin(), hash_.end());
    input.insert(input.end(), data.begin(), data.end());
    hash_ = sha256(input);
  }

  // The first HKDF output becomes the new chaining key and the second becomes a fresh cipher key.
  // After the first call, the encrypt and decrypt helpers stop copying and start encrypting.
  void mix_key(ByteView input_key_material) {
    auto [chaining, key] = hkdf(input_key_material);
    chaining_key_ = chaining;
    cipher_ = NoiseCipher(key);
    has_key_ = true;
  }

  Bytes encrypt_and_hash(ByteView plaintext) {
    Bytes out;
    if (has_key_) {
      // The current transcript hash is the associated data, so each ciphertext is bound to
      // everything exchanged before it.
      cipher_.encrypt(hash_, plaintext, out);
    } else {
      out.assign(plaintext.begin(), plaintext.end());
    }
    mix_hash(out);
    return out;
  }

  Result<Bytes> decrypt_and_hash(ByteView ciphertext) {
    Bytes out;
    if (has_key_) {
      auto status = cipher_.decrypt(hash_, ciphertext, out);
      if (!status) return status.take_error();
    } else {
      out.assign(ciphertext.begin(), ciphertext.end());
    }
    // The ciphertext is hashed, not the plaintext, so both sides mix the same bytes.
    mix_hash(ciphertext);
    return out;
  }

  std::pair<NoiseCipher, NoiseCipher> split() {
    // The first output is for initiator-to-responder traffic and the second for the reverse; each
    // role picks its send and receive cipher from this pair.
    auto [first, second] = hkdf({});
    return {NoiseCipher(first), NoiseCipher(second)};
  }

 private:
  // temp = HMAC(chaining key, input); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02).
  std::pair<Digest, Digest> hkdf(ByteView input_key_material) {
    Digest temporary = hmac_sha256(chaining_key_, input_key_material);
    std::uint8_t one = 1;
    Digest first = hmac_sha256(temporary, ByteView(&one, 1));
    Bytes second_input(first.begin(), first.end());
    second_input.push_back(2);
    Digest second = hmac_sha256(temporary, second_input);
    // Wipes the intermediate key, which would otherwise reveal both outputs.
    OPENSSL_cleanse(temporary.data(), temporary.size());
    return {first, second};
  }

  Digest hash_{};
  Digest chaining_key_{};
  NoiseCipher cipher_;
  bool has_key_ = false;
};

// ---- transport stream ----------------------------------------------------------------------

class NoiseStream final : public ByteStream {
 public:
  NoiseStream(ByteStreamPtr inner, NoiseCipher send, NoiseCipher receive, Bytes pending)
      : inner_(std::move(inner)),
        send_(std::move(send)),
        receive_(std::move(receive)),
        raw_(std::move(pending)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Keeps pulling frames until decrypted bytes are available. Zero is returned only when the
    // stream ends on a frame boundary.
    while (plain_offset_ == plain_.size()) {
      plain_.clear();
      plain_offset_ = 0;
      auto frame = co_await next_frame();
      if (!frame) co_return frame.take_error();
      if (!*frame) co_return std::size_t{0};  // clean end between frames
    }
    std::size_t count = std::min(buffer.size(), plain_.size() - plain_offset_);
    std::memcpy(buffer.data(), plain_.data() + plain_offset_, count);
    plain_offset_ += count;
    co_return count;
  }

  Task<Status> write(ByteView data) override {
    // All frames of one write go out in one transport write.
    Bytes out;
    // Reserves room for the data plus one header and one tag per piece.
    out.reserve(data.size() + (data.size() / kNoiseMaxPlaintext + 1) * (2 + kNoiseTagSize));
    // The do-while means an empty write still sends one frame holding only a tag, which the reader
    // skips. A write of kNoiseMaxPlaintext + 1 bytes becomes two frames.
    do {
      std::size_t piece = std::min(data.size(), kNoiseMaxPlaintext);
      std::size_t header = out.size();
      // Reserves the 2-byte header before encrypting, then fills it with the ciphertext length
      // (piece plus tag) that `encrypt` appended.
      out.resize(header + 2);
      send_.encrypt({}, data.first(piece), out);
      std::size_t length = out.size() - header - 2;
      out[header] = static_cast<std::uint8_t>(length >> 8);
      out[header + 1] = static_cast<std::uint8_t>(length);
      data = data.subspan(piece);
    } while (!data.empty());
    co_return co_await inner_->write(out);
  }

  Task<Status> close_write() override { co_return co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }
  boost::asio::any_io_executor executor() const override { return inner_->executor(); }

 private:
  // Decrypts the next whole frame into plain_; false at a clean end of the stream.
  Task<Result<bool>> next_frame() {
    for (;;) {
      std::size_t available = raw_.size() - raw_offset_;
      if (available >= 2) {
        // Parses from raw_offset_, the first unconsumed byte. A frame is decrypted only once its
        // header and whole body are buffered.
        std::size_t length = decode_noise_frame_length(raw_.data() + raw_offset_);
        if (available >= 2 + length) {
          ByteView body(raw_.data() + raw_offset_ + 2, length);
          // Decryption appends to plain_, which read_some has just cleared.
          auto status = receive_.decrypt({}, body, plain_);
          if (!status) co_return status.take_error();
          raw_offset_ += 2 + length;
          // An empty frame is consumed and skipped, as noted on the continue below.
          if (!plain_.empty()) co_return true;
          continue;  // an empty frame carries nothing
        }
      }
      // Keep the unread tail at the front, then read more behind it; at most one frame and a
      // read's worth are ever buffered.
      if (raw_offset_ > 0) {
        // Compaction keeps raw_ bounded: the consumed frames are dropped before more is read.
        raw_.erase(raw_.begin(), raw_.begin() + raw_offset_);
        raw_offset_ = 0;
      }
      std::size_t old_size = raw_.size();
      // Grows the buffer by one read's room, reads into the new tail, then shrinks it to the bytes
      // actually received.
      raw_.resize(old_size + kReadSize);
      auto count = co_await inner_->read_some(std::span(raw_.data() + old_size, kReadSize));
      if (!count) co_return count.take_error();
      raw_.resize(old_size + *count);
      if (*count == 0) {
        // End of stream is clean only when no partial frame is buffered.
        if (old_size == 0) co_return false;
        co_return Error{"noise frame is truncated"};
      }
    }
  }

  // One length header plus the largest frame body.
  static constexpr std::size_t kReadSize = 2 + kNoiseMaxFrame;
  ByteStreamPtr inner_;
  NoiseCipher send_;
  NoiseCipher receive_;
  Bytes raw_;
  std::size_t raw_offset_ = 0;
  Bytes plain_;
  std::size_t plain_offset_ = 0;
};

// ---- handshake -----------------------------------------------------------------------------

Task<Status> write_handshake_message(ByteStream& stream, ByteView message) {
  // Handshake messages are built locally, so exceeding the limit is a local error and is fatal.
  if (message.size() > kNoiseMaxFrame) fatal("noise handshake message too long");
  co_return co_await stream.write(encode_noise_frame(message));
}

// Reads exactly one header and one body. No extra bytes are consumed, which is why both handshakes
// start NoiseStream with an empty pending buffer.
Task<Result<Bytes>> read_handshake_message(ByteStream& stream) {
  std::uint8_t header[2];
  QV_CO_TRY(co_await read_exact(stream, header));
  Bytes body(decode_noise_frame_length(header));
  QV_CO_TRY(co_await read_exact(stream, body));
  co_return body;
}

Bytes static_key_signature_message(const X25519Key& static_key) {
  Bytes message(kStaticKeyPrefix.begin(), kStaticKeyPrefix.end());
  message.insert(message.end(), static_key.begin(), static_key.end());
  return message;
}

// Checks the remote's payload against its static Noise key and gives its identity.
Result<std::pair<PeerId, PublicKey>> verify_payload(ByteView plaintext,
                                                    const X25519Key& remote_static) {
  // The payload must decode and name a usable key. Its signature must then cover the prefix plus
  // the remote static key, tying that key to the identity from which the peer id is derived.
  auto payload = decode_noise_payload(plaintext);
  if (!payload) return payload.take_error();
  auto key = PublicKey::decode(payload->identity_key);
  if (!key) return Error{"noise handshake carries an unusable identity key"};
  if (!key->verify(static_key_signature_message(remote_static), payload->identity_signature)) {
    return Error{"noise handshake signature is invalid"};
  }
  PeerId peer = PeerId::from_public_key(*key);
  return std::pair{std::move(peer), std::move(key).value()};
}

class NoiseSecurity final : public SecurityProtocol {
 public:
  explicit NoiseSecurity(Keypair identity) : identity_(std::move(identity)) {}

  std::string protocol_id() const override { return "/noise"; }

  // XX initiator. A fresh static keypair is made for each handshake; it is tied to the long-term
  // identity only by the signed payload.
  Task<Result<SecureChannel>> secure_outbound(ByteStreamPtr raw,
                                              std::optional<PeerId> expected_peer) override {
    SymmetricState state;
    X25519Keypair ephemeral = generate_x25519();
    X25519Keypair static_key = generate_x25519();

    // -> e
    state.mix_hash(ephemeral.public_key);
    // First message: the ephemeral public key followed by an empty payload. No key has been mixed
    // yet, so that payload is zero bytes, but it is still hashed.
    Bytes first(ephemeral.public_key.begin(), ephemeral.public_key.end());
    Bytes empty_payload = state.encrypt_and_hash({});
    first.insert(first.end(), empty_payload.begin(), empty_payload.end());
    QV_CO_TRY(co_await write_handshake_message(*raw, first));

    // <- e, ee, s, es
    auto second = co_await read_handshake_message(*raw);
    if (!second) co_return second.take_error();
    // The minimum is the 32-byte ephemeral key, a 48-byte encrypted static key (32 bytes plus tag)
    // and the tag of an empty encrypted payload.
    if (second->size() < 32 + 48 + kNoiseTagSize) co_return Error{"noise handshake is malformed"};
    X25519Key remote_ephemeral;
    std::memcpy(remote_ephemeral.data(), second->data(), 32);
    state.mix_hash(remote_ephemeral);
    auto ee = x25519(ephemeral.secret, remote_ephemeral);
    if (!ee) co_return ee.take_error();
    state.mix_key(*ee);
    // The remote static key is decrypted under the key derived from ee.
    auto remote_static_bytes = state.decrypt_and_hash(ByteView(*second).subspan(32, 48));
    if (!remote_static_bytes) co_return Error{"noise handshake failed authentication"};
    X25519Key remote_static;
    std::memcpy(remote_static.data(), remote_static_bytes->data(), 32);
    // es combines our ephemeral secret with the remote static key, authenticating the responder
    // before its payload is read.
    auto es = x25519(ephemeral.secret, remote_static);
    if (!es) co_return es.take_error();
    state.mix_key(*es);
    auto remote_payload = state.decrypt_and_hash(ByteView(*second).subspan(80));
    if (!remote_payload) co_return Error{"noise handshake failed authentication"};
    auto remote = verify_payload(*remote_payload, remote_static);
    if (!remote) co_return remote.take_error();
    // The peer id is checked before anything identifying this node is sent.
    if (expected_peer && remote->first != *expected_peer) {
      co_return Error{"remote peer id does not match: expected " + expected_peer->to_text() +
                      ", got " + remote->first.to_text()};
    }

    // -> s, se
    Bytes third = state.encrypt_and_hash(static_key.public_key);
    auto se = x25519(static_key.secret, remote_ephemeral);
    if (!se) co_return se.take_error();
    // se mixes our static secret with the remote ephemeral key; the payload after it is encrypted
    // under that key.
    state.mix_key(*se);
    Bytes payload = state.encrypt_and_hash(encode_noise_payload(own_payload(static_key)));
    third.insert(third.end(), payload.begin(), payload.end());
    QV_CO_TRY(co_await write_handshake_message(*raw, third));

    // The initiator sends with the first split output and receives with the second.
    auto [send, receive] = state.split();
    // The secrets are wiped once the transport ciphers exist; they are never needed again.
    OPENSSL_cleanse(ephemeral.secret.data(), 32);
    OPENSSL_cleanse(static_key.secret.data(), 32);
    SecureChannel channel;
    channel.stream =
        std::make_unique<NoiseStream>(std::move(raw), std::move(send), std::move(receive), Bytes());
    channel.remote_peer = std::move(remote->first);
    channel.remote_key = std::move(remote->second);
    co_return channel;
  }

  // XX responder, mirroring secure_outbound. Its static key and payload are sent in the second
  // message, and the initiator's in the third.
  Task<Result<SecureChannel>> secure_inbound(ByteStreamPtr raw) override {
    SymmetricState state;
    X25519Keypair ephemeral = generate_x25519();
    X25519Keypair static_key = generate_x25519();

    // -> e
    auto first = co_await read_handshake_message(*raw);
    if (!first) co_return first.take_error();
    if (first->size() < 32) co_return Error{"noise handshake is malformed"};
    X25519Key remote_ephemeral;
    std::memcpy(remote_ephemeral.data(), first->data(), 32);
    state.mix_hash(remote_ephemeral);
    // The first payload is not yet encrypted; it is decrypted as a plain copy and hashed so the
    // transcripts match, and its content is not used.
    auto first_payload = state.decrypt_and_hash(ByteView(*first).subspan(32));
    if (!first_payload) co_return first_payload.take_error();

    // <- e, ee, s, es
    state.mix_hash(ephemeral.public_key);
    Bytes second(ephemeral.public_key.begin(), ephemeral.public_key.end());
    auto ee = x25519(ephemeral.secret, remote_ephemeral);
    if (!ee) co_return ee.take_error();
    state.mix_key(*ee);
    Bytes encrypted_static = state.encrypt_and_hash(static_key.public_key);
    second.insert(second.end(), encrypted_static.begin(), encrypted_static.end());
    // es here is our static secret with the remote ephemeral key. It yields the same shared value
    // the initiator gets from its ephemeral secret and our static key.
    auto es = x25519(static_key.secret, remote_ephemeral);
    if (!es) co_return es.take_error();
    state.mix_key(*es);
    Bytes payload = state.encrypt_and_hash(encode_noise_payload(own_payload(static_key)));
    second.insert(second.end(), payload.begin(), payload.end());
    QV_CO_TRY(co_await write_handshake_message(*raw, second));

    // -> s, se
    auto third = co_await read_handshake_message(*raw);
    if (!third) co_return third.take_error();
    // The minimum is a 48-byte encrypted static key plus the tag of an empty encrypted payload.
    if (third->size() < 48 + kNoiseTagSize) co_return Error{"noise handshake is malformed"};
    auto remote_static_bytes = state.decrypt_and_hash(ByteView(*third).first(48));
    if (!remote_static_bytes) co_return Error{"noise handshake failed authentication"};
    X25519Key remote_static;
    std::memcpy(remote_static.data(), remote_static_bytes->data(), 32);
    // se mirrors the initiator: our ephemeral secret with the remote static key.
    auto se = x25519(ephemeral.secret, remote_static);
    if (!se) co_return se.take_error();
    state.mix_key(*se);
    auto remote_payload = state.decrypt_and_hash(ByteView(*third).subspan(48));
    if (!remote_payload) co_return Error{"noise handshake failed authentication"};
    auto remote = verify_payload(*remote_payload, remote_static);
    if (!remote) co_return remote.take_error();

    // The responder sends with the second output and receives with the first, the reverse of the
    // initiator.
    auto [initiator_to_responder, responder_to_initiator] = state.split();
    OPENSSL_cleanse(ephemeral.secret.data(), 32);
    OPENSSL_cleanse(static_key.secret.data(), 32);
    SecureChannel channel;
    channel.stream =
        std::make_unique<NoiseStream>(std::move(raw), std::move(responder_to_initiator),
                                      std::move(initiator_to_responder), Bytes());
    channel.remote_peer = std::move(remote->first);
    channel.remote_key = std::move(remote->second);
    co_return channel;
  }

 private:
  NoiseHandshakePayload own_payload(const X25519Keypair& static_key) const {
    NoiseHandshakePayload payload;
    // The payload carries our encoded identity key and its signature over the prefix plus this
    // handshake's static public key.
    payload.identity_key = identity_.public_key().encode();
    payload.identity_signature =
        identity_.sign(static_key_signature_message(static_key.public_key));
    return payload;
  }

  Keypair identity_;
};

}  // namespace

std::unique_ptr<SecurityProtocol> make_noise_security(Keypair identity) {
  return std::make_unique<NoiseSecurity>(std::move(identity));
}

}  // namespace qv::p2p
