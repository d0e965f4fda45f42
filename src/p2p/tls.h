// libp2p TLS security ("/tls/1.0.0"): TLS 1.3 only, ALPN "libp2p", both sides present one
// self-signed certificate made with a fresh ECDSA P-256 key, carrying the libp2p public key
// extension (OID 1.3.6.1.4.1.53594.1.1: the identity key's PublicKey protobuf and its signature
// over "libp2p-tls-handshake:" followed by the certificate key's SubjectPublicKeyInfo). The
// remote's peer id comes from that extension; when a peer id is expected, another one fails.
//
// OpenSSL 3 runs over memory buffers so that the record layer rides on any ByteStream. Runs on
// the stream's executor; a bad certificate or handshake fails with an Error and the caller drops
// the connection.
#pragma once

#include <memory>
#include <optional>

#include "p2p/security.h"

namespace qv::p2p {

inline constexpr const char* kTlsProtocol = "/tls/1.0.0";

std::unique_ptr<SecurityProtocol> make_tls_security(Keypair identity);

// The certificate checks on their own, for tests: the DER certificate's peer id, or why it is
// refused ("certificate is not valid now", "certificate has no libp2p key extension", ...).
Result<PeerId> verify_libp2p_certificate(ByteView certificate_der);
// A fresh certificate and its private key (PKCS#8 DER) for `identity`.
struct TlsCertificate {
  Bytes certificate_der;
  Bytes private_key_der;
};
TlsCertificate make_libp2p_certificate(const Keypair& identity);

}  // namespace qv::p2p
