// The gossipsub RPC protobuf and message signatures; see gossipsub_rpc.h.
#include "p2p/gossipsub_rpc.h"

#include <string_view>

#include "p2p/protobuf.h"
#include "p2p/varint.h"

namespace qv::p2p {
namespace {

// Field numbers of the RPC protobuf.
namespace rpc_field {
constexpr std::uint32_t subscriptions = 1, publish = 2, control = 3;
}
namespace sub_field {
constexpr std::uint32_t subscribe = 1, topic = 2;
}
namespace message_field {
constexpr std::uint32_t from = 1, data = 2, seqno = 3, topic = 4, signature = 5, key = 6;
}
namespace control_field {
constexpr std::uint32_t ihave = 1, iwant = 2, graft = 3, prune = 4, idontwant = 5;
}
namespace prune_field {
constexpr std::uint32_t topic = 1, peers = 2, backoff = 3;
}

constexpr std::string_view kSignaturePrefix = "libp2p-pubsub:";

// Builds the protobuf body of one message in field-number order, writing `from` and `seqno` only
// when present but `data` and `topic` always, even when empty. With `with_signature` false it
// yields the body that gets signed; `signature` and `key` are left out there because a signature
// cannot cover itself.
Bytes encode_message(const GossipWireMessage& message, bool with_signature) {
  ProtobufWriter writer;
  if (message.from) writer.add_bytes(message_field::from, *message.from);
  writer.add_bytes(message_field::data, message.data);
  if (message.seqno) writer.add_bytes(message_field::seqno, *message.seqno);
  writer.add_string(message_field::topic, message.topic);
  if (with_signature) {
    if (message.signature) writer.add_bytes(message_field::signature, *message.signature);
    if (message.key) writer.add_bytes(message_field::key, *message.key);
  }
  return std::move(writer).bytes();
}

// Copies the raw bytes into a string as they are, with no check that they form valid text, so
// topics may hold any bytes.
std::string to_string(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes to_bytes(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// A known field number with the wrong wire type fails the whole RPC rather than being skipped,
// unlike unknown field numbers, which the handlers ignore.
Status expect_bytes(const ProtobufField& field) {
  if (field.type != WireType::length_delimited) return Error{"gossipsub rpc is malformed"};
  return {};
}

Status expect_varint(const ProtobufField& field) {
  if (field.type != WireType::varint) return Error{"gossipsub rpc is malformed"};
  return {};
}

// Walks every field of `bytes`, handing each to `handle`; unknown fields are the handler's to
// ignore.
template <typename Handler>
Status for_each_field(ByteView bytes, Handler&& handle) {
  // `next()` yields an error on malformed input, an empty optional at the clean end of the bytes,
  // or the next field; the first error from the reader or from `handle` stops the walk and is
  // returned.
  ProtobufReader reader(bytes);
  for (;;) {
    auto field = reader.next();
    if (!field) return field.take_error();
    if (!field->has_value()) return {};
    QV_TRY_STATUS(handle(**field));
  }
}

// A field that appears more than once overwrites the earlier value, so the last one wins. Absent
// fields stay unset or empty here; whether a message is complete is decided later by
// `verify_gossip_message`.
Result<GossipWireMessage> decode_message(ByteView bytes) {
  GossipWireMessage message;
  Status status = for_each_field(bytes, [&](const ProtobufField& field) -> Status {
    switch (field.number) {
      case message_field::from:
        QV_TRY_STATUS(expect_bytes(field));
        message.from = to_bytes(field.bytes);
        break;
      case message_field::data:
        QV_TRY_STATUS(expect_bytes(field));
        message.data = to_bytes(field.bytes);
        break;
      case message_field::seqno:
        QV_TRY_STATUS(expect_bytes(field));
        message.seqno = to_bytes(field.bytes);
        break;
      case message_field::topic:
        QV_TRY_STATUS(expect_bytes(field));
        message.topic = to_string(field.bytes);
        break;
      case message_field::signature:
        QV_TRY_STATUS(expect_bytes(field));
        message.signature = to_bytes(field.bytes);
        break;
      case message_field::key:
        QV_TRY_STATUS(expect_bytes(field));
        message.key = to_bytes(field.bytes);
        break;
      default:
        break;
    }
    return {};
  });
  if (!status) return status.take_error();
  return message;
}

// Shared by IHAVE (topic in field 1, ids in field 2) and by IWANT and IDONTWANT (ids in field 1,
// no topic); with `topic` null the `topic_field` argument is never compared.
Result<std::vector<Bytes>> decode_ids(ByteView bytes, std::uint32_t ids_field, std::string* topic,
                                      std::uint32_t topic_field) {
  std::vector<Bytes> ids;
  Status status = for_each_field(bytes, [&](const ProtobufField& field) -> Status {
    if (field.number == ids_field) {
      QV_TRY_STATUS(expect_bytes(field));
      ids.push_back(to_bytes(field.bytes));
    } else if (topic != nullptr && field.number == topic_field) {
      QV_TRY_STATUS(expect_bytes(field));
      *topic = to_string(field.bytes);
    }
    return {};
  });
  if (!status) return status.take_error();
  return ids;
}

// Each control entry is appended to the vectors of `control`, so several control fields in one RPC
// add up instead of replacing one another.
Status decode_control(ByteView bytes, GossipControl& control) {
  return for_each_field(bytes, [&](const ProtobufField& field) -> Status {
    switch (field.number) {
      case control_field::ihave: {
        QV_TRY_STATUS(expect_bytes(field));
        GossipIHave ihave;
        auto ids = decode_ids(field.bytes, 2, &ihave.topic, 1);
        if (!ids) return ids.take_error();
        ihave.message_ids = std::move(*ids);
        control.ihave.push_back(std::move(ihave));
        break;
      }
      case control_field::iwant: {
        QV_TRY_STATUS(expect_bytes(field));
        auto ids = decode_ids(field.bytes, 1, nullptr, 0);
        if (!ids) return ids.take_error();
        control.iwant.push_back({std::move(*ids)});
        break;
      }
      case control_field::graft: {
        QV_TRY_STATUS(expect_bytes(field));
        GossipGraft graft;
        QV_TRY_STATUS(for_each_field(field.bytes, [&](const ProtobufField& inner) -> Status {
          if (inner.number == 1) {
            QV_TRY_STATUS(expect_bytes(inner));
            graft.topic = to_string(inner.bytes);
          }
          return {};
        }));
        control.graft.push_back(std::move(graft));
        break;
      }
      case control_field::prune: {
        QV_TRY_STATUS(expect_bytes(field));
        GossipPrune prune;
        QV_TRY_STATUS(for_each_field(field.bytes, [&](const ProtobufField& inner) -> Status {
          if (inner.number == prune_field::topic) {
            QV_TRY_STATUS(expect_bytes(inner));
            prune.topic = to_string(inner.bytes);
          } else if (inner.number == prune_field::backoff) {
            QV_TRY_STATUS(expect_varint(inner));
            // A backoff that is absent stays unset, which the encoder mirrors by writing field 3
            // only when it holds a value.
            prune.backoff_seconds = inner.varint;
          }
          // Peer exchange records (prune_field::peers) are not used: this router never dials
          // the peers a pruning peer suggests.
          return {};
        }));
        control.prune.push_back(std::move(prune));
        break;
      }
      case control_field::idontwant: {
        QV_TRY_STATUS(expect_bytes(field));
        auto ids = decode_ids(field.bytes, 1, nullptr, 0);
        if (!ids) return ids.take_error();
        control.idontwant.push_back({std::move(*ids)});
        break;
      }
      default:
        break;
    }
    return {};
  });
}

// Each id becomes its own repeated field with the same number, so an empty list writes nothing.
void add_ids(ProtobufWriter& writer, std::uint32_t field, const std::vector<Bytes>& ids) {
  for (const auto& id : ids) writer.add_bytes(field, id);
}

}  // namespace

// Sections go out as subscriptions, then messages (with signature and key), then one control
// field; `decode_gossip_rpc` accepts them in any order.
Bytes encode_gossip_rpc(const GossipRpc& rpc) {
  ProtobufWriter writer;
  for (const auto& subscription : rpc.subscriptions) {
    ProtobufWriter sub;
    // The subscribe flag is always written, as 1 or 0, so an unsubscribe is explicit on the wire.
    sub.add_varint(sub_field::subscribe, subscription.subscribe ? 1 : 0);
    sub.add_string(sub_field::topic, subscription.topic);
    writer.add_bytes(rpc_field::subscriptions, sub.bytes());
  }
  for (const auto& message : rpc.messages) {
    writer.add_bytes(rpc_field::publish, encode_message(message, true));
  }
  // An RPC with no control entries carries no control field at all, keeping message-only frames
  // smaller.
  if (!rpc.control.empty()) {
    ProtobufWriter control;
    for (const auto& ihave : rpc.control.ihave) {
      ProtobufWriter inner;
      inner.add_string(1, ihave.topic);
      add_ids(inner, 2, ihave.message_ids);
      control.add_bytes(control_field::ihave, inner.bytes());
    }
    for (const auto& iwant : rpc.control.iwant) {
      ProtobufWriter inner;
      add_ids(inner, 1, iwant.message_ids);
      control.add_bytes(control_field::iwant, inner.bytes());
    }
    for (const auto& graft : rpc.control.graft) {
      ProtobufWriter inner;
      inner.add_string(1, graft.topic);
      control.add_bytes(control_field::graft, inner.bytes());
    }
    for (const auto& prune : rpc.control.prune) {
      ProtobufWriter inner;
      inner.add_string(prune_field::topic, prune.topic);
      if (prune.backoff_seconds) inner.add_varint(prune_field::backoff, *prune.backoff_seconds);
      control.add_bytes(control_field::prune, inner.bytes());
    }
    for (const auto& idontwant : rpc.control.idontwant) {
      ProtobufWriter inner;
      add_ids(inner, 1, idontwant.message_ids);
      control.add_bytes(control_field::idontwant, inner.bytes());
    }
    writer.add_bytes(rpc_field::control, control.bytes());
  }
  return std::move(writer).bytes();
}

// Malformed bytes or a wrong wire type on a known field fail the whole RPC. Fields with unknown
// numbers are skipped.
Result<GossipRpc> decode_gossip_rpc(ByteView bytes) {
  GossipRpc rpc;
  Status status = for_each_field(bytes, [&](const ProtobufField& field) -> Status {
    switch (field.number) {
      case rpc_field::subscriptions: {
        QV_TRY_STATUS(expect_bytes(field));
        GossipSubscriptionChange change;
        bool has_topic = false;
        QV_TRY_STATUS(for_each_field(field.bytes, [&](const ProtobufField& inner) -> Status {
          if (inner.number == sub_field::subscribe) {
            QV_TRY_STATUS(expect_varint(inner));
            change.subscribe = inner.varint != 0;
          } else if (inner.number == sub_field::topic) {
            QV_TRY_STATUS(expect_bytes(inner));
            change.topic = to_string(inner.bytes);
            has_topic = true;
          }
          return {};
        }));
        // A subscription change without a topic field is dropped silently rather than failing the
        // RPC.
        if (has_topic) rpc.subscriptions.push_back(std::move(change));
        break;
      }
      case rpc_field::publish: {
        QV_TRY_STATUS(expect_bytes(field));
        auto message = decode_message(field.bytes);
        if (!message) return message.take_error();
        rpc.messages.push_back(std::move(*message));
        break;
      }
      case rpc_field::control:
        QV_TRY_STATUS(expect_bytes(field));
        QV_TRY_STATUS(decode_control(field.bytes, rpc.control));
        break;
      default:
        break;
    }
    return {};
  });
  if (!status) return status.take_error();
  return rpc;
}

// Gives the bytes one message adds to an RPC: the one-byte tag of field 2, the varint length and
// the body. For a 300-byte body the length takes 2 bytes, giving 1 + 2 + 300 = 303.
std::size_t encoded_message_size(const GossipWireMessage& message) {
  const std::size_t body = encode_message(message, true).size();
  return 1 + encode_varint(body).size() + body;
}

// Overwrites `from` with the author's peer id and clears `key`, so a verifier has to recover the
// public key from that id. The signature covers the prefix plus the body without signature and
// key, so `data`, `seqno` and `topic` must already be final: changing any of them afterwards makes
// verification fail. `seqno` itself is not set here.
void sign_gossip_message(GossipWireMessage& message, const Keypair& author) {
  message.from = PeerId::from_public_key(author.public_key()).bytes();
  message.key.reset();
  Bytes signed_bytes(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const Bytes body = encode_message(message, false);
  signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
  message.signature = author.sign(signed_bytes);
}

// Rejects in a fixed order: no author, a seqno that is absent or not exactly 8 bytes, no
// signature, an author that is not a valid peer id, then a key that fails to decode or match the
// author. Without a key it falls back to the key embedded in the peer id.
Result<PeerId> verify_gossip_message(const GossipWireMessage& message) {
  if (!message.from) return Error{"gossip message has no author"};
  if (!message.seqno || message.seqno->size() != 8) {
    return Error{"gossip message has no valid sequence number"};
  }
  if (!message.signature) return Error{"gossip message is not signed"};
  auto author = PeerId::from_bytes(*message.from);
  if (!author) return Error{"gossip message author is not a valid peer id"};
  PublicKey key;
  if (message.key) {
    auto decoded = PublicKey::decode(*message.key);
    if (!decoded || !author->matches(*decoded)) {
      return Error{"gossip message key does not match its author"};
    }
    key = std::move(*decoded);
  } else {
    auto embedded = author->embedded_key();
    if (!embedded) return Error{"gossip message author key is unknown"};
    key = std::move(*embedded);
  }
  // The signed bytes are rebuilt from the decoded fields rather than from the bytes received, so a
  // signature verifies only if the signer encoded the same fields in this same order, with nothing
  // extra.
  Bytes signed_bytes(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const Bytes body = encode_message(message, false);
  signed_bytes.insert(signed_bytes.end(), body.begin(), body.end());
  if (!key.verify(signed_bytes, *message.signature)) {
    return Error{"gossip message signature is invalid"};
  }
  // On success the returned author is the peer id taken from `from`.
  return std::move(*author);
}

}  // namespace qv::p2p
