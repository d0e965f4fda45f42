// The node's messages in JSON; see messages.h. Built on the chain's reading core, so records
// inside messages (transactions, block messages) and the message records themselves follow one
// set of rules and one nesting budget.
#include "wire/messages.h"

#include <array>

#include "chain/json_reader.h"
#include "chain/json_writer.h"

namespace qv::wire {
namespace {

using chain::JsonReader;
using chain::JsonRecordShape;

constexpr std::size_t kInitialBuffer = 128;

// ---- Writing.

void write_key(std::string_view key, std::string& out) {
  // The key is written without escaping, so it is meant for the fixed field and variant names of
  // this file.
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void write_bool(bool value, std::string& out) { out.append(value ? "true" : "false"); }

// Opens the outer object of an enum value as {"Name": ; the caller adds the closing brace after
// the payload.
void write_variant(std::string_view name, std::string& out) {
  out.push_back('{');
  write_key(name, out);
}

// ---- Reading values the chain core has no reader for.

// true or false; any other value is an invalid type.
bool read_bool_json(JsonReader& reader, bool& out) {
  const int next = reader.peek();
  if (next == 't' || next == 'f') {
    // skip_value checks the literal is exactly true or false.
    if (!reader.skip_value()) return false;
    out = next == 't';
    return true;
  }
  return reader.invalid_type("a boolean");
}

// null gives none; otherwise a signed 64-bit integer.
bool read_optional_i64_json(JsonReader& reader, std::optional<std::int64_t>& out) {
  // A value starting with n is taken as null: skip_value consumes it and the result is none.
  if (reader.peek() == 'n') {
    if (!reader.skip_value()) return false;
    out.reset();
    return true;
  }
  std::int64_t value = 0;
  if (!chain::read_i64_json(reader, value)) return false;
  out = value;
  return true;
}

// ---- Record shapes, fields in declaration order.

constexpr std::array<std::string_view, 2> kOutnodeFields = {"peerid", "leader"};
// Each shape gives the record's name, a text naming its field count and its fields in order; the
// callbacks passed to read_record receive the position of a field in that list as `index`.
constexpr JsonRecordShape kOutnodeShape = {"struct Outnode", "struct Outnode with 2 elements",
                                           kOutnodeFields};
constexpr std::array<std::string_view, 1> kValidatorReqFields = {"peerid"};
constexpr JsonRecordShape kValidatorReqShape = {
    "struct ValidatorReq", "struct ValidatorReq with 1 element", kValidatorReqFields};
constexpr std::array<std::string_view, 3> kRelaySyncFields = {"peerid", "wallet", "p2p"};
constexpr JsonRecordShape kRelaySyncShape = {"struct RelaySync", "struct RelaySync with 3 elements",
                                             kRelaySyncFields};
constexpr std::array<std::string_view, 6> kVSyncFields = {"peerid",  "msg", "wallet",
                                                          "waiting", "ip",  "join_date"};
constexpr JsonRecordShape kVSyncShape = {"struct VSync", "struct VSync with 6 elements",
                                         kVSyncFields};
constexpr std::array<std::string_view, 4> kHandshakeFields = {"wallet", "first_node", "is_alone",
                                                              "status"};
constexpr JsonRecordShape kHandshakeShape = {"struct Handshake", "struct Handshake with 4 elements",
                                             kHandshakeFields};

// Index 0 is peerid and any other index is leader, matching kOutnodeFields.
bool read_outnode(JsonReader& reader, Outnode& out) {
  return reader.read_record(kOutnodeShape, [&out](JsonReader& r, std::size_t index) {
    return index == 0 ? chain::read_peer_id_json(r, out.peerid) : read_bool_json(r, out.leader);
  });
}

bool read_validator_req(JsonReader& reader, ValidatorReq& out) {
  return reader.read_record(kValidatorReqShape, [&out](JsonReader& r, std::size_t) {
    return chain::read_peer_id_json(r, out.peerid);
  });
}

bool read_relay_sync(JsonReader& reader, RelaySync& out) {
  return reader.read_record(kRelaySyncShape, [&out](JsonReader& r, std::size_t index) {
    switch (index) {
      case 0:
        return chain::read_peer_id_json(r, out.peerid);
      case 1:
        return chain::read_string_json(r, out.wallet);
      default:
        return chain::read_string_json(r, out.p2p);
    }
  });
}

// Reads field `index` of kVSyncFields; index 5 and anything larger go to join_date.
bool read_vsync_field(JsonReader& r, VSync& out, std::size_t index) {
  switch (index) {
    case 0:
      return chain::read_peer_id_json(r, out.peerid);
    case 1:
      return chain::read_string_json(r, out.msg);
    case 2:
      // The wallet is a public key, read from its JSON text form.
      return chain::public_key_from_json_text(r, out.wallet);
    case 3:
      return read_optional_i64_json(r, out.waiting);
    case 4:
      return chain::read_string_json(r, out.ip);
    default:
      return chain::read_string_json(r, out.join_date);
  }
}

// VSync is the one message record with an optional field: an absent `waiting` reads as none in
// the object form. The chain core's record reader knows only required fields, so the object form
// is read here with the same steps and messages; the array form and wrong kinds go to the core.
constexpr std::size_t kVSyncWaiting = 3;

bool read_vsync(JsonReader& reader, VSync& out) {
  // Only the object form is read here; anything else, the array form included, goes to the core
  // reader, which reports wrong kinds itself.
  if (reader.peek() != '{') {
    return reader.read_record(kVSyncShape, [&out](JsonReader& r, std::size_t index) {
      return read_vsync_field(r, out, index);
    });
  }
  if (!reader.enter_container()) return false;
  const std::size_t field_count = kVSyncFields.size();
  // seen has one bit per field of kVSyncFields, bit i set once field i has been read; six fields
  // fit easily in 64 bits.
  std::uint64_t seen = 0;
  bool first = true;
  bool ok = true;
  while (ok) {
    int c = reader.peek();
    if (c == '}') break;
    // Between entries a comma is required, and a comma followed by a closing brace fails as a
    // trailing comma.
    if (!first) {
      if (c == ',') {
        reader.advance();
        c = reader.peek();
        if (c == '}') {
          ok = reader.syntax_error("trailing comma");
          break;
        }
      } else if (c == -1) {
        ok = reader.syntax_error("EOF while parsing an object");
        break;
      } else {
        ok = reader.syntax_error("expected `,` or `}`");
        break;
      }
    }
    if (c == -1) {
      ok = reader.syntax_error("EOF while parsing a value");
      break;
    }
    if (c != '"') {
      ok = reader.syntax_error("key must be a string");
      break;
    }
    // first is cleared only once a key has begun, so a comma before the first entry fails at the
    // key check.
    first = false;
    std::string_view key;
    if (!reader.read_string_view(key)) {
      ok = false;
      break;
    }
    // index stays at field_count for a key that is not a VSync field; such a key's value is
    // skipped.
    std::size_t index = field_count;
    for (std::size_t i = 0; i < field_count; ++i) {
      if (kVSyncFields[i] == key) index = i;
    }
    // Only known fields are checked for duplicates, so an unknown key may appear more than once.
    if (index < field_count && (seen >> index & 1) != 0) {
      ok = reader.fail("duplicate field `" + std::string(kVSyncFields[index]) + "`");
      break;
    }
    if (!reader.expect_colon()) {
      ok = false;
      break;
    }
    if (index < field_count) {
      ok = read_vsync_field(reader, out, index);
      // The bit is set even when the read failed; ok is then false and the loop stops, so the bit
      // is never used.
      seen |= std::uint64_t{1} << index;
    } else {
      ok = reader.skip_value();
    }
  }
  if (ok) {
    // An absent waiting clears any value `out` held before, and every other field is required.
    // Example: an object with all fields but waiting reads with waiting none, while one lacking ip
    // fails with missing field `ip`.
    if ((seen >> kVSyncWaiting & 1) == 0) out.waiting.reset();
    for (std::size_t i = 0; i < field_count; ++i) {
      if (i != kVSyncWaiting && (seen >> i & 1) == 0) {
        ok = reader.fail("missing field `" + std::string(kVSyncFields[i]) + "`");
        break;
      }
    }
  }
  // leave_container runs on every path once enter_container has succeeded, on failure too.
  reader.leave_container();
  if (!ok) {
    // On failure, a closing brace at the point where reading stopped is stepped over before
    // place_error runs.
    if (reader.peek() == '}') reader.advance();
    reader.place_error();
    return false;
  }
  reader.advance();  // the closing brace
  return true;
}

// Joins the names in backticks. Example: {"Yes", "No"} gives `Yes` or `No`; three or more names
// are joined with commas only, such as `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text.append(i + 1 == names.size() && names.size() == 2 ? " or " : ", ");
    text.append("`").append(names[i]).append("`");
  }
  return text;
}

// Example: "Maybe" against kFirstNodeNames gives unknown variant `Maybe`, expected `Yes` or `No`;
// with more than two names the list is prefixed by "one of ".
bool unknown_variant(JsonReader& reader, std::string_view name,
                     std::span<const std::string_view> names) {
  std::string message = "unknown variant `";
  message.append(name).append("`, expected ");
  if (names.size() > 2) message.append("one of ");
  message.append(one_of(names));
  return reader.fail_here(std::move(message));
}

constexpr std::array<std::string_view, 2> kFirstNodeNames = {"Yes", "No"};

// Accepts the bare string form "Yes" or "No" and the object form {"Yes":null}; any other kind of
// value is an invalid type.
bool read_first_node(JsonReader& reader, FirstNode& out) {
  auto pick = [&](std::string_view name) {
    if (name == "Yes") {
      out = FirstNode::Yes;
      return true;
    }
    if (name == "No") {
      out = FirstNode::No;
      return true;
    }
    return unknown_variant(reader, name, kFirstNodeNames);
  };
  const int next = reader.peek();
  if (next == '"') {
    std::string_view name;
    if (!reader.read_string_view(name)) return false;
    return pick(std::string(name));
  }
  if (next != '{') return reader.invalid_type("enum FirstNode");
  if (!reader.enter_container()) return false;
  bool ok = [&] {
    if (reader.peek() != '"') return reader.syntax_error("key must be a string");
    std::string name;
    if (!reader.read_string(name)) return false;
    // The name is checked before the colon, so an unknown name fails before its value is looked
    // at.
    if (!pick(name)) return false;
    if (!reader.expect_colon()) return false;
    // A variant without payload carries null in the object form.
    if (reader.peek() != 'n') return reader.invalid_type("unit variant");
    if (!reader.skip_value()) return false;
    const int close = reader.peek();
    if (close == '}') {
      reader.advance();
      return true;
    }
    if (close < 0) return reader.syntax_error("EOF while parsing an object");
    // Anything but the closing brace after the null, such as a second entry, fails as expected
    // value.
    return reader.syntax_error("expected value");
  }();
  reader.leave_container();
  return ok;
}

// Fields follow kHandshakeFields; first_node goes through the enum reader above, so both of its
// forms are accepted.
bool read_handshake(JsonReader& reader, Handshake& out) {
  return reader.read_record(kHandshakeShape, [&out](JsonReader& r, std::size_t index) {
    switch (index) {
      case 0:
        return chain::read_string_json(r, out.wallet);
      case 1:
        return read_first_node(r, out.first_node);
      case 2:
        return read_bool_json(r, out.is_alone);
      default:
        return chain::read_string_json(r, out.status);
    }
  });
}

// An enumeration whose variants all carry a payload: an object of exactly one entry keyed by
// the variant name. `read_payload(reader, index)` reads the payload of variant `index`.
template <typename ReadPayload>
bool read_payload_enum(JsonReader& reader, std::string_view enum_name,
                       std::span<const std::string_view> names, ReadPayload&& read_payload) {
  // EOF is checked first so an empty input fails with a syntax error and not a type error.
  const int next = reader.peek();
  if (next < 0) return reader.syntax_error("EOF while parsing a value");
  if (next == '"') {
    // A bare name is a variant without payload, which none of these variants is.
    std::string name;
    if (!reader.read_string(name)) return false;
    // A known name given bare fails as a type error, kept apart from an unknown name, which fails
    // as unknown variant.
    for (const auto& known : names) {
      if (known == name) {
        return reader.fail_here("invalid type: unit variant, expected newtype variant");
      }
    }
    return unknown_variant(reader, name, names);
  }
  if (next != '{') return reader.syntax_error("expected value");
  (void)enum_name;
  if (!reader.enter_container()) return false;
  bool ok = [&] {
    const int key = reader.peek();
    if (key < 0) return reader.syntax_error("EOF while parsing an object");
    if (key != '"') return reader.syntax_error("key must be a string");
    std::string name;
    if (!reader.read_string(name)) return false;
    // index is the position of the matching name; an unknown name fails before the colon is read.
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) index = i;
    }
    if (index == names.size()) return unknown_variant(reader, name, names);
    if (!reader.expect_colon()) return false;
    if (!read_payload(reader, index)) return false;
    // The object holds exactly one entry, so a comma or a second key after the payload fails here.
    const int close = reader.peek();
    if (close == '}') {
      reader.advance();
      return true;
    }
    if (close < 0) return reader.syntax_error("EOF while parsing an object");
    return reader.syntax_error("expected value");
  }();
  reader.leave_container();
  return ok;
}

// Positions must follow the order of GossipMessage's alternatives: gossip_variant_name indexes
// this array by the variant's index, and gossip_message_from_json picks the payload reader by the
// same position.
constexpr std::array<std::string_view, 6> kGossipNames = {
    "BlockMessage", "Transaction", "Outnode", "SyncMessage", "ValidatorReq", "RelaySync"};
// The same rule holds for NodeRequest; note that Outnode travels here as OutNode.
constexpr std::array<std::string_view, 5> kRequestNames = {
    "Handshake", "Transaction", "StartSyncing", "OutNode", "SyncMessage"};

// Turns the error the reader recorded into an Error carrying its text.
Error to_error(JsonReader& reader) { return Error{reader.take_error().to_string()}; }

}  // namespace

std::string_view gossip_variant_name(const GossipMessage& message) {
  return kGossipNames[message.index()];
}

std::string_view request_variant_name(const NodeRequest& request) {
  return kRequestNames[request.index()];
}

// Writes {"peerid":"…","leader":true} or false for leader; the peer id goes out through its text
// form and JSON string escaping.
void write_outnode_json(const Outnode& record, std::string& out) {
  out.push_back('{');
  write_key("peerid", out);
  chain::append_json_string(record.peerid.to_text(), out);
  out.push_back(',');
  write_key("leader", out);
  write_bool(record.leader, out);
  out.push_back('}');
}

void write_validator_req_json(const ValidatorReq& record, std::string& out) {
  out.push_back('{');
  write_key("peerid", out);
  chain::append_json_string(record.peerid.to_text(), out);
  out.push_back('}');
}

void write_relay_sync_json(const RelaySync& record, std::string& out) {
  out.push_back('{');
  write_key("peerid", out);
  chain::append_json_string(record.peerid.to_text(), out);
  out.push_back(',');
  write_key("wallet", out);
  chain::append_json_string(record.wallet, out);
  out.push_back(',');
  write_key("p2p", out);
  chain::append_json_string(record.p2p, out);
  out.push_back('}');
}

void write_vsync_json(const VSync& record, std::string& out) {
  out.push_back('{');
  write_key("peerid", out);
  chain::append_json_string(record.peerid.to_text(), out);
  out.push_back(',');
  write_key("msg", out);
  chain::append_json_string(record.msg, out);
  out.push_back(',');
  write_key("wallet", out);
  // The wallet's text is written straight between quotes rather than through append_json_string.
  out.push_back('"');
  record.wallet.append_text(out);
  out.push_back('"');
  out.push_back(',');
  write_key("waiting", out);
  // An absent waiting is written as null, which read_optional_i64_json reads back as none.
  if (record.waiting) {
    out.append(std::to_string(*record.waiting));
  } else {
    out.append("null");
  }
  out.push_back(',');
  write_key("ip", out);
  chain::append_json_string(record.ip, out);
  out.push_back(',');
  write_key("join_date", out);
  chain::append_json_string(record.join_date, out);
  out.push_back('}');
}

void write_handshake_json(const Handshake& record, std::string& out) {
  out.push_back('{');
  write_key("wallet", out);
  chain::append_json_string(record.wallet, out);
  out.push_back(',');
  write_key("first_node", out);
  // first_node goes out in the bare string form, one of the two forms read_first_node accepts.
  out.append(record.first_node == FirstNode::Yes ? "\"Yes\"" : "\"No\"");
  out.push_back(',');
  write_key("is_alone", out);
  write_bool(record.is_alone, out);
  out.push_back(',');
  write_key("status", out);
  chain::append_json_string(record.status, out);
  out.push_back('}');
}

// Example: an Outnode message comes out as {"Outnode":{"peerid":"…","leader":true}}; write_variant
// opens the outer object and its closing brace is appended after the payload.
std::string write_gossip_message_json(const GossipMessage& message) {
  std::string out;
  out.reserve(kInitialBuffer);
  write_variant(gossip_variant_name(message), out);
  std::visit(
      [&out](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, chain::BlockMessage>) {
          chain::write_block_message_json(payload, out);
        } else if constexpr (std::is_same_v<T, chain::Transaction>) {
          chain::write_transaction_json(payload, out);
        } else if constexpr (std::is_same_v<T, Outnode>) {
          write_outnode_json(payload, out);
        } else if constexpr (std::is_same_v<T, VSync>) {
          write_vsync_json(payload, out);
        } else if constexpr (std::is_same_v<T, ValidatorReq>) {
          write_validator_req_json(payload, out);
        } else {
          // Any alternative not matched above is written as a RelaySync.
          write_relay_sync_json(payload, out);
        }
      },
      message);
  out.push_back('}');
  return out;
}

std::string write_node_request_json(const NodeRequest& request) {
  std::string out;
  out.reserve(kInitialBuffer);
  write_variant(request_variant_name(request), out);
  std::visit(
      [&out](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        // A Handshake or StartSyncing request carries only a text, written as a JSON string.
        if constexpr (std::is_same_v<T, HandshakeRequest> || std::is_same_v<T, StartSyncing>) {
          chain::append_json_string(payload.text, out);
        } else if constexpr (std::is_same_v<T, chain::Transaction>) {
          chain::write_transaction_json(payload, out);
        } else if constexpr (std::is_same_v<T, Outnode>) {
          write_outnode_json(payload, out);
        } else {
          // The remaining alternative is written as a VSync, which travels under the name
          // SyncMessage.
          write_vsync_json(payload, out);
        }
      },
      request);
  out.push_back('}');
  return out;
}

namespace {

// Reads one payload of kind Payload with `read` and makes it the variant's value.
template <typename Payload, typename Variant>
bool read_payload(JsonReader& reader, Variant& out, bool (*read)(JsonReader&, Payload&)) {
  // The payload is read into a local first, so the variant takes a new value only when the read
  // succeeds.
  Payload payload;
  if (!read(reader, payload)) return false;
  out = std::move(payload);
  return true;
}

bool read_handshake_request(JsonReader& reader, HandshakeRequest& out) {
  return chain::read_string_json(reader, out.text);
}

bool read_start_syncing(JsonReader& reader, StartSyncing& out) {
  return chain::read_string_json(reader, out.text);
}

}  // namespace

// Reads {"Variant": payload}, where the variant's position in kGossipNames picks the payload
// reader. The message must be followed by the end of the text, as expect_end checks, and any
// failure becomes one Error built from the reader's recorded error.
Result<GossipMessage> gossip_message_from_json(std::string_view text) {
  JsonReader reader(text);
  GossipMessage message;
  const bool ok = read_payload_enum(
      reader, "GossipMessage", kGossipNames, [&message](JsonReader& r, std::size_t index) {
        switch (index) {
          case 0:
            return read_payload(r, message, &chain::read_block_message_json);
          case 1:
            return read_payload(r, message, &chain::read_transaction_json);
          case 2:
            return read_payload(r, message, &read_outnode);
          case 3:
            return read_payload(r, message, &read_vsync);
          case 4:
            return read_payload(r, message, &read_validator_req);
          default:
            return read_payload(r, message, &read_relay_sync);
        }
      });
  if (!ok || !reader.expect_end()) return to_error(reader);
  return message;
}

// Works like gossip_message_from_json over kRequestNames; the Handshake and StartSyncing payloads
// are plain JSON strings.
Result<NodeRequest> request_from_json(std::string_view text) {
  JsonReader reader(text);
  NodeRequest request;
  const bool ok = read_payload_enum(
      reader, "NodeRequest", kRequestNames, [&request](JsonReader& r, std::size_t index) {
        switch (index) {
          case 0:
            return read_payload(r, request, &read_handshake_request);
          case 1:
            return read_payload(r, request, &chain::read_transaction_json);
          case 2:
            return read_payload(r, request, &read_start_syncing);
          case 3:
            return read_payload(r, request, &read_outnode);
          default:
            return read_payload(r, request, &read_vsync);
        }
      });
  if (!ok || !reader.expect_end()) return to_error(reader);
  return request;
}

// A handshake is read as a plain record, without the variant object around it.
Result<Handshake> read_handshake_json(std::string_view text) {
  JsonReader reader(text);
  Handshake handshake;
  if (!read_handshake(reader, handshake) || !reader.expect_end()) return to_error(reader);
  return handshake;
}

}  // namespace qv::wire
