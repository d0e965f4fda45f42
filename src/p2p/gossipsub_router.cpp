// The gossipsub router; see gossipsub_router.h. Peer scoring is not part of this router: every
// connected peer counts as well behaved, so the thresholds of /meshsub/1.1.0 scoring never apply.
#include "p2p/gossipsub_router.h"

#include <algorithm>
#include <cmath>

#include "p2p/crypto.h"

namespace qv::p2p {
namespace {

// The caches and the per-peer tables are keyed by the SHA-256 of a message id, not by the id
// itself: an id may be the whole payload, and a flood of large messages must not be held twice.
std::string key_of(const Bytes& id) {
  // The 32 digest bytes become the std::string key as they are.
  const Digest digest = sha256(ByteView(id.data(), id.size()));
  return std::string(digest.begin(), digest.end());
}

// The id is the author field followed by the sequence number; a part that is missing adds nothing.
Bytes default_message_id(const GossipWireMessage& message) {
  Bytes id = message.from.value_or(Bytes{});
  if (message.seqno) id.insert(id.end(), message.seqno->begin(), message.seqno->end());
  return id;
}

// Seeds random_, which picks mesh, fanout and gossip peers and samples IHAVE ids.
std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
  return seed;
}

}  // namespace

GossipRouter::GossipRouter(Keypair identity, GossipsubConfig config)
    : identity_(std::move(identity)),
      local_peer_id_(PeerId::from_public_key(identity_.public_key())),
      config_(std::move(config)),
      random_(random_seed()) {
  // Sequence numbers start at the wall-clock time in nanoseconds, so that a restarted author
  // keeps numbering upwards as the pubsub rules ask.
  next_seqno_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  // The cache starts with one window, so cache_message always has a front window to add to.
  cache_windows_.emplace_back();
}

Bytes GossipRouter::message_id_of(const GossipWireMessage& message) const {
  // Every id in the router comes from here, so publishing, receiving and gossip agree on a
  // message's id whether or not a custom function is configured.
  return config_.message_id ? config_.message_id(message) : default_message_id(message);
}

// operator[] creates an empty RPC for the peer on first use; take_outgoing later skips the empty
// ones.
GossipRpc& GossipRouter::outgoing(const PeerId& peer) { return outgoing_[peer]; }

void GossipRouter::send_message(const PeerId& peer, const GossipWireMessage& message) {
  outgoing(peer).messages.push_back(message);
}

// For a known peer, only the protocol is updated and the outbound flag is ORed in, so a peer once
// marked outbound stays so. A new peer is sent every topic we are subscribed to.
void GossipRouter::add_peer(const PeerId& peer, GossipProtocol protocol, bool outbound) {
  auto [it, inserted] = peers_.try_emplace(peer);
  it->second.protocol = protocol;
  it->second.outbound = it->second.outbound || outbound;
  if (!inserted || subscriptions_.empty()) return;
  GossipRpc& rpc = outgoing(peer);
  for (const auto& topic : subscriptions_) rpc.subscriptions.push_back({true, topic});
}

// The peer's backoff entries and its explicit membership are kept.
void GossipRouter::remove_peer(const PeerId& peer) {
  peers_.erase(peer);
  for (auto& [topic, members] : mesh_) members.erase(peer);
  for (auto& [topic, members] : fanout_) members.erase(peer);
  outgoing_.erase(peer);
}

void GossipRouter::add_explicit_peer(const PeerId& peer) {
  explicit_peers_.insert(peer);
  // An explicit peer never stays in a mesh.
  for (auto& [topic, members] : mesh_) members.erase(peer);
}

// Nothing is sent. Once the peer is no longer explicit, the heartbeat may graft it again.
void GossipRouter::remove_explicit_peer(const PeerId& peer) { explicit_peers_.erase(peer); }

std::set<PeerId> GossipRouter::peers_on_topic(const std::string& topic) const {
  std::set<PeerId> out;
  for (const auto& [peer, state] : peers_) {
    if (state.topics.count(topic)) out.insert(peer);
  }
  return out;
}

std::set<PeerId> GossipRouter::mesh_peers(const std::string& topic) const {
  auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::set<PeerId>{} : it->second;
}

std::set<PeerId> GossipRouter::fanout_peers(const std::string& topic) const {
  auto it = fanout_.find(topic);
  return it == fanout_.end() ? std::set<PeerId>{} : it->second;
}

// Shuffles all candidates and keeps the first `count`. If there are fewer candidates than `count`,
// all are returned.
std::vector<PeerId> GossipRouter::choose(std::vector<PeerId> candidates, std::size_t count) {
  std::shuffle(candidates.begin(), candidates.end(), random_);
  if (candidates.size() > count) candidates.resize(count);
  return candidates;
}

// A candidate is subscribed to the topic, not excluded and not explicit. Backoff rules a peer out
// only when it is picked for a mesh, not for fanout or gossip.
std::vector<PeerId> GossipRouter::candidates_for(const std::string& topic,
                                                 const std::set<PeerId>& exclude,
                                                 GossipClock::time_point now, bool for_mesh) const {
  std::vector<PeerId> out;
  for (const auto& [peer, state] : peers_) {
    if (!state.topics.count(topic) || exclude.count(peer) || explicit_peers_.count(peer)) continue;
    if (for_mesh && in_backoff(topic, peer, now)) continue;
    out.push_back(peer);
  }
  return out;
}

// The peer joins our side of the mesh at once, and a GRAFT is queued to tell it.
void GossipRouter::graft(const PeerId& peer, const std::string& topic) {
  mesh_[topic].insert(peer);
  outgoing(peer).control.graft.push_back({topic});
}

void GossipRouter::prune(const PeerId& peer, const std::string& topic,
                         GossipClock::time_point now) {
  GossipPrune message{topic, std::nullopt};
  auto it = peers_.find(peer);
  // A v1_0 peer gets a PRUNE without a backoff field. Every pruned peer is still kept off the
  // topic locally for prune_backoff.
  if (it != peers_.end() && it->second.protocol != GossipProtocol::v1_0) {
    message.backoff_seconds = static_cast<std::uint64_t>(config_.prune_backoff.count());
  }
  outgoing(peer).control.prune.push_back(std::move(message));
  add_backoff(topic, peer, now + config_.prune_backoff);
}

void GossipRouter::add_backoff(const std::string& topic, const PeerId& peer,
                               GossipClock::time_point until) {
  // A backoff is only ever extended: a shorter new one leaves the later end in place.
  auto& slot = backoff_[{topic, peer}];
  slot = std::max(slot, until);
}

bool GossipRouter::in_backoff(const std::string& topic, const PeerId& peer,
                              GossipClock::time_point now) const {
  auto it = backoff_.find({topic, peer});
  return it != backoff_.end() && it->second > now;
}

// Every known peer is told of the new subscription, whether or not it is subscribed to the topic.
bool GossipRouter::subscribe(const std::string& topic) {
  if (!subscriptions_.insert(topic).second) return false;
  for (const auto& [peer, state] : peers_) outgoing(peer).subscriptions.push_back({true, topic});
  // Take the fanout peers first, then fill up to the mesh size.
  std::set<PeerId> members;
  if (auto it = fanout_.find(topic); it != fanout_.end()) {
    members = std::move(it->second);
    fanout_.erase(it);
    fanout_last_publish_.erase(topic);
  }
  const auto now = GossipClock::now();
  // For example, with mesh_n 6 and 4 fanout peers, up to 2 more are chosen from subscribed peers
  // that are not in backoff.
  if (members.size() < config_.mesh_n) {
    for (const auto& peer :
         choose(candidates_for(topic, members, now, true), config_.mesh_n - members.size())) {
      members.insert(peer);
    }
  }
  // The mesh entry is created even when empty, so publish takes the mesh path and the heartbeat
  // fills the mesh later.
  mesh_[topic];
  for (const auto& peer : members) graft(peer, topic);
  return true;
}

bool GossipRouter::unsubscribe(const std::string& topic) {
  if (!subscriptions_.erase(topic)) return false;
  for (const auto& [peer, state] : peers_) outgoing(peer).subscriptions.push_back({false, topic});
  const auto now = GossipClock::now();
  if (auto it = mesh_.find(topic); it != mesh_.end()) {
    // The members are copied because the mesh entry is erased before the PRUNEs are queued.
    const auto members = it->second;
    mesh_.erase(it);
    for (const auto& peer : members) prune(peer, topic, now);
  }
  return true;
}

// seen_ holds each key's current expiry, and seen_order_ keeps (key, expiry) pairs in insertion
// order for eviction. An order entry whose expiry no longer matches the map is stale and is only
// popped.
void GossipRouter::remember_seen(const std::string& id, GossipClock::time_point now) {
  // Full: the oldest ids are forgotten before their time.
  while (seen_.size() >= config_.max_seen_messages && !seen_order_.empty()) {
    auto it = seen_.find(seen_order_.front().first);
    if (it != seen_.end() && it->second == seen_order_.front().second) seen_.erase(it);
    seen_order_.pop_front();
  }
  const auto expiry = now + config_.duplicate_cache_time;
  seen_[id] = expiry;
  seen_order_.emplace_back(id, expiry);
}

void GossipRouter::expire_seen(GossipClock::time_point now) {
  while (!seen_order_.empty() && seen_order_.front().second <= now) {
    auto it = seen_.find(seen_order_.front().first);
    // A later sighting moved the expiry on; only the entry's own last expiry removes it.
    if (it != seen_.end() && it->second <= now) seen_.erase(it);
    seen_order_.pop_front();
  }
}

// Compares the expiry directly instead of pruning, since this method is const. It is used for
// IHAVE ids, which arrive unhashed.
bool GossipRouter::seen(const Bytes& message_id, GossipClock::time_point now) const {
  auto it = seen_.find(key_of(message_id));
  return it != seen_.end() && it->second > now;
}

// Entries are keyed by the hashed id, and a second copy of the same message is ignored. The size
// counted here is subtracted again when the message's window falls out in the heartbeat.
void GossipRouter::cache_message(const std::string& id, const GossipWireMessage& message) {
  if (cache_.count(id)) return;
  // A full cache takes nothing more until the heartbeat drops its oldest window; the message
  // itself still goes on, only IWANT can't be served for it.
  const std::size_t size = encoded_message_size(message);
  if (cache_bytes_ + size > config_.max_message_cache_bytes) return;
  cache_bytes_ += size;
  cache_.emplace(id, CachedMessage{message, message.topic, size});
  cache_windows_.front().push_back(id);
}

Result<Bytes> GossipRouter::publish(const std::string& topic, Bytes data,
                                    GossipClock::time_point now) {
  GossipWireMessage message;
  message.data = std::move(data);
  message.topic = topic;
  // The sequence number is 8 bytes, big-endian: for the number 0x0102030405060708, seqno[0] is
  // 0x01 and seqno[7] is 0x08. The number is consumed even if publishing fails below.
  Bytes seqno(8);
  const std::uint64_t number = next_seqno_++;
  for (int i = 0; i < 8; ++i) seqno[i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  message.seqno = std::move(seqno);
  // The message is signed before the size check, because the signature is part of the frame being
  // measured.
  sign_gossip_message(message, identity_);

  // The limit is on the frame that carries the message: an RPC holding it alone.
  if (encoded_message_size(message) > config_.max_transmit_size) {
    return Error{kPublishTooLarge};
  }
  const Bytes id = message_id_of(message);
  const std::string key = key_of(id);
  // Expired ids are dropped first, so an id older than duplicate_cache_time may be published
  // again.
  expire_seen(now);
  if (seen_.count(key)) return Error{kPublishDuplicate};

  std::set<PeerId> recipients;
  // With flood_publish, every subscribed peer receives the message. Otherwise the explicit
  // subscribed peers receive it here, and the mesh or fanout peers below.
  for (const auto& [peer, state] : peers_) {
    if (!state.topics.count(topic)) continue;
    if (config_.flood_publish || explicit_peers_.count(peer)) recipients.insert(peer);
  }
  if (!config_.flood_publish) {
    if (auto it = mesh_.find(topic); it != mesh_.end()) {
      recipients.insert(it->second.begin(), it->second.end());
    } else {
      // Without a mesh, the topic's fanout is filled with up to mesh_n subscribed peers the first
      // time. Its last-publish time is refreshed so the heartbeat keeps it for another fanout_ttl.
      auto& members = fanout_[topic];
      if (members.empty()) {
        for (const auto& peer : choose(candidates_for(topic, {}, now, false), config_.mesh_n)) {
          members.insert(peer);
        }
      }
      recipients.insert(members.begin(), members.end());
      fanout_last_publish_[topic] = now;
    }
  }
  // A failed publish leaves nothing in the seen list or the cache.
  if (recipients.empty()) return Error{kPublishInsufficientPeers};

  // The message is recorded as seen, so a second publish with the same id fails as a duplicate. It
  // is cached so that IWANT requests for it can be served.
  remember_seen(key, now);
  cache_message(key, message);
  for (const auto& peer : recipients) send_message(peer, message);
  return id;
}

void GossipRouter::handle_rpc(const PeerId& from, GossipRpc rpc, GossipClock::time_point now) {
  auto peer_it = peers_.find(from);
  // RPCs from a peer the router does not know are ignored entirely.
  if (peer_it == peers_.end()) return;
  for (auto& change : rpc.subscriptions) {
    PeerState& state = peer_it->second;
    if (change.subscribe) {
      // A repeated subscribe from the same peer raises no event.
      if (!state.topics.insert(change.topic).second) continue;
      events_.push_back(GossipSubscription{from, change.topic, true});
      // A new subscriber of one of our topics joins the mesh at once when it has room.
      auto mesh_it = mesh_.find(change.topic);
      // The graft happens only while the mesh is below mesh_n_low.
      if (mesh_it != mesh_.end() && mesh_it->second.size() < config_.mesh_n_low &&
          !explicit_peers_.count(from) && !in_backoff(change.topic, from, now) &&
          !mesh_it->second.count(from)) {
        graft(from, change.topic);
      }
    } else {
      if (!state.topics.erase(change.topic)) continue;
      events_.push_back(GossipSubscription{from, change.topic, false});
      // An unsubscribing peer leaves the mesh and the fanout without being sent a PRUNE.
      if (auto mesh_it = mesh_.find(change.topic); mesh_it != mesh_.end()) {
        mesh_it->second.erase(from);
      }
      if (auto fanout_it = fanout_.find(change.topic); fanout_it != fanout_.end()) {
        fanout_it->second.erase(from);
      }
    }
  }
  for (auto& message : rpc.messages) handle_message(from, std::move(message), now);
  if (!rpc.control.empty()) handle_control(from, std::move(rpc.control), now);
}

void GossipRouter::handle_message(const PeerId& from, GossipWireMessage message,
                                  GossipClock::time_point now) {
  // Strict validation: an unsigned or badly signed message is dropped and goes nowhere.
  auto author = verify_gossip_message(message);
  if (!author) return;
  // Our own messages relayed back to us are dropped before any bookkeeping.
  if (*author == local_peer_id_) return;
  // Messages on topics we are not subscribed to are neither delivered nor forwarded.
  if (!subscriptions_.count(message.topic)) return;
  const Bytes id = message_id_of(message);
  const std::string key = key_of(id);
  expire_seen(now);
  // The id is recorded before forwarding, so each message is forwarded and delivered only once
  // while its id stays remembered.
  if (seen_.count(key)) return;
  remember_seen(key, now);
  cache_message(key, message);

  // /meshsub/1.2.0: a large message is announced to the mesh so that its members need not send
  // it to us again.
  if (message.data.size() >= config_.idontwant_message_size_threshold) {
    if (auto it = mesh_.find(message.topic); it != mesh_.end()) {
      for (const auto& peer : it->second) {
        if (peer == from) continue;
        auto state = peers_.find(peer);
        if (state == peers_.end() || state->second.protocol != GossipProtocol::v1_2) continue;
        outgoing(peer).control.idontwant.push_back({{id}});
      }
    }
  }

  // Forwarded at once: the node does not validate messages before they travel on.
  std::set<PeerId> recipients;
  if (auto it = mesh_.find(message.topic); it != mesh_.end()) recipients = it->second;
  for (const auto& peer : explicit_peers_) {
    auto state = peers_.find(peer);
    if (state != peers_.end() && state->second.topics.count(message.topic)) recipients.insert(peer);
  }
  // Neither the sender nor the author gets the message back from us.
  recipients.erase(from);
  recipients.erase(*author);
  for (const auto& peer : recipients) {
    auto state = peers_.find(peer);
    if (state == peers_.end()) continue;
    auto dont = state->second.dont_want.find(key);
    // A peer that sent IDONTWANT for this id within the last three seconds is skipped.
    if (dont != state->second.dont_want.end() && dont->second > now) continue;
    send_message(peer, message);
  }

  GossipMessageReceived event;
  event.propagation_source = from;
  event.author = std::move(*author);
  event.topic = message.topic;
  event.data = std::move(message.data);
  event.sequence_number = message.seqno.value_or(Bytes{});
  event.message_id = id;
  events_.push_back(std::move(event));
}

void GossipRouter::handle_control(const PeerId& from, GossipControl control,
                                  GossipClock::time_point now) {
  // at() finds the peer here, because handle_rpc calls this only for a peer it has already found.
  PeerState& state = peers_.at(from);

  // IHAVE: ask for what we have not seen, within the per-heartbeat budgets.
  std::vector<Bytes> wanted;
  for (auto& ihave : control.ihave) {
    // max_ihave_messages counts IHAVE entries per peer per heartbeat, and max_ihave_length caps
    // the ids asked for in one call. Entries for topics without a mesh still use up the count.
    if (state.ihave_this_heartbeat >= config_.max_ihave_messages) break;
    ++state.ihave_this_heartbeat;
    if (!mesh_.count(ihave.topic)) continue;
    for (auto& id : ihave.message_ids) {
      if (wanted.size() >= config_.max_ihave_length) break;
      // Only ids not seen, or seen but expired, are asked for. They are not recorded here, so a
      // second IHAVE that arrives before the message asks for them again.
      if (!seen(id, now)) wanted.push_back(std::move(id));
    }
  }
  if (!wanted.empty()) outgoing(from).control.iwant.push_back({std::move(wanted)});

  // IWANT: serve from the message cache, a few times per peer and message at most.
  for (const auto& iwant : control.iwant) {
    for (const auto& id : iwant.message_ids) {
      const std::string key = key_of(id);
      auto cached = cache_.find(key);
      if (cached == cache_.end()) continue;
      auto& served = state.iwant_served[key];
      // While a message stays cached, each peer is served it at most gossip_retransmission times.
      if (served >= config_.gossip_retransmission) continue;
      ++served;
      send_message(from, cached->second.message);
    }
  }

  // GRAFT: join the mesh unless the topic is not ours, the peer is explicit, backing off, or the
  // mesh is full; otherwise answer with PRUNE.
  for (const auto& graft_request : control.graft) {
    const std::string& topic = graft_request.topic;
    auto mesh_it = mesh_.find(topic);
    if (mesh_it == mesh_.end()) continue;  // not subscribed: nothing to prune from
    if (mesh_it->second.count(from)) continue;
    // A refusal sends a PRUNE and starts a backoff through prune(). An accepted GRAFT joins the
    // mesh without a GRAFT in reply.
    const bool refuse = explicit_peers_.count(from) || in_backoff(topic, from, now) ||
                        mesh_it->second.size() >= config_.mesh_n_high;
    if (refuse) {
      prune(from, topic, now);
    } else {
      mesh_it->second.insert(from);
    }
  }

  // PRUNE: leave the mesh and keep away for the backoff the peer asked for.
  for (const auto& prune_request : control.prune) {
    if (auto it = mesh_.find(prune_request.topic); it != mesh_.end()) it->second.erase(from);
    // The backoff the peer asks for is capped at one day, so a request for 100000 seconds gives
    // 86400. When the field is absent, the configured prune_backoff applies.
    const auto backoff = prune_request.backoff_seconds
                             ? std::chrono::seconds(std::min<std::uint64_t>(
                                   *prune_request.backoff_seconds, 24 * 3600))
                             : config_.prune_backoff;
    add_backoff(prune_request.topic, from, now + backoff);
  }

  // IDONTWANT: skip those messages towards this peer for a while.
  for (const auto& idontwant : control.idontwant) {
    for (const auto& id : idontwant.message_ids) {
      // Each peer may hold at most 10,000 entries. The heartbeat removes them once their three
      // seconds have passed.
      if (state.dont_want.size() >= 10'000) break;
      state.dont_want[key_of(id)] = now + std::chrono::seconds(3);
    }
  }
}

void GossipRouter::heartbeat(GossipClock::time_point now) {
  // Housekeeping comes first: expired seen ids and backoffs go, IHAVE counts reset, and lapsed
  // IDONTWANT entries go.
  expire_seen(now);
  for (auto it = backoff_.begin(); it != backoff_.end();) {
    it = it->second <= now ? backoff_.erase(it) : std::next(it);
  }
  for (auto& [peer, state] : peers_) {
    state.ihave_this_heartbeat = 0;
    for (auto it = state.dont_want.begin(); it != state.dont_want.end();) {
      it = it->second <= now ? state.dont_want.erase(it) : std::next(it);
    }
  }

  // Mesh upkeep.
  for (auto& [topic, members] : mesh_) {
    // Members that disconnected, unsubscribed or became explicit are dropped without a PRUNE.
    for (auto it = members.begin(); it != members.end();) {
      auto state = peers_.find(*it);
      const bool gone =
          state == peers_.end() || !state->second.topics.count(topic) || explicit_peers_.count(*it);
      it = gone ? members.erase(it) : std::next(it);
    }
    // Below mesh_n_low, the mesh is filled back up to mesh_n. Above mesh_n_high, random members
    // are pruned down to mesh_n. For example, with mesh_n 6, mesh_n_high 12 and 13 members, 7 are
    // pruned.
    if (members.size() < config_.mesh_n_low) {
      for (const auto& peer :
           choose(candidates_for(topic, members, now, true), config_.mesh_n - members.size())) {
        graft(peer, topic);
      }
    } else if (members.size() > config_.mesh_n_high) {
      std::vector<PeerId> all(members.begin(), members.end());
      auto excess = choose(std::move(all), members.size() - config_.mesh_n);
      for (const auto& peer : excess) {
        members.erase(peer);
        prune(peer, topic, now);
      }
    }
  }

  // Fanout upkeep.
  for (auto it = fanout_last_publish_.begin(); it != fanout_last_publish_.end();) {
    // A fanout unused for fanout_ttl is dropped together with its timestamp.
    if (it->second + config_.fanout_ttl <= now) {
      fanout_.erase(it->first);
      it = fanout_last_publish_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [topic, members] : fanout_) {
    for (auto it = members.begin(); it != members.end();) {
      auto state = peers_.find(*it);
      it = state == peers_.end() || !state->second.topics.count(topic) ? members.erase(it)
                                                                       : std::next(it);
    }
    // Fanout sets are refilled up to mesh_n from subscribed peers, ignoring backoff.
    if (members.size() < config_.mesh_n) {
      for (const auto& peer :
           choose(candidates_for(topic, members, now, false), config_.mesh_n - members.size())) {
        members.insert(peer);
      }
    }
  }

  // Gossip is emitted before the cache shifts, so the newest window is included.
  emit_gossip(now);

  // Shift the message cache: the oldest window falls out of the history.
  cache_windows_.emplace_front();
  // With history_length 5, the window pushed out in sixth place is dropped, and its messages leave
  // the cache and its byte count.
  while (cache_windows_.size() > config_.history_length) {
    for (const auto& id : cache_windows_.back()) {
      auto it = cache_.find(id);
      if (it == cache_.end()) continue;
      cache_bytes_ -= it->second.size;
      cache_.erase(it);
    }
    cache_windows_.pop_back();
  }
  // Serve counts are kept only for messages that are still cached.
  for (auto& [peer, state] : peers_) {
    for (auto it = state.iwant_served.begin(); it != state.iwant_served.end();) {
      it = cache_.count(it->first) ? std::next(it) : state.iwant_served.erase(it);
    }
  }
}

void GossipRouter::emit_gossip(GossipClock::time_point now) {
  auto gossip_topic = [&](const std::string& topic, const std::set<PeerId>& exclude) {
    std::vector<Bytes> ids;
    // Windows are stored newest first, so this covers the last history_gossip heartbeats.
    const std::size_t windows = std::min(config_.history_gossip, cache_windows_.size());
    for (std::size_t w = 0; w < windows; ++w) {
      for (const auto& key : cache_windows_[w]) {
        auto it = cache_.find(key);
        if (it != cache_.end() && it->second.topic == topic) {
          // Cache keys are hashes, so the wire id is recomputed from the cached message.
          ids.push_back(message_id_of(it->second.message));
        }
      }
    }
    if (ids.empty()) return;
    // Mesh or fanout members are excluded, since they already receive these messages in full.
    auto candidates = candidates_for(topic, exclude, now, false);
    const auto by_factor =
        static_cast<std::size_t>(std::ceil(config_.gossip_factor * candidates.size()));
    // For example, gossip_factor 0.25 with 10 candidates gives 3, which is raised to gossip_lazy
    // when that is higher, such as 6.
    const std::size_t count = std::max(config_.gossip_lazy, by_factor);
    for (const auto& peer : choose(std::move(candidates), count)) {
      std::vector<Bytes> sample = ids;
      // When the ids exceed max_ihave_length, each chosen peer gets its own random sample of them.
      if (sample.size() > config_.max_ihave_length) {
        std::shuffle(sample.begin(), sample.end(), random_);
        sample.resize(config_.max_ihave_length);
      }
      outgoing(peer).control.ihave.push_back({topic, std::move(sample)});
    }
  };
  for (const auto& [topic, members] : mesh_) gossip_topic(topic, members);
  for (const auto& [topic, members] : fanout_) gossip_topic(topic, members);
}

std::vector<std::pair<PeerId, GossipRpc>> GossipRouter::take_outgoing() {
  std::vector<std::pair<PeerId, GossipRpc>> out;
  out.reserve(outgoing_.size());
  for (auto& [peer, rpc] : outgoing_) {
    // Peers whose RPC is empty are skipped, and the whole map is cleared afterwards.
    if (!rpc.empty()) out.emplace_back(peer, std::move(rpc));
  }
  outgoing_.clear();
  return out;
}

std::vector<SwarmEvent> GossipRouter::take_events() {
  std::vector<SwarmEvent> out;
  // Hands over every event and leaves the router's list empty.
  out.swap(events_);
  return out;
}

}  // namespace qv::p2p
