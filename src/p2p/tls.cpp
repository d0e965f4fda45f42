// libp2p TLS over OpenSSL 3 with memory buffers; see tls.h.
#include "p2p/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "common/fatal.h"
#include "p2p/async.h"
#include "p2p/crypto.h"

namespace qv::p2p {
namespace {

// Dotted form of the libp2p key extension's OID; OBJ_txt2obj is called with no_name set to 1, so
// the text is taken only as a numeric OID, both when building the extension and when looking for
// it.
constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
// Prefix of the message the identity key signs; signed_message puts the certificate key's DER
// SubjectPublicKeyInfo right after it.
constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
// ALPN wire form: a length byte (6) followed by the protocol name, the form that
// SSL_set_alpn_protos and SSL_select_next_proto take.
constexpr unsigned char kAlpn[] = {6, 'l', 'i', 'b', 'p', '2', 'p'};
// Raw bytes asked for per fill() call; the buffer lives in the coroutine frame, not on the
// thread's stack.
constexpr std::size_t kReadChunk = 32 * 1024;

// Deleter that calls the OpenSSL free function given as a template argument, so each unique_ptr
// alias below releases its object with the matching function.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* pointer) const { Free(pointer); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Gives the earliest queued OpenSSL error as text and clears the rest of the queue, so a later
// failure does not report a leftover error; with nothing queued it returns "unknown reason".
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// First call with a null cursor measures the encoding, the second writes it into `out`; a key that
// cannot be encoded is fatal rather than an Error.
Bytes spki_der(EVP_PKEY* key) {
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) fatal("encoding a certificate key failed");
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  i2d_PUBKEY(key, &cursor);
  return out;
}

// Short form below 128, else 0x81 plus one byte, else 0x82 plus two big-endian bytes: 100 gives
// 64, 200 gives 81 C8, 300 gives 82 01 2C.
void der_length(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  }
}

// Appends one tag-length-value element; tag 0x04 with a 3-byte body gives 04 03 followed by the
// three bytes.
void der_element(Bytes& out, std::uint8_t tag, ByteView body) {
  out.push_back(tag);
  der_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// Takes one element with `tag` from the front of `input`; definite lengths only, as DER has.
Result<ByteView> der_take(ByteView& input, std::uint8_t tag) {
  // Needs at least the tag and the first length byte before looking further.
  if (input.size() < 2 || input[0] != tag) return Error{"malformed libp2p key extension"};
  std::size_t length = input[1];
  std::size_t header = 2;
  // Long form: the low seven bits count the length bytes that follow, and 1 to 3 are accepted; 82
  // 01 2C gives count 2, length 300 and a header of 4 bytes.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 3 || input.size() < 2 + count) {
      return Error{"malformed libp2p key extension"};
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
    header += count;
  }
  // The checks above ensure input holds at least `header` bytes, so the subtraction cannot wrap.
  if (input.size() - header < length) return Error{"malformed libp2p key extension"};
  ByteView body = input.subspan(header, length);
  // Moves `input` past the whole element, so the next call reads the element after it.
  input = input.subspan(header + length);
  return body;
}

Bytes signed_message(ByteView spki) {
  Bytes message(kSignaturePrefix.begin(), kSignaturePrefix.end());
  message.insert(message.end(), spki.begin(), spki.end());
  return message;
}

// What a passed certificate check yields: the identity key from the extension and the peer id
// derived from it.
struct VerifiedCertificate {
  PeerId peer;
  PublicKey key;
};

// Checks run in order: validity window, self-signature with the certificate's own key, presence of
// the libp2p extension, no other critical extension, then the extension parsed as a SEQUENCE of
// two OCTET STRINGs (identity key, signature), and finally the signature over the prefix and the
// certificate key.
Result<VerifiedCertificate> verify_certificate(X509* certificate) {
  // X509_cmp_current_time returns 0 when a time cannot be read, so an unreadable notBefore or
  // notAfter also fails here.
  if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
    return Error{"certificate is not valid now"};
  }
  EVP_PKEY* certificate_key = X509_get0_pubkey(certificate);
  // The certificate is self-issued, so its own key must verify its signature; the error queue is
  // cleared so the failure leaves nothing behind for later OpenSSL calls.
  if (certificate_key == nullptr || X509_verify(certificate, certificate_key) != 1) {
    ERR_clear_error();
    return Error{"certificate self-signature is invalid"};
  }
  ObjectPtr oid(OBJ_txt2obj(kExtensionOid, 1));
  // Position of the first extension with the libp2p OID; -1 starts the search at the beginning.
  const int location = X509_get_ext_by_OBJ(certificate, oid.get(), -1);
  if (location < 0) return Error{"certificate has no libp2p key extension"};
  // Every extension is scanned: a critical one with any other OID refuses the certificate, while
  // the libp2p extension itself may be critical, as make_credentials marks it.
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (X509_EXTENSION_get_critical(extension) &&
        OBJ_cmp(X509_EXTENSION_get_object(extension), oid.get()) != 0) {
      return Error{"certificate has an unknown critical extension"};
    }
  }
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, location));
  ByteView value(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
  auto sequence = der_take(value, 0x30);
  if (!sequence) return sequence.take_error();
  ByteView fields = *sequence;
  // The first OCTET STRING is the encoded identity key, the second its signature.
  auto key_bytes = der_take(fields, 0x04);
  if (!key_bytes) return key_bytes.take_error();
  auto signature = der_take(fields, 0x04);
  if (!signature) return signature.take_error();
  auto key = PublicKey::decode(*key_bytes);
  if (!key) return Error{"certificate carries an unusable identity key"};
  // The signature must cover this certificate's own key, which ties the per-connection certificate
  // key to the long-term identity.
  if (!key->verify(signed_message(spki_der(certificate_key)), *signature)) {
    return Error{"certificate identity signature is invalid"};
  }
  return VerifiedCertificate{PeerId::from_public_key(*key), std::move(*key)};
}

// A certificate and the private key of the key it carries, both owned.
struct Credentials {
  X509Ptr certificate;
  PkeyPtr key;
};

// Builds a self-signed certificate on a fresh P-256 key whose only extension is the critical
// libp2p one; serial, validity, subject and key are set before X509_sign, since the signature
// covers them.
Credentials make_credentials(const Keypair& identity) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fatal("making a certificate key failed");
  X509Ptr certificate(X509_new());
  // Version numbers are zero-based, so 2 makes an X.509 v3 certificate, which extensions need.
  X509_set_version(certificate.get(), 2);
  std::uint8_t serial[8];
  random_bytes(serial);
  serial[0] &= 0x7f;  // a positive serial number
  // The eight random bytes are read as a big-endian number and stored as the certificate's serial.
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Valid from an hour ago (clocks differ) for a hundred years, as other implementations do.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 100L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // A length of -1 takes the string up to its terminator; location -1 appends the entry.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("libp2p"), -1, -1, 0);
  // Issuer equals subject because the certificate signs itself.
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());

  Bytes fields;
  // The identity public key's encoding goes first, as verify_certificate reads it.
  der_element(fields, 0x04, identity.public_key().encode());
  // Second element: the identity's signature over the prefix and this certificate key's
  // SubjectPublicKeyInfo.
  der_element(fields, 0x04, identity.sign(signed_message(spki_der(key.get()))));
  Bytes value;
  der_element(value, 0x30, fields);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
  ObjectPtr oid(OBJ_txt2obj(kExtensionOid, 1));
  // The 1 marks the extension critical.
  X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets);
  // Peers look for the key extension first in the list, so it is the only one.
  X509_add_ext(certificate.get(), extension, -1);
  X509_EXTENSION_free(extension);
  ASN1_OCTET_STRING_free(octets);
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    fatal("signing a certificate failed");
  }
  return {std::move(certificate), std::move(key)};
}

// With SSL_VERIFY_PEER this callback decides each chain check, and returning 1 lets the handshake
// go on whatever OpenSSL found; SSL_VERIFY_FAIL_IF_NO_PEER_CERT still requires a certificate.
int accept_any_certificate(int, X509_STORE_CTX*) {
  // The libp2p checks replace the usual chain checks; they run once the handshake is done.
  return 1;
}

// Server-side ALPN choice: SSL_select_next_proto matches our single name against the client's
// list; without a match NOACK lets the handshake continue with no protocol selected.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kAlpn, sizeof kAlpn, offered, offered_length) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// One TLS connection: the OpenSSL state, the raw stream under it, and the rule that only one
// coroutine writes to the raw stream at a time (reads may need to send too).
class TlsSession {
 public:
  // The session owns the context next to the connection made from it; write_done_ runs on the raw
  // stream's executor.
  TlsSession(ByteStreamPtr raw, SslCtxPtr context, SslPtr ssl)
      : raw_(std::move(raw)),
        context_(std::move(context)),
        ssl_(std::move(ssl)),
        write_done_(raw_->executor()) {}

  SSL* ssl() { return ssl_.get(); }
  ByteStream& raw() { return *raw_; }

  // Sends what OpenSSL has put in its output buffer.
  Task<Status> flush() {
    // Nothing pending means done; if another coroutine is writing, wait for it and look again,
    // since that writer may already have taken these bytes from the buffer.
    BIO* output = SSL_get_wbio(ssl_.get());
    for (;;) {
      if (BIO_ctrl_pending(output) == 0) co_return ok_status();
      if (!writing_) break;
      co_await write_done_.wait();
    }
    // The flag is set before the write awaits, so a flush started meanwhile waits rather than
    // interleaving its bytes with these.
    writing_ = true;
    Bytes pending(BIO_ctrl_pending(output));
    const int taken = BIO_read(output, pending.data(), static_cast<int>(pending.size()));
    // A failed or empty BIO_read leaves an empty write.
    pending.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
    Status written = co_await raw_->write(pending);
    // Cleared and signalled even when the write failed, so waiting flushes wake and check the
    // buffer again.
    writing_ = false;
    write_done_.notify();
    co_return written;
  }

  // Reads more raw bytes into OpenSSL's input buffer; false at the end of the raw stream.
  Task<Result<bool>> fill() {
    // On end of stream or error nothing reaches OpenSSL's input buffer.
    std::uint8_t chunk[kReadChunk];
    auto count = co_await raw_->read_some(chunk);
    if (!count) co_return count.take_error();
    if (*count == 0) co_return false;
    BIO_write(SSL_get_rbio(ssl_.get()), chunk, static_cast<int>(*count));
    co_return true;
  }

 private:
  ByteStreamPtr raw_;
  SslCtxPtr context_;
  SslPtr ssl_;
  // True while one flush holds the raw stream's write side.
  bool writing_ = false;
  // Woken when that flush ends.
  Signal write_done_;
};

// The application-data ByteStream handed out after a handshake; it shares the session, so OpenSSL
// state and the raw stream stay alive as long as it does.
class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(std::shared_ptr<TlsSession> session) : session_(std::move(session)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // The local copy keeps the session alive across the awaits even if the stream object goes away
    // mid-call.
    auto session = session_;
    for (;;) {
      ERR_clear_error();
      const int count = SSL_read(session->ssl(), buffer.data(),
                                 static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
      if (count > 0) co_return static_cast<std::size_t>(count);
      const int error = SSL_get_error(session->ssl(), count);
      // The peer's close_notify is reported as end of stream.
      if (error == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
      if (error != SSL_ERROR_WANT_READ) co_return Error{"tls read failed: " + openssl_reason()};
      // Before waiting for input, send anything OpenSSL queued, then feed more raw bytes and try
      // again.
      QV_CO_TRY(co_await session->flush());
      auto more = co_await session->fill();
      if (!more) co_return more.take_error();
      // A raw stream that ends without close_notify is also reported as end of stream.
      if (!*more) co_return std::size_t{0};
    }
  }

  Task<Status> write(ByteView data) override {
    auto session = session_;
    std::size_t done = 0;
    while (done < data.size()) {
      // 16 KiB is the largest plaintext a TLS record holds, so each SSL_write makes about one
      // record.
      const int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, 16 * 1024));
      ERR_clear_error();
      const int count = SSL_write(session->ssl(), data.data() + done, piece);
      if (count <= 0) co_return Error{"tls write failed: " + openssl_reason()};
      done += static_cast<std::size_t>(count);
      // Keep what waits in memory small: send every few records.
      if (BIO_ctrl_pending(SSL_get_wbio(session->ssl())) >= 64 * 1024) {
        QV_CO_TRY(co_await session->flush());
      }
    }
    // The final flush hands everything written to the raw stream before write returns.
    co_return co_await session->flush();
  }

  Task<Status> close_write() override {
    auto session = session_;
    // Queues close_notify in the output buffer; it is flushed before the raw write side closes, so
    // it reaches the peer ahead of the end of stream.
    SSL_shutdown(session->ssl());
    QV_CO_TRY(co_await session->flush());
    co_return co_await session->raw().close_write();
  }

  // Skips any TLS close and resets the raw stream directly.
  void reset() override { session_->raw().reset(); }

  boost::asio::any_io_executor executor() const override { return session_->raw().executor(); }

 private:
  std::shared_ptr<TlsSession> session_;
};

class TlsSecurity final : public SecurityProtocol {
 public:
  explicit TlsSecurity(Keypair identity) : identity_(std::move(identity)) {}

  std::string protocol_id() const override { return kTlsProtocol; }

  // The dialing side is the TLS client and may require a specific peer id.
  Task<Result<SecureChannel>> secure_outbound(ByteStreamPtr raw,
                                              std::optional<PeerId> expected_peer) override {
    return handshake(std::move(raw), true, std::move(expected_peer));
  }

  // The accepting side is the TLS server and takes whichever peer id the certificate proves.
  Task<Result<SecureChannel>> secure_inbound(ByteStreamPtr raw) override {
    return handshake(std::move(raw), false, std::nullopt);
  }

 private:
  Task<Result<SecureChannel>> handshake(ByteStreamPtr raw, bool client,
                                        std::optional<PeerId> expected_peer) {
    // A fresh certificate key for every connection: nothing links two connections but the
    // identity they prove.
    Credentials credentials = make_credentials(identity_);
    SslCtxPtr context(SSL_CTX_new(TLS_method()));
    if (!context) fatal("making a TLS context failed");
    // Minimum and maximum both TLS 1.3, so no other version can be negotiated.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_use_certificate(context.get(), credentials.certificate.get());
    SSL_CTX_use_PrivateKey(context.get(), credentials.key.get());
    // Both sides demand a certificate and the handshake fails without one; the libp2p checks
    // replace chain validation.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       accept_any_certificate);
    // No session tickets are issued, so no resumption happens and each connection presents a new
    // certificate.
    SSL_CTX_set_num_tickets(context.get(), 0);
    if (!client) SSL_CTX_set_alpn_select_cb(context.get(), select_alpn, nullptr);
    SslPtr ssl(SSL_new(context.get()));
    if (!ssl) fatal("making a TLS connection failed");
    // Input and output both go through memory buffers: fill() writes raw bytes into the read BIO
    // and flush() drains the write BIO; the SSL object takes both.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    if (client) {
      SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn);
      SSL_set_connect_state(ssl.get());
    } else {
      SSL_set_accept_state(ssl.get());
    }
    auto session = std::make_shared<TlsSession>(std::move(raw), std::move(context), std::move(ssl));

    for (;;) {
      ERR_clear_error();
      const int done = SSL_do_handshake(session->ssl());
      // The error text is read before the flush awaits, while the queue still holds this call's
      // error.
      const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(session->ssl(), done);
      const std::string reason = error == SSL_ERROR_NONE ? "" : openssl_reason();
      // Whatever the outcome, send what the handshake produced (an alert included).
      QV_CO_TRY(co_await session->flush());
      if (done == 1) break;
      // Only WANT_READ means the handshake waits for more peer bytes; anything else ends it.
      if (error != SSL_ERROR_WANT_READ) co_return Error{"tls handshake failed: " + reason};
      auto more = co_await session->fill();
      if (!more) co_return more.take_error();
      if (!*more) co_return Error{"connection closed during the tls handshake"};
    }

    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(session->ssl());
    const int chain_size = chain == nullptr ? 0 : sk_X509_num(chain);
    // The client's view of the chain holds the leaf; the server's does not.
    if (chain_size > (client ? 1 : 0)) co_return Error{"tls peer sent more than one certificate"};
    X509* certificate = SSL_get0_peer_certificate(session->ssl());
    if (certificate == nullptr) co_return Error{"tls peer sent no certificate"};
    auto verified = verify_certificate(certificate);
    if (!verified) co_return verified.take_error();
    // Only a dial with an expected peer can fail this way.
    if (expected_peer && *expected_peer != verified->peer) {
      co_return Error{"tls peer proved another peer id"};
    }
    SecureChannel channel;
    channel.stream = std::make_unique<TlsStream>(session);
    channel.remote_peer = std::move(verified->peer);
    channel.remote_key = std::move(verified->key);
    co_return channel;
  }

  // Signs the certificate key of every connection.
  Keypair identity_;
};

}  // namespace

std::unique_ptr<SecurityProtocol> make_tls_security(Keypair identity) {
  return std::make_unique<TlsSecurity>(std::move(identity));
}

Result<PeerId> verify_libp2p_certificate(ByteView certificate_der) {
  const unsigned char* cursor = certificate_der.data();
  // d2i_X509 parses from a moving cursor; a parse failure clears OpenSSL's queue and becomes an
  // Error.
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
  if (!certificate) {
    ERR_clear_error();
    return Error{"certificate is malformed"};
  }
  // Same checks as in a handshake, with no expected peer.
  auto verified = verify_certificate(certificate.get());
  if (!verified) return verified.take_error();
  return std::move(verified->peer);
}

TlsCertificate make_libp2p_certificate(const Keypair& identity) {
  Credentials credentials = make_credentials(identity);
  TlsCertificate out;
  // Each object is serialised with a measuring call and then a writing call into a buffer of that
  // size.
  const int certificate_size = i2d_X509(credentials.certificate.get(), nullptr);
  out.certificate_der.resize(static_cast<std::size_t>(certificate_size));
  unsigned char* cursor = out.certificate_der.data();
  i2d_X509(credentials.certificate.get(), &cursor);
  const int key_size = i2d_PrivateKey(credentials.key.get(), nullptr);
  out.private_key_der.resize(static_cast<std::size_t>(key_size));
  cursor = out.private_key_der.data();
  i2d_PrivateKey(credentials.key.get(), &cursor);
  return out;
}

}  // namespace qv::p2p
