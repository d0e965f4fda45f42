// Writes the fuzz seed corpora that come from real traffic: our stack (TCP, Noise, yamux,
// gossipsub, request/response) talks to the js-libp2p peers of tests/interop on loopback while
// every byte each connection carries is recorded, before and after Noise. The recordings are cut
// into the inputs of the peer-facing targets (multistream and Noise handshake messages, yamux
// frames, gossipsub RPCs, request streams, CBOR envelopes, node messages, addresses, peer ids),
// and js-libp2p's own TLS certificates are added. Run by hand when the wire forms change:
//
//   ninja -C build capture_fuzz_seeds && build/fuzz/node/capture_fuzz_seeds fuzz
//
// It needs node and the interop packages (bash scripts/install-deps.sh). A tool, not a test.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/p2p/gossip_fixture.h"
#include "../../tests/p2p/host_fixture.h"
#include "../../tests/p2p/js_process.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/tcp_transport.h"
#include "p2p/tls.h"
#include "p2p/varint.h"
#include "p2p/yamux.h"
#include "wire/envelopes.h"
#include "wire/messages.h"

namespace qv::p2p {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one stream carried each way.
struct Recording {
  std::string label;
  Bytes received;
  Bytes sent;
};
using Recordings = std::vector<std::shared_ptr<Recording>>;

// Passes every call to the wrapped stream and appends a copy of the bytes that go through it to
// the shared Recording. Close, reset and executor are forwarded without recording anything.
class RecordingStream final : public ByteStream {
 public:
  RecordingStream(ByteStreamPtr inner, std::shared_ptr<Recording> recording)
      : inner_(std::move(inner)), recording_(std::move(recording)) {}
  // Only the first *count bytes of the buffer are appended, because the rest holds nothing from
  // this read. A failed read records nothing and passes its error on.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto count = co_await inner_->read_some(buffer);
    if (count)
      recording_->received.insert(recording_->received.end(), buffer.begin(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(*count));
    co_return count;
  }
  // The bytes are appended before the inner write is awaited, so a write that then fails still
  // shows in the recording.
  Task<Status> write(ByteView data) override {
    recording_->sent.insert(recording_->sent.end(), data.begin(), data.end());
    co_return co_await inner_->write(data);
  }
  Task<Status> close_write() override { co_return co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }
  boost::asio::any_io_executor executor() const override { return inner_->executor(); }

 private:
  ByteStreamPtr inner_;
  std::shared_ptr<Recording> recording_;
};

// The label gets the list's size at creation as a suffix, so labels stay unique: a third recording
// made with "in" is named "in_2". The Recording is shared by the list and the stream, so it stays
// readable after the stream is gone.
ByteStreamPtr record(ByteStreamPtr stream, Recordings& recordings, std::string label) {
  auto recording = std::make_shared<Recording>();
  recording->label = label + "_" + std::to_string(recordings.size());
  recordings.push_back(recording);
  return std::make_unique<RecordingStream>(std::move(stream), recording);
}

// Wraps the stream of each accepted raw connection, so inbound TCP bytes are recorded under "in".
// A failed accept passes through untouched.
class RecordingListener final : public Listener {
 public:
  RecordingListener(std::unique_ptr<Listener> inner, Recordings& recordings)
      : inner_(std::move(inner)), recordings_(recordings) {}
  Task<Result<RawConnection>> accept() override {
    auto connection = co_await inner_->accept();
    if (connection) connection->stream = record(std::move(connection->stream), recordings_, "in");
    co_return connection;
  }
  Multiaddr local_address() const override { return inner_->local_address(); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Listener> inner_;
  // Only a reference is held, so the Recordings list must outlive the listener.
  Recordings& recordings_;
};

// Records raw connections below Noise. Dialed streams are recorded under "out", and listeners are
// wrapped so that accepted streams are recorded too.
class RecordingTransport final : public Transport {
 public:
  RecordingTransport(std::unique_ptr<Transport> inner, Recordings& recordings)
      : inner_(std::move(inner)), recordings_(recordings) {}
  bool can_dial(const Multiaddr& address) const override { return inner_->can_dial(address); }
  Task<Result<RawConnection>> dial(const Multiaddr& address) override {
    auto connection = co_await inner_->dial(address);
    if (connection) connection->stream = record(std::move(connection->stream), recordings_, "out");
    co_return connection;
  }
  bool can_listen(const Multiaddr& address) const override { return inner_->can_listen(address); }
  Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) override {
    auto listener = inner_->listen(address);
    if (!listener) return listener.take_error();
    return std::unique_ptr<Listener>(
        std::make_unique<RecordingListener>(std::move(listener).value(), recordings_));
  }

 private:
  std::unique_ptr<Transport> inner_;
  Recordings& recordings_;
};

// Wraps the stream of each secured channel, so its recording holds the plaintext after Noise: the
// muxer's negotiation and the yamux frames. The raw recording of the same connection holds the
// handshake and the ciphertext.
class RecordingSecurity final : public SecurityProtocol {
 public:
  RecordingSecurity(std::unique_ptr<SecurityProtocol> inner, Recordings& recordings)
      : inner_(std::move(inner)), recordings_(recordings) {}
  std::string protocol_id() const override { return inner_->protocol_id(); }
  Task<Result<SecureChannel>> secure_outbound(ByteStreamPtr raw,
                                              std::optional<PeerId> expected) override {
    auto channel = co_await inner_->secure_outbound(std::move(raw), std::move(expected));
    if (channel) channel->stream = record(std::move(channel->stream), recordings_, "secure_out");
    co_return channel;
  }
  Task<Result<SecureChannel>> secure_inbound(ByteStreamPtr raw) override {
    auto channel = co_await inner_->secure_inbound(std::move(raw));
    if (channel) channel->stream = record(std::move(channel->stream), recordings_, "secure_in");
    co_return channel;
  }

 private:
  std::unique_ptr<SecurityProtocol> inner_;
  Recordings& recordings_;
};

// ---- cutting the recordings ----

// The multistream messages at the start of `bytes` and what follows them.
std::pair<std::vector<std::string>, std::size_t> split_multistream(ByteView bytes) {
  // Reads length-prefixed messages from the front and returns their texts with the offset of the
  // first byte not consumed. For example, a one-byte varint of 19 followed by 19 message bytes
  // moves `at` to 20.
  std::vector<std::string> texts;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto length = decode_varint(bytes.subspan(at));
    // A zero length, a length over the multistream limit, or one longer than the bytes left after
    // the prefix ends the split there. A message cut short is therefore left to the payload rather
    // than read past the end.
    if (!length || length->value == 0 || length->value > kMultistreamMaxMessage ||
        length->value > bytes.size() - at - length->size) {
      break;
    }
    auto text = decode_multistream_message(bytes.subspan(at, length->size + length->value));
    // Only protocol ids (starting with "/") and "na" count as negotiation. Anything else is taken
    // as the start of the payload, such as the Noise handshake or stream data.
    if (!text || (!text->starts_with("/") && *text != "na")) break;
    texts.push_back(*text);
    at += length->size + length->value;
  }
  return {texts, at};
}

// The data each yamux stream carried in the frames of `bytes`.
std::map<std::uint32_t, Bytes> demux_yamux(ByteView bytes) {
  // Walks 12-byte yamux headers and appends each data frame's body to its stream id. The walk
  // stops at a header that does not decode or a body that runs past the recording.
  std::map<std::uint32_t, Bytes> streams;
  while (bytes.size() >= 12) {
    std::array<std::uint8_t, 12> raw;
    std::copy_n(bytes.begin(), 12, raw.begin());
    auto header = decode_yamux_header(raw);
    if (!header) break;
    bytes = bytes.subspan(12);
    // Other frame types are treated as having no body, so only their header is skipped.
    if (header->type != YamuxType::data) continue;
    if (header->length > bytes.size()) break;
    Bytes& data = streams[header->stream_id];
    data.insert(data.end(), bytes.begin(), bytes.begin() + header->length);
    bytes = bytes.subspan(header->length);
  }
  return streams;
}

// Writes each seed to root/lib/seeds/target/name, creating folders and overwriting an existing
// file, then prints the path and size. Empty inputs are skipped, so no empty seed file is ever
// written.
class SeedWriter {
 public:
  explicit SeedWriter(fs::path root) : root_(std::move(root)) {}
  void write(const std::string& lib, const std::string& target, const std::string& name,
             ByteView bytes) {
    if (bytes.empty()) return;
    const fs::path folder = root_ / lib / "seeds" / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    std::cout << lib << "/seeds/" << target << "/" << name << " (" << bytes.size() << " bytes)\n";
  }
  void write(const std::string& lib, const std::string& target, const std::string& name,
             std::string_view text) {
    write(lib, target, name, as_bytes(text));
  }

 private:
  fs::path root_;
};

// Caps a seed at `limit` bytes. It returns the whole view when that is shorter, so no subspan ever
// goes out of range.
ByteView first(ByteView bytes, std::size_t limit) {
  return bytes.first(std::min(bytes.size(), limit));
}

// Labels without the "secure" prefix ("in_n", "out_n") are raw TCP recordings. They give the
// multistream, varint and Noise seeds. Secured ones give the yamux seed and one seed per yamux
// stream.
void cut_recordings(const Recordings& recordings, SeedWriter& seeds) {
  for (const auto& recording : recordings) {
    const std::string& label = recording->label;
    if (!label.starts_with("secure")) {
      // The raw connection: multistream-select, then the Noise handshake and its first frames.
      auto [texts, end] = split_multistream(recording->received);
      const ByteView received(recording->received);
      // The multistream seed is only the negotiation, the varint seed is the first 8 bytes, and
      // the Noise seed is up to 4096 bytes after the negotiation.
      seeds.write("p2p", "fuzz_multistream", "js_" + label, received.first(end));
      seeds.write("p2p", "fuzz_varint", "js_" + label, first(received, 8));
      seeds.write("p2p", "fuzz_noise", "js_" + label, first(received.subspan(end), 4096));
      continue;
    }
    // The secured connection: the muxer's multistream-select, then yamux frames.
    const ByteView received =
        ByteView(recording->received).subspan(split_multistream(recording->received).second);
    const ByteView sent =
        ByteView(recording->sent).subspan(split_multistream(recording->sent).second);
    seeds.write("p2p", "fuzz_yamux", "js_" + label, first(received, 16384));
    // Each direction's streams become seeds. The opposite direction is demuxed only to find the
    // same stream id's negotiation, which tells the agreed protocol.
    for (const bool from_js : {true, false}) {
      const auto streams = demux_yamux(from_js ? received : sent);
      const auto other = demux_yamux(from_js ? sent : received);
      for (const auto& [id, data] : streams) {
        auto [texts, end] = split_multistream(data);
        // The stream's protocol: the last text either side sent in its negotiation.
        std::string protocol = texts.empty() ? "" : texts.back();
        if (auto found = other.find(id); found != other.end()) {
          auto [their_texts, their_end] = split_multistream(found->second);
          if (!their_texts.empty() && their_texts.back() != "na") protocol = their_texts.back();
        }
        const ByteView body = ByteView(data).subspan(end);
        std::cout << label << (from_js ? " from js" : " from ours") << ", stream " << id << ": "
                  << (protocol.empty() ? "?" : protocol) << ", " << body.size() << " bytes\n";
        const std::string name =
            (from_js ? "js_" : "ours_") + label + "_stream" + std::to_string(id);
        // A gossipsub stream body is a run of varint-prefixed RPCs. The body (up to 16384 bytes)
        // becomes one seed, and each complete RPC becomes its own seed, stopping at the first
        // prefix that fails or overruns.
        if (protocol.starts_with("/meshsub/")) {
          seeds.write("p2p", "fuzz_gossipsub_rpc", name, first(body, 16384));
          std::size_t index = 0;
          for (ByteView rest = body; !rest.empty(); ++index) {
            auto length = decode_varint(rest);
            if (!length || length->value > rest.size() - length->size) break;
            const ByteView rpc = rest.subspan(length->size, length->value);
            seeds.write("p2p", "fuzz_gossipsub_rpc", name + "_rpc" + std::to_string(index), rpc);
            rest = rest.subspan(length->size + length->value);
          }
        } else if (protocol == "/qz/1.0") {
          seeds.write("p2p", "fuzz_request_stream", name, data);
          seeds.write("wire", "fuzz_envelope_cbor", name, body);
          if (auto text = wire::read_response_envelope_cbor(body)) {
            seeds.write("wire", "fuzz_json_node_message", name + "_answer", *text);
          }
          if (auto text = wire::read_request_envelope_cbor(body)) {
            seeds.write("wire", "fuzz_json_node_message", name + "_request", *text);
          }
        }
      }
    }
  }
}

// js-libp2p's certificates for fresh keys of each type, as DER.
std::vector<Bytes> js_certificates() {
  const std::string command = "cd '" + testing::interop_dir().string() +
                              "' && node certificate.mjs Ed25519 secp256k1 ECDSA RSA";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string pem;
  char chunk[4096];
  // Reads until fread returns 0, which happens at end of output or on error.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) pem.append(chunk, n);
  ::pclose(pipe);
  std::vector<Bytes> certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Stops at end of input or at the first block that does not parse as a certificate. i2d_X509
  // allocates the DER buffer, so both it and the certificate are freed each round.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size > 0) certificates.emplace_back(der, der + size);
    OPENSSL_free(der);
    X509_free(certificate);
  }
  BIO_free(bio);
  return certificates;
}

// Builds a host whose connections all pass through the recording wrappers. It then exchanges
// gossip and requests with two js peers, shuts down, and cuts the recordings. Last come the
// address, peer id and certificate seeds. It returns 1 when the prerequisites, a peer start or the
// transaction seed fail.
int run(const fs::path& root) {
  if (!testing::js_peers_available()) {
    std::cerr << "node and the interop packages are needed (bash scripts/install-deps.sh)\n";
    return 1;
  }
  SeedWriter seeds(root);
  Recordings recordings;
  testing::NetworkThread network;
  const Keypair identity = Keypair::generate();
  HostConfig config;
  config.behaviours = {HostBehaviour::gossipsub, HostBehaviour::request_response,
                       HostBehaviour::ping};
  config.gossipsub = testing::node_config();
  config.gossip_topics = {"Validators"};
  // With no listen addresses and no default upgrades, the swarm's only transport and security are
  // the recording wrappers added below.
  config.listen_addresses = {};
  config.add_default_upgrades = false;
  auto host = Host::create(network.executor(), identity, config).value();
  auto swarm = host->swarm();
  // The swarm is changed on the host's strand.
  const Multiaddr ours = testing::on_strand(*host, [&] {
    swarm->add_transport(
        std::make_unique<RecordingTransport>(make_tcp_transport(swarm->executor()), recordings));
    swarm->add_security(
        std::make_unique<RecordingSecurity>(make_noise_security(identity), recordings));
    swarm->set_muxer(make_yamux_muxer());
    // Port 0 lets the system choose a free port. The returned address carries the real one, which
    // goes into ours_text for the js peer to dial.
    return host->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
  });
  const std::string ours_text = ours.to_string() + "/p2p/" + host->local_peer_id().to_text();

  // A node message as gossip: a transaction of the chain seeds.
  std::ifstream transaction_file(root / "chain/seeds/fuzz_json_transaction/user.json");
  // The transaction comes from the chain corpus under the same root. A missing file gives empty
  // text, which fails to read below and ends the run with 1.
  const std::string transaction((std::istreambuf_iterator<char>(transaction_file)),
                                std::istreambuf_iterator<char>());
  auto gossip = wire::gossip_message_from_json("{\"Transaction\":" + transaction + "}");
  if (!gossip) {
    std::cerr << "the transaction seed does not read: " << gossip.error() << "\n";
    return 1;
  }
  // The gossip is published and saved in our writer's form of the message, not the seed file's
  // form.
  const std::string gossip_text = wire::write_gossip_message_json(*gossip);
  seeds.write("wire", "fuzz_json_node_message", "transaction_gossip", gossip_text);

  testing::JsProcess gossip_peer;
  if (!gossip_peer.start("gossip_peer.mjs", {"--security=noise"})) return 1;
  const PeerId gossip_id = PeerId::from_text(gossip_peer.peer_id()).value();
  host->dial(Multiaddr::parse(gossip_peer.address()).value());
  // Each side waits until it sees the other subscribed before anything is published.
  gossip_peer.call({{"op", "wait_subscriber"}, {"peer", host->local_peer_id().to_text()}});
  testing::wait_for<GossipSubscription>(*host);
  testing::on_strand(*host, [&] {
    (void)host->gossipsub()->publish("Validators", Bytes(gossip_text.begin(), gossip_text.end()));
  });
  // Blocks until the js peer reports one received message.
  gossip_peer.call({{"op", "wait_messages"}, {"count", 1}});
  // The js side publishes another transaction (the same payload would be a duplicate).
  std::ifstream payout_file(root / "chain/seeds/fuzz_json_transaction/payout.json");
  const std::string payout((std::istreambuf_iterator<char>(payout_file)),
                           std::istreambuf_iterator<char>());
  gossip_peer.call({{"op", "publish"}, {"data", "{\"Transaction\":" + payout + "}"}});
  testing::wait_for<GossipMessageReceived>(*host);
  std::vector<std::uint8_t> request;
  wire::write_request_envelope_cbor(wire::write_node_request_json(wire::handshake_request()),
                                    request);
  // An outbound request from our side, over the connection already open to the gossip peer.
  host->send_request(gossip_id, request);
  testing::wait_for<ResponseReceived>(*host);

  // The js side dials us and sends a request on a connection it opened.
  testing::JsProcess plain_peer;
  if (!plain_peer.start("peer.mjs")) return 1;
  // The call runs on its own thread because this thread must receive and answer the inbound
  // request meanwhile.
  std::thread requester([&] {
    plain_peer.call(
        {{"op", "request"}, {"addr", ours_text}, {"data", "{\"Handshake\":\"handshake\"}"}});
  });
  // If no inbound request arrives, no answer is sent, and join still waits for the js call to end.
  if (auto inbound = testing::wait_for<InboundRequest>(*host)) {
    std::vector<std::uint8_t> answer;
    wire::write_response_envelope_cbor(
        R"({"wallet":"w","first_node":"Yes","is_alone":false,"status":"ok"})", answer);
    host->send_response(inbound->request, answer);
  }
  requester.join();
  // The pauses let the last frames, including the closes, land in the recordings before and after
  // shutdown.
  std::this_thread::sleep_for(500ms);
  host->shutdown();
  std::this_thread::sleep_for(200ms);
  // The cut runs on the host's strand, so no recording stream appends while the recordings are
  // read.
  testing::on_strand(*host, [&] { cut_recordings(recordings, seeds); });

  // Addresses and ids as the peers gave them, in both forms.
  std::size_t index = 0;
  // Each address is written as its text and as its binary form.
  for (const std::string& text : {gossip_peer.address(), plain_peer.address(), ours_text}) {
    auto address = Multiaddr::parse(text).value();
    const std::string name = "address" + std::to_string(index++);
    seeds.write("p2p", "fuzz_multiaddr", name + ".txt", text);
    seeds.write("p2p", "fuzz_multiaddr", name + ".bin", address.to_bytes());
  }
  // Each peer id is written as its text, its bytes and the encoding of the key it embeds.
  for (const auto& [name, text] : {std::pair{"js", gossip_peer.peer_id()},
                                   std::pair{"ours", host->local_peer_id().to_text()}}) {
    auto id = PeerId::from_text(text).value();
    seeds.write("p2p", "fuzz_peer_id", std::string(name) + ".txt", text);
    seeds.write("p2p", "fuzz_peer_id", std::string(name) + ".bin", id.bytes());
    seeds.write("p2p", "fuzz_peer_id", std::string(name) + ".key", id.embedded_key()->encode());
  }
  index = 0;
  for (const Bytes& certificate : js_certificates()) {
    seeds.write("p2p", "fuzz_tls_certificate", "js_" + std::to_string(index++) + ".der",
                certificate);
  }
  seeds.write("p2p", "fuzz_tls_certificate", "ours.der",
              make_libp2p_certificate(identity).certificate_der);
  return 0;
}

}  // namespace
}  // namespace qv::p2p

// Takes exactly one argument, the fuzz folder root, and returns 2 on wrong usage.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: capture_fuzz_seeds <the fuzz folder>\n";
    return 2;
  }
  return qv::p2p::run(argv[1]);
}
