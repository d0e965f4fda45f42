// gossipsub on the swarm; see gossipsub.h.
#include "p2p/gossipsub.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "p2p/varint.h"

namespace qv::p2p {
namespace {

// How much one peer may have waiting to be written before further frames to it are dropped: a
// peer that stops reading must not make us buffer without end.
constexpr std::size_t kMaxQueuedBytesPerPeer = 32 * 1024 * 1024;
// Writes gather queued frames up to this size, so that a burst costs few stream writes.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// Measures one subscription change as the encoding of an RPC that holds only it. split_gossip_rpc
// adds these sizes up as its running estimate of a frame's size.
std::size_t subscription_size(const GossipSubscriptionChange& change) {
  GossipRpc one;
  one.subscriptions.push_back(change);
  return encode_gossip_rpc(one).size();
}

// The same measure for the whole control part. split_gossip_rpc recomputes it after each trim.
std::size_t control_size(const GossipControl& control) {
  GossipRpc one;
  one.control = control;
  return encode_gossip_rpc(one).size();
}

// Halves the longest id list of the control part; false when there is nothing left to trim.
bool trim_control(GossipControl& control) {
  // `longest` ends up pointing at the largest non-empty id list across the IHAVE, IWANT and
  // IDONTWANT entries. On a tie, the first list met keeps it.
  std::vector<Bytes>* longest = nullptr;
  auto consider = [&longest](std::vector<Bytes>& ids) {
    if (!ids.empty() && (longest == nullptr || ids.size() > longest->size())) longest = &ids;
  };
  for (auto& ihave : control.ihave) consider(ihave.message_ids);
  for (auto& iwant : control.iwant) consider(iwant.message_ids);
  for (auto& idontwant : control.idontwant) consider(idontwant.message_ids);
  if (longest == nullptr) return false;
  // This is integer halving, so 10 ids become 5 and a single id becomes 0. An entry left empty is
  // erased below, so each call removes at least one id and repeated calls must end.
  longest->resize(longest->size() / 2);
  std::erase_if(control.ihave, [](const GossipIHave& entry) { return entry.message_ids.empty(); });
  std::erase_if(control.iwant, [](const GossipIWant& entry) { return entry.message_ids.empty(); });
  std::erase_if(control.idontwant,
                [](const GossipIDontWant& entry) { return entry.message_ids.empty(); });
  return true;
}

}  // namespace

// Any id other than the 1.2 and 1.1 strings maps to v1_0, including an unknown one.
GossipProtocol gossip_protocol_of(const std::string& protocol_id) {
  if (protocol_id == kMeshsubV12) return GossipProtocol::v1_2;
  if (protocol_id == kMeshsubV11) return GossipProtocol::v1_1;
  return GossipProtocol::v1_0;
}

// Items are taken in order, and a new frame starts whenever the next item would push the running
// total over the limit. With limit 100 and subscriptions of 40, 40 and 30 bytes, the first frame
// gets the first two (80 bytes) and the third opens a second frame at 30.
std::vector<GossipRpc> split_gossip_rpc(GossipRpc rpc, std::size_t limit) {
  std::vector<GossipRpc> frames;
  GossipRpc current;
  std::size_t current_size = 0;
  auto start_new = [&] {
    if (!current.empty()) frames.push_back(std::move(current));
    current = GossipRpc{};
    current_size = 0;
  };
  for (auto& change : rpc.subscriptions) {
    const std::size_t size = subscription_size(change);
    if (current_size + size > limit) start_new();
    current.subscriptions.push_back(std::move(change));
    current_size += size;
  }
  for (auto& message : rpc.messages) {
    const std::size_t size = encoded_message_size(message);
    // A message too large for a frame on its own is left out of every frame.
    if (size > limit) continue;
    if (current_size + size > limit) start_new();
    current.messages.push_back(std::move(message));
    current_size += size;
  }
  if (!rpc.control.empty()) {
    std::size_t size = control_size(rpc.control);
    while (size > limit && trim_control(rpc.control)) size = control_size(rpc.control);
    if (size <= limit && !rpc.control.empty()) {
      // The control part joins the current frame when it fits there; otherwise it opens a new
      // frame.
      if (current_size + size > limit) start_new();
      current.control = std::move(rpc.control);
      current_size += size;
    }
  }
  // Pushes the last frame if it holds anything, so an empty RPC yields no frames.
  start_new();
  return frames;
}

// Holds the sending state for one peer, shared by the coroutines that open its stream and write to
// it. `opening` and `writing` are the guards that keep at most one open_outbound and one
// write_loop running for the link. `queue` holds length-prefixed frames waiting for the stream.
struct Gossipsub::PeerLink {
  ConnectionId connection = 0;
  MuxedStreamPtr stream;  // our outbound RPC stream, once negotiated
  bool opening = false;
  bool writing = false;
  bool unsupported = false;  // the peer refused every gossipsub protocol
  int reopen_attempts = 0;   // outbound streams lost while the connection stayed
  std::deque<Bytes> queue;
  std::size_t queued_bytes = 0;
  Bytes batch;  // kept between writes so that its room is reused
};

// Construction and start() are separate steps because start() uses shared_from_this and
// weak_from_this, which work only once a shared_ptr owns the object.
std::shared_ptr<Gossipsub> Gossipsub::create(std::shared_ptr<Swarm> swarm, GossipsubConfig config,
                                             std::function<void(SwarmEvent)> sink) {
  std::shared_ptr<Gossipsub> gossipsub(new Gossipsub(swarm, std::move(config), std::move(sink)));
  gossipsub->start();
  return gossipsub;
}

Gossipsub::Gossipsub(std::shared_ptr<Swarm> swarm, GossipsubConfig config,
                     std::function<void(SwarmEvent)> sink)
    : swarm_(swarm), router_(swarm->identity(), std::move(config)), sink_(std::move(sink)) {}

Gossipsub::~Gossipsub() = default;

void Gossipsub::start() {
  auto swarm = swarm_.lock();
  std::weak_ptr<Gossipsub> weak = weak_from_this();
  // There is one handler per protocol version. Each holds only a weak pointer, so the swarm's
  // handler table does not keep this object alive, and a stream that arrives after shutdown or
  // destruction is reset.
  for (const char* protocol : {kMeshsubV12, kMeshsubV11, kMeshsubV10}) {
    swarm->set_stream_handler(protocol,
                              [weak](MuxedStreamPtr stream, const ConnectionInfo& connection) {
                                auto self = weak.lock();
                                if (!self || self->shut_down_) {
                                  stream->reset();
                                  return;
                                }
                                boost::asio::co_spawn(
                                    self->swarm_.lock()->executor(),
                                    [self, stream = std::move(stream), connection]() mutable {
                                      return self->read_inbound(std::move(stream), connection);
                                    },
                                    boost::asio::detached);
                              });
  }
  ConnectionObserver observer;
  observer.established = [weak](const ConnectionInfo& connection) {
    if (auto self = weak.lock()) self->connection_established(connection);
  };
  observer.closed = [weak](const ConnectionInfo& connection, std::size_t remaining,
                           const std::string&) {
    if (auto self = weak.lock()) self->connection_closed(connection, remaining);
  };
  swarm->add_observer(std::move(observer));
  timer_ = std::make_unique<boost::asio::steady_timer>(swarm->executor());
  // The heartbeat coroutine holds a strong reference, so the object lives at least until that loop
  // ends after shutdown().
  boost::asio::co_spawn(
      swarm->executor(), [self = shared_from_this()] { return self->heartbeat_loop(); },
      boost::asio::detached);
}

void Gossipsub::shutdown() {
  shut_down_ = true;
  // Cancelling the timer wakes heartbeat_loop, which then sees shut_down_ and returns.
  if (timer_) timer_->cancel();
  for (auto& [peer, link] : links_) {
    if (link->stream) link->stream->reset();
    link->queue.clear();
  }
  links_.clear();
}

// Each public call flushes at once, so whatever the router queued (subscription notices, GRAFTs,
// PRUNEs, messages) goes out without waiting for the heartbeat.
bool Gossipsub::subscribe(const std::string& topic) {
  const bool changed = router_.subscribe(topic);
  flush();
  return changed;
}

bool Gossipsub::unsubscribe(const std::string& topic) {
  const bool changed = router_.unsubscribe(topic);
  flush();
  return changed;
}

Result<Bytes> Gossipsub::publish(const std::string& topic, Bytes data) {
  auto id = router_.publish(topic, std::move(data), GossipClock::now());
  flush();
  return id;
}

void Gossipsub::add_explicit_peer(const PeerId& peer) {
  router_.add_explicit_peer(peer);
  flush();
}

void Gossipsub::remove_explicit_peer(const PeerId& peer) { router_.remove_explicit_peer(peer); }

void Gossipsub::connection_established(const ConnectionInfo& connection) {
  if (shut_down_) return;
  // The link exists from the first connection on; queue_frames drops RPCs meant for a peer that
  // has no link.
  auto& link = links_[connection.peer];
  if (!link) link = std::make_shared<PeerLink>();
  if (!router_.has_peer(connection.peer)) {
    // Until our own stream is agreed, assume /meshsub/1.1.0; the inbound stream may tell sooner.
    router_.add_peer(connection.peer, GossipProtocol::v1_1, connection.outbound);
  }
  // Only one outbound stream is opened per peer, however many connections come up. None is opened
  // again for a peer that refused every protocol.
  if (!link->stream && !link->opening && !link->unsupported) {
    link->opening = true;
    link->connection = connection.id;
    boost::asio::co_spawn(
        swarm_.lock()->executor(),
        [self = shared_from_this(), peer = connection.peer, id = connection.id] {
          return self->open_outbound(peer, id);
        },
        boost::asio::detached);
  }
  flush();
}

void Gossipsub::connection_closed(const ConnectionInfo& connection, std::size_t remaining) {
  auto it = links_.find(connection.peer);
  // With no connection left, the peer is forgotten entirely: its link and queue go, and the router
  // drops it from the meshes, the fanout and its outgoing RPCs.
  if (remaining == 0) {
    if (it != links_.end()) {
      if (it->second->stream) it->second->stream->reset();
      links_.erase(it);
    }
    router_.remove_peer(connection.peer);
    return;
  }
  // Another connection remains: move our stream to it when it ran on the closed one.
  if (it != links_.end() && it->second->connection == connection.id && !it->second->opening) {
    if (it->second->stream) it->second->stream->reset();
    it->second->stream.reset();
    it->second->opening = true;
    boost::asio::co_spawn(
        swarm_.lock()->executor(),
        [self = shared_from_this(), peer = connection.peer]() -> Task<void> {
          auto swarm = self->swarm_.lock();
          if (!swarm) co_return;
          for (const auto& info : swarm->connections()) {
            if (info.peer == peer) co_return co_await self->open_outbound(peer, info.id);
          }
        },
        boost::asio::detached);
  }
}

Task<void> Gossipsub::open_outbound(PeerId peer, ConnectionId connection) {
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  std::vector<std::string> protocols;
  protocols.emplace_back(kMeshsubV12);
  protocols.emplace_back(kMeshsubV11);
  protocols.emplace_back(kMeshsubV10);
  // The protocols are listed in order of preference, so the highest version both sides offer is
  // negotiated.
  auto stream = co_await swarm->open_stream(connection, std::move(protocols));
  auto it = links_.find(peer);
  // The peer may have gone, or shutdown may have happened, while the negotiation was awaited. In
  // that case the new stream is reset rather than kept.
  if (shut_down_ || it == links_.end()) {
    if (stream) (*stream)->reset();
    co_return;
  }
  auto link = it->second;
  link->opening = false;
  if (!stream) {
    // The peer speaks no gossipsub (or the connection went away): nothing will be sent to it.
    link->unsupported = true;
    link->queue.clear();
    link->queued_bytes = 0;
    co_return;
  }
  link->connection = connection;
  link->stream = std::move(*stream);
  // Replaces the assumed protocol with the negotiated one. On a known peer, add_peer only updates
  // the protocol and the outbound flag.
  router_.add_peer(peer, gossip_protocol_of(link->stream->protocol()), true);
  flush();
  // Frames queued while the stream was being opened could not start a writer in queue_frames,
  // which needs a stream, so the writer starts here.
  if (!link->writing && !link->queue.empty()) {
    link->writing = true;
    co_await write_loop(peer, link);
  }
}

Task<void> Gossipsub::write_loop(PeerId peer, std::shared_ptr<PeerLink> link) {
  // Each pass packs whole frames into one buffer of up to kWriteBatchBytes. The first frame is
  // always taken into an empty batch, so a frame larger than that limit still goes out alone. With
  // 100 KiB frames, two fit in a batch and the third waits for the next pass.
  Bytes& batch = link->batch;
  while (link->stream && !link->queue.empty() && !shut_down_) {
    batch.clear();
    while (!link->queue.empty() &&
           (batch.empty() || batch.size() + link->queue.front().size() <= kWriteBatchBytes)) {
      auto& frame = link->queue.front();
      batch.insert(batch.end(), frame.begin(), frame.end());
      link->queued_bytes -= frame.size();
      link->queue.pop_front();
    }
    auto written = co_await link->stream->write(batch);
    if (!written) {
      // What was queued is lost with the stream. A peer may reset our stream and keep the
      // connection (it refused a frame, say): open a new stream a few times before giving up.
      if (link->stream) link->stream->reset();
      link->stream.reset();
      link->queue.clear();
      link->queued_bytes = 0;
      auto swarm = swarm_.lock();
      if (swarm && !shut_down_ && !link->opening && link->reopen_attempts < 3 &&
          swarm->is_connected(peer)) {
        ++link->reopen_attempts;
        link->opening = true;
        for (const auto& info : swarm->connections()) {
          if (info.peer == peer) {
            // `writing` is cleared before the await so that open_outbound can start a new writer
            // for frames queued in the meantime.
            link->writing = false;
            co_await open_outbound(peer, info.id);
            co_return;
          }
        }
        // No connection to the peer was listed even though is_connected reported one. The reopen
        // is then abandoned and the link stays without a stream.
        link->opening = false;
      }
      break;
    }
  }
  link->writing = false;
}

void Gossipsub::queue_frames(const PeerId& peer, GossipRpc rpc) {
  auto it = links_.find(peer);
  if (it == links_.end() || it->second->unsupported) return;
  auto link = it->second;
  for (auto& frame_rpc : split_gossip_rpc(std::move(rpc), router_.config().max_transmit_size)) {
    const Bytes body = encode_gossip_rpc(frame_rpc);
    // Once the per-peer byte budget would be exceeded, this frame and all later frames of this RPC
    // are dropped.
    if (link->queued_bytes + body.size() > kMaxQueuedBytesPerPeer) return;
    Bytes frame;
    // Each frame is the varint length of the encoded RPC followed by the RPC itself.
    frame.reserve(body.size() + kMaxVarintSize);
    append_varint(frame, body.size());
    frame.insert(frame.end(), body.begin(), body.end());
    link->queued_bytes += frame.size();
    link->queue.push_back(std::move(frame));
  }
  if (link->stream && !link->writing && !link->queue.empty()) {
    link->writing = true;
    boost::asio::co_spawn(
        swarm_.lock()->executor(),
        [self = shared_from_this(), peer, link] { return self->write_loop(peer, link); },
        boost::asio::detached);
  }
}

void Gossipsub::flush() {
  for (auto& [peer, rpc] : router_.take_outgoing()) queue_frames(peer, std::move(rpc));
  // Without a sink the events are still taken, so the router's event list does not keep growing.
  if (sink_) {
    for (auto& event : router_.take_events()) sink_(std::move(event));
  } else {
    (void)router_.take_events();
  }
}

Task<void> Gossipsub::read_inbound(MuxedStreamPtr stream, ConnectionInfo connection) {
  const std::size_t limit = router_.config().max_transmit_size;
  // A known peer whose outbound stream is not up yet takes its protocol from this inbound stream,
  // which may finish negotiating before ours.
  if (router_.has_peer(connection.peer)) {
    auto link = links_.find(connection.peer);
    if (link == links_.end() || !link->second->stream) {
      router_.add_peer(connection.peer, gossip_protocol_of(stream->protocol()), false);
    }
  }
  // One buffer for the stream's life: room for the largest frame and its length prefix, plus
  // as much again for reading ahead.
  Bytes buffer(2 * (limit + kMaxVarintSize));
  // The range [begin, end) is the part of buffer that has been received but not yet parsed.
  std::size_t begin = 0;
  std::size_t end = 0;
  for (;;) {
    ByteView pending(buffer.data() + begin, end - begin);
    if (!pending.empty()) {
      auto length = decode_varint(pending);
      if (length) {
        // The check uses the varint alone, before any wait for the body.
        if (length->value > limit) {
          // Refused before its body is read: the stream goes, the connection stays.
          stream->reset();
          co_return;
        }
        const std::size_t frame_size = length->size + static_cast<std::size_t>(length->value);
        if (pending.size() >= frame_size) {
          // A body that does not decode is skipped: its frame is consumed, nothing is handed to
          // the router, and the stream keeps going.
          auto rpc = decode_gossip_rpc(pending.subspan(length->size, length->value));
          begin += frame_size;
          if (!shut_down_ && !router_.has_peer(connection.peer)) {
            // The stream outran the connection's announcement; take the peer in now.
            auto swarm = swarm_.lock();
            if (swarm && swarm->is_connected(connection.peer)) {
              router_.add_peer(connection.peer, gossip_protocol_of(stream->protocol()), false);
            }
          }
          if (shut_down_ || !router_.has_peer(connection.peer)) {
            stream->reset();
            co_return;
          }
          if (rpc) {
            router_.handle_rpc(connection.peer, std::move(*rpc), GossipClock::now());
            flush();
          }
          continue;
        }
      } else if (pending.size() >= kMaxVarintSize || length.error() != "varint is truncated") {
        stream->reset();
        co_return;
      }
    }
    // Move the unread tail to the front when the room behind it runs short.
    if (begin == end) {
      begin = end = 0;
    } else if (buffer.size() - end < limit + kMaxVarintSize) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(begin),
                buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
      end -= begin;
      begin = 0;
    }
    auto count = co_await stream->read_some(std::span(buffer.data() + end, buffer.size() - end));
    // A read error or the end of the stream ends this reader quietly. The connection and our
    // outbound stream are left as they are.
    if (!count || *count == 0) co_return;
    end += *count;
  }
}

Task<void> Gossipsub::heartbeat_loop() {
  // Errors from the wait are ignored; a wait cancelled by shutdown() just lets the loop check
  // shut_down_ again.
  boost::system::error_code error;
  timer_->expires_after(router_.config().heartbeat_initial_delay);
  co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  while (!shut_down_) {
    // The router does its upkeep, then flush sends the GRAFTs, PRUNEs and IHAVEs that upkeep
    // produced.
    router_.heartbeat(GossipClock::now());
    flush();
    timer_->expires_after(router_.config().heartbeat_interval);
    co_await timer_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  }
}

}  // namespace qv::p2p
