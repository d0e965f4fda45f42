// libp2p TLS: the certificate with the libp2p key extension, our hosts over TLS, and js-libp2p
// peers: ours dials js over TLS, over Noise when js refuses TLS, and js dials ours over TLS.
#include "p2p/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "host_fixture.h"
#include "js_process.h"
#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/yamux.h"

namespace qv::p2p {
namespace {

using testing::address_of;
using testing::JsProcess;
using testing::NetworkThread;
using testing::wait_for;

TEST(TlsCertificate, CarriesTheIdentityAndVerifies) {
  const Keypair identity = Keypair::generate();
  const TlsCertificate made = make_libp2p_certificate(identity);
  // The certificate is checked from its DER bytes alone. The peer id it yields must equal the one
  // derived from the identity key.
  auto peer = verify_libp2p_certificate(made.certificate_der);
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(*peer, PeerId::from_public_key(identity.public_key()));
}

TEST(TlsCertificate, DamagedCertificatesAreRefused) {
  const TlsCertificate made = make_libp2p_certificate(Keypair::generate());
  // Flip one byte at several places: the signature, the key extension, the validity.
  for (std::size_t offset :
       {made.certificate_der.size() - 5, made.certificate_der.size() / 2, std::size_t{40}}) {
    Bytes damaged = made.certificate_der;
    damaged[offset] ^= 0x01;
    EXPECT_FALSE(verify_libp2p_certificate(damaged).ok()) << offset;
  }
  // Input far too short to be a certificate, and empty input, must also be refused.
  EXPECT_FALSE(verify_libp2p_certificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}).ok());
  EXPECT_FALSE(verify_libp2p_certificate(Bytes{}).ok());
}

// A host whose swarm offers TLS first and Noise second, as the node's does.
std::unique_ptr<Host> tls_host(NetworkThread& network, bool with_noise = true, bool listen = true) {
  HostConfig config;
  // Default upgrades and listen addresses are switched off, so the host has only the transport,
  // security and muxer added below.
  config.add_default_upgrades = false;
  config.listen_addresses.clear();
  Keypair identity = Keypair::generate();
  auto host = Host::create(network.executor(), identity, config).value();
  auto swarm = host->swarm();
  swarm->add_transport(make_tcp_transport(swarm->executor()));
  swarm->add_security(make_tls_security(identity));
  if (with_noise) swarm->add_security(make_noise_security(identity));
  swarm->set_muxer(make_yamux_muxer());
  // With listen false the host can only dial, which is what the tests that dial a js peer ask for.
  if (listen) {
    EXPECT_TRUE(host->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).ok());
  }
  return host;
}

// Appends the host's /p2p id to its first listen address, so the dialer checks who answers.
Multiaddr bound_address(Host& host) {
  return host.listen_addresses().front().with(MultiaddrProtocol::p2p,
                                              host.local_peer_id().to_text());
}

TEST(TlsHosts, TwoOfOurHostsConnectAndExchangeARequest) {
  NetworkThread network;
  // Both hosts are built without Noise, so TLS is the only security they share.
  auto a = tls_host(network, false), b = tls_host(network, false);
  a->dial(bound_address(*b));
  auto established = wait_for<ConnectionEstablished>(*a);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, b->local_peer_id());
  // 300,000 bytes is far above one TLS record's 16 KiB. The request crosses many records and muxer
  // frames before b sees it whole.
  a->send_request(b->local_peer_id(), Bytes(300'000, 0x42));
  auto request = wait_for<InboundRequest>(*b);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->data.size(), 300'000u);
  b->send_response(request->request, Bytes{'o', 'k'});
  auto answer = wait_for<ResponseReceived>(*a);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->data, (Bytes{'o', 'k'}));
}

TEST(TlsHosts, TheWrongPeerIdFailsTheDial) {
  NetworkThread network;
  auto a = tls_host(network, false), b = tls_host(network, false);
  const Multiaddr wrong = b->listen_addresses().front().with(
      MultiaddrProtocol::p2p, PeerId::from_public_key(Keypair::generate().public_key()).to_text());
  a->dial(wrong);
  auto failure = wait_for<DialFailure>(*a);
  ASSERT_TRUE(failure.has_value());
  EXPECT_FALSE(failure->error.empty());
}

class TlsInterop : public ::testing::Test {
 protected:
  // network is a member, so each test gets its own network thread, and tests skip when the js
  // peers are absent.
  void SetUp() override {
    if (!testing::js_peers_available()) GTEST_SKIP() << "js-libp2p peers are not installed";
  }
  NetworkThread network;
};

// Asks the js process for its connections and returns the encryption of the first one with that
// peer. It returns "" when none matches, which then fails the caller's comparison.
std::string js_encryption_towards(JsProcess& js, const std::string& peer) {
  auto connections = js.call({{"op", "connections"}});
  for (const auto& connection : connections["connections"]) {
    if (connection["peer"] == peer) return connection["encryption"].get<std::string>();
  }
  return "";
}

TEST_F(TlsInterop, OursDialsJsOverTls) {
  // Ours only dials. js accepts both, and ours proposing TLS first makes TLS the agreed protocol.
  auto ours = tls_host(network, true, false);
  JsProcess js;
  ASSERT_TRUE(js.start("gossip_peer.mjs", {"--security=both"}));
  ours->dial(Multiaddr::parse(js.address()).value());
  auto established = wait_for<ConnectionEstablished>(*ours);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer.to_text(), js.peer_id());
  EXPECT_EQ(js_encryption_towards(js, ours->local_peer_id().to_text()), "/tls/1.0.0");
  // The test sends no ping itself. A PingResult with a round trip shows the upgraded connection
  // carries traffic.
  auto ping = wait_for<PingResult>(*ours);
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->round_trip.has_value()) << ping->error;
}

TEST_F(TlsInterop, OursFallsBackToNoiseWhenJsRefusesTls) {
  auto ours = tls_host(network, true, false);
  JsProcess js;
  // js supports only Noise, so ours' TLS proposal is refused and its next one, Noise, is agreed.
  ASSERT_TRUE(js.start("gossip_peer.mjs", {"--security=noise"}));
  ours->dial(Multiaddr::parse(js.address()).value());
  auto established = wait_for<ConnectionEstablished>(*ours);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(js_encryption_towards(js, ours->local_peer_id().to_text()), "/noise");
}

TEST_F(TlsInterop, JsDialsOursOverTls) {
  auto ours = tls_host(network);
  JsProcess js;
  // js offers TLS alone. This shows that ours, as listener, accepts TLS even though it also has
  // Noise.
  ASSERT_TRUE(js.start("gossip_peer.mjs", {"--security=tls"}));
  auto dialled = js.call({{"op", "dial"}, {"addr", bound_address(*ours).to_string()}});
  ASSERT_TRUE(dialled["ok"].get<bool>()) << dialled.dump();
  EXPECT_EQ(dialled["encryption"], "/tls/1.0.0");
  auto established = wait_for<ConnectionEstablished>(*ours);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer.to_text(), js.peer_id());
}

}  // namespace
}  // namespace qv::p2p
