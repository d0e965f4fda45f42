// Our libp2p stack against js-libp2p on loopback: each side dials the other, Noise and yamux
// are agreed, pings go both ways, requests are answered and read to the end both ways, the
// answer size limit holds, and failed dials name the peer.
#include <gtest/gtest.h>

#include "../p2p/host_fixture.h"
#include "common/hex.h"
#include "js_peer.h"
#include "p2p/crypto.h"

namespace qv::p2p {
namespace {

using testing::address_of;
using testing::JsPeer;
using testing::loopback_config;
using testing::NetworkThread;
using testing::wait_for;

// Copies the characters byte for byte with no terminator, so "hello" becomes five bytes; requests
// and expected answers are built and compared in this form.
Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// Each test gets its own host and its own js peer process. When the js peer can't start, the test
// is skipped rather than failed, so a machine without node still passes.
struct AgainstJs : ::testing::Test {
  void SetUp() override {
    if (!js.start()) GTEST_SKIP() << "node or the interop packages are not installed";
    // The id and address the js peer reports about itself; the dial tests aim at them and check
    // events against them.
    js_peer = PeerId::from_text(js.peer_id()).value();
    js_address = Multiaddr::parse(js.address()).value();
  }

  // Dials the js peer and waits for the connection and our ping of it.
  void connect_to_js() {
    // The dial only starts here; whether it worked arrives later as an event on our host.
    ours->dial(js_address);
    auto established = wait_for<ConnectionEstablished>(*ours);
    ASSERT_TRUE(established.has_value());
    ASSERT_EQ(established->peer, js_peer);
  }

  // Declared before `ours`, so it is constructed first and destroyed last, and the executor handed
  // to the host outlives the host.
  NetworkThread network;
  std::unique_ptr<Host> ours =
      Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
  JsPeer js;
  PeerId js_peer;
  Multiaddr js_address;
};

TEST_F(AgainstJs, OurDialAgreesNoiseAndYamuxAndPingsTheJsPeer) {
  connect_to_js();
  // An empty round trip comes with an error text, which is printed if the check fails.
  auto ping = wait_for<PingResult>(*ours);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->peer, js_peer);
  EXPECT_TRUE(ping->round_trip.has_value()) << ping->error;
  // The js side's own view of the link: exactly one connection, inbound because we dialled it,
  // with the protocol ids it agreed to.
  auto connections = js.call({{"op", "connections"}});
  ASSERT_TRUE(connections["ok"].get<bool>());
  ASSERT_EQ(connections["connections"].size(), 1u);
  auto connection = connections["connections"][0];
  EXPECT_EQ(connection["peer"], ours->local_peer_id().to_text());
  EXPECT_EQ(connection["direction"], "inbound");
  EXPECT_EQ(connection["encryption"], "/noise");
  EXPECT_EQ(connection["multiplexer"], "/yamux/1.0.0");
}

TEST_F(AgainstJs, JsDialsUsAndPingsUs) {
  // The other direction: js dials our first listen address and reports what it negotiated.
  auto dialled = js.call({{"op", "dial"}, {"addr", address_of(*ours).to_string()}});
  ASSERT_TRUE(dialled["ok"].get<bool>()) << dialled.dump();
  EXPECT_EQ(dialled["encryption"], "/noise");
  EXPECT_EQ(dialled["multiplexer"], "/yamux/1.0.0");
  auto established = wait_for<ConnectionEstablished>(*ours);
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, js_peer);
  // Inbound for us, because js opened it.
  EXPECT_FALSE(established->outbound);
  auto pinged = js.call({{"op", "ping"}, {"addr", address_of(*ours).to_string()}});
  ASSERT_TRUE(pinged["ok"].get<bool>()) << pinged.dump();
  EXPECT_GE(pinged["rtt"].get<double>(), 0);
}

// The js peer answers "echo:" followed by the request, so the whole answer shows it was read to
// its end.
TEST_F(AgainstJs, OurRequestIsAnsweredAndReadToTheEnd) {
  connect_to_js();
  RequestId id = ours->send_request(js_peer, text("hello"));
  auto response = wait_for<ResponseReceived>(*ours);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request, id);
  EXPECT_EQ(response->data, text("echo:hello"));
}

TEST_F(AgainstJs, AnswersUpToTenMebibytesArriveWholeAndLargerOnesFail) {
  connect_to_js();
  // 10'485'760 is 10 × 1024 × 1024. Sizes one byte under the limit and exactly at it must arrive
  // whole. "size:N" asks the js peer for N bytes of 'a'. The longer 20 s wait covers the transfer.
  for (std::size_t size : {std::size_t{10'485'760 - 1}, std::size_t{10'485'760}}) {
    ours->send_request(js_peer, text("size:" + std::to_string(size)));
    auto response = wait_for<ResponseReceived>(*ours, std::chrono::seconds(20));
    ASSERT_TRUE(response.has_value()) << size;
    EXPECT_EQ(response->data.size(), size);
    EXPECT_EQ(response->data, Bytes(size, 'a'));
  }
  // One byte over the limit must end as an outbound failure with the size error, not as a timeout.
  ours->send_request(js_peer, text("size:" + std::to_string(10'485'760 + 1)));
  auto failure = wait_for<OutboundFailure>(*ours, std::chrono::seconds(20));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->peer, js_peer);
  EXPECT_EQ(failure->error, "stream exceeds the size limit");
  EXPECT_FALSE(failure->timed_out);
}

TEST_F(AgainstJs, JsRequestIsAnsweredByUsAndReadToTheEnd) {
  auto dialled = js.call({{"op", "dial"}, {"addr", address_of(*ours).to_string()}});
  ASSERT_TRUE(dialled["ok"].get<bool>()) << dialled.dump();
  // An answer of several windows, so yamux flow control runs both ways.
  Bytes big(9 * 1024 * 1024);
  // Each byte is i × 7 cut to 8 bits, so a lost or reordered chunk changes the hash compared
  // below.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The js request can only finish after we respond, so it is sent without waiting, and its result
  // is collected afterwards with answer().
  js.send({{"op", "request"}, {"addr", address_of(*ours).to_string()}, {"data", "from js"}});
  auto request = wait_for<InboundRequest>(*ours);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->peer, js_peer);
  EXPECT_EQ(request->data, text("from js"));
  ours->send_response(request->request, big);
  auto answer = js.answer();
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer["size"].get<std::size_t>(), big.size());
  // The js peer hashes what it read; matching SHA-256 digests show the whole 9 MiB arrived intact.
  EXPECT_EQ(answer["sha256"].get<std::string>(), hex_encode(sha256(big)));
  // Our host reports the response as sent only after the transfer above.
  EXPECT_TRUE(wait_for<ResponseSent>(*ours).has_value());
}

TEST_F(AgainstJs, DialsToAClosedPortOrTheWrongPeerFailNamingThePeer) {
  // The js peer's id on a port where nothing listens.
  Multiaddr closed;
  {
    // The probe host lives only inside this block. Its first listen address is kept, and
    // destroying the host leaves that port with nothing listening.
    auto probe = Host::create(network.executor(), Keypair::generate(), loopback_config()).value();
    closed = probe->listen_addresses().front();
  }
  // Gives the probe's listener time to close before the dial.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The peer id comes from the /p2p part of the address, so even a refused connection names the js
  // peer.
  ours->dial(closed.with(MultiaddrProtocol::p2p, js_peer.to_text()));
  auto refused = wait_for<DialFailure>(*ours);
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->peer.has_value());
  EXPECT_EQ(*refused->peer, js_peer);

  // The js peer's address with somebody else's id: the handshake proves the mismatch.
  PeerId other = PeerId::from_public_key(Keypair::generate().public_key());
  // The js peer's id is stripped before another id is appended, so the address claims a peer that
  // the handshake can't confirm.
  ours->dial(js_address.without_peer_id().with(MultiaddrProtocol::p2p, other.to_text()));
  auto mismatch = wait_for<DialFailure>(*ours);
  ASSERT_TRUE(mismatch.has_value());
  ASSERT_TRUE(mismatch->peer.has_value());
  EXPECT_EQ(*mismatch->peer, other);
  // The mismatched dial must not leave any connection behind within 300 ms.
  EXPECT_FALSE(wait_for<ConnectionEstablished>(*ours, std::chrono::milliseconds(300)).has_value());
}

}  // namespace
}  // namespace qv::p2p
