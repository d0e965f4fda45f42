// Relay discovery and dialling; see relay_discovery.h. The charset decoding follows the WHATWG
// Encoding Standard, which is how HTTP clients turn a body into text: BOM sniffing first, then
// the label, with errors replaced rather than refused. The labels that standard reads otherwise
// than ICU (the latin1 and ASCII family as windows-1252) are decoded here; every other charset
// goes to ICU's converters.
#include "node/relay_discovery.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/bson_reader.h"
#include "chain/json_writer.h"
#include "common/utf8.h"
#include "node/charset_decoding.h"
#include "node/http_client.h"
#include "wire/relay_records.h"

namespace qv::node {
namespace {

// The UTF-8 encoding of U+FFFD, used when UTF-16 decoding yields nothing at all.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodes cp as UTF-8 using one to four bytes, chosen by its range. Example: cp 0xE9 is below
// 0x800, giving 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9, so the output is C3 A9.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An unpaired surrogate, or an odd byte at the end, becomes U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  // When decode_charset returns no value, the whole result is the single replacement character,
  // not a partial text.
  return decode_charset(bytes, big_endian ? "UTF-16BE" : "UTF-16LE")
      .value_or(std::string(kReplacement));
}

// windows-1252, which the Encoding Standard uses for every latin1 and ASCII label: the bytes
// 0x80-0x9F are typographic characters, the rest map to the same code point.
std::string decode_windows_1252(std::string_view bytes) {
  // Indexed by b-0x80 for bytes 0x80 to 0x9F. For example, byte 0x85 reads kHigh[5].
  static constexpr std::array<std::uint16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  // Reserving one byte per input byte covers pure ASCII; higher bytes grow the string to two or
  // three bytes each.
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    append_code_point(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b);
  }
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims only spaces and tabs from both ends, which is the whitespace allowed around Content-Type
// parameters.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The charset parameter of a Content-Type value, lower-cased; "" when there is none.
std::string charset_of(std::string_view content_type) {
  // Walks the parameters between semicolons and stops at the first one named charset, with the
  // name compared case-insensitively. Trace for `text/html; charset="UTF-8"`: the parameter is
  // `charset="UTF-8"`, its value loses the quotes, and the result is "utf-8".
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    std::string_view parameter = trim_blanks(content_type.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos &&
        lower_ascii(trim_blanks(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim_blanks(parameter.substr(equals + 1));
      // Quotes are stripped only when both ends carry one; a single stray quote stays in the
      // label.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return lower_ascii(trim_blanks(value));
    }
    // When end is npos the loop ends, so a value with no charset parameter gives "".
    start = end;
  }
  return "";
}

enum class Charset { utf8, utf16le, utf16be, windows1252, other };

Charset charset_from_label(const std::string& label) {
  static const std::array<std::string_view, 20> kLatin = {
      "iso-8859-1",      "iso8859-1",      "iso_8859-1",      "latin1",      "l1",
      "us-ascii",        "ascii",          "windows-1252",    "cp1252",      "x-cp1252",
      "cp819",           "ibm819",         "iso-ir-100",      "csisolatin1", "iso88591",
      "iso_8859-1:1987", "ansi_x3.4-1968", "iso-8859-1:1987", "cp367",       "ibm367"};
  // A bare "utf-16" and its aliases count as little-endian; only the two labels on the next check
  // are big-endian.
  if (label == "utf-16le" || label == "utf-16" || label == "ucs-2" || label == "unicode" ||
      label == "csunicode" || label == "iso-10646-ucs-2" || label == "unicodefeff")
    return Charset::utf16le;
  if (label == "utf-16be" || label == "unicodefffe") return Charset::utf16be;
  for (std::string_view latin : kLatin)
    if (label == latin) return Charset::windows1252;
  // An empty label, meaning no charset parameter, is read as UTF-8, as is any body whose label is
  // utf-8 or utf8.
  return label.empty() || label == "utf-8" || label == "utf8" ? Charset::utf8 : Charset::other;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  // A byte-order mark wins over the Content-Type label and is removed before decoding. EF BB BF
  // means UTF-8, FE FF means UTF-16BE, and FF FE means UTF-16LE.
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  const std::string label = charset_of(content_type);
  switch (charset_from_label(label)) {
    case Charset::other:
      // When ICU gives no text for an unrecognised label, the body falls through to lossy UTF-8.
      if (std::optional<std::string> text = decode_charset(body, label)) return std::move(*text);
      break;
    case Charset::utf16le:
      return decode_utf16(body, false);
    case Charset::utf16be:
      return decode_utf16(body, true);
    case Charset::windows1252:
      return decode_windows_1252(body);
    case Charset::utf8:
      break;
  }
  return utf8_lossy(body);
}

Status fetch_relay_list(const store::Database& database, std::string_view web_service_host,
                        const RelayListLimits& limits) {
  HttpRequest request;
  // The URL is always HTTPS, built from the configured host followed by kRelayListPath.
  request.url = "https://" + std::string(web_service_host) + std::string(kRelayListPath);
  request.timeout = limits.deadline;
  request.stall_timeout = limits.stall_timeout;
  const HttpAnswer answer = http_fetch_whole(request, limits.max_body_bytes);
  // The status code is not looked at: an error page is read like any other body. A body past
  // the limit stops the transfer and counts as no answer, like one cut off.
  if (answer.outcome.kind != HttpOutcome::Kind::answered)
    return Error{"Error from getting data - addresses(50)"};
  const store::Collection relays = database.collection("relays");
  const std::string text = decode_body_text(answer.body, answer.outcome.head.content_type);
  Result<wire::Addresses> addresses = wire::addresses_from_json(text);
  if (!addresses.ok()) return Error{"Error while cast response to json - addresses(47)"};
  // Both a status other than "success" and an empty relay list give the same "no relay" text.
  if (addresses->status != "success" || addresses->data.empty())
    return Error{"there is no any relay in the network! please try later."};
  // Relays are inserted one by one. A failed insert returns at once, and the relays inserted
  // before it stay stored.
  for (const wire::Address& address : addresses->data) {
    const chain::BsonDocument document = wire::relay_to_document(wire::relay_from_address(address));
    if (!relays.insert_one(store::Document::copy_of(*document)).ok())
      return Error{"Failed to store relay in relays collection"};
  }
  return ok_status();
}

Status dial_relays(const store::Database& database, consensus::Network& network,
                   consensus::RandomSource& random, EventSink& events) {
  std::string payload;
  chain::append_json_string("Relays found, Start dialing...", payload);
  // A refused "status" emission ends the dialling before the database is read.
  QV_TRY_STATUS(events.emit("status", std::move(payload)));

  const store::Collection relays = database.collection("relays");
  std::vector<chain::Relay> stored;
  Result<store::Cursor> cursor = relays.find(store::Document{});
  if (!cursor.ok()) return Error{"Failed to read stored relays"};
  // Reads every stored relay into memory. A cursor error, or any one document that can't be read
  // as a relay, fails the whole call.
  while (true) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok()) return Error{"Failed to read stored relays"};
    if (!next->has_value()) break;
    Result<chain::Relay> relay = chain::read_relay_bson(*(*next)->bson());
    if (!relay.ok()) return Error{"Failed to read stored relays"};
    stored.push_back(std::move(*relay));
  }
  if (stored.empty()) return Error{"There is no relay to dial"};

  // One relay is picked at random from all stored relays.
  const chain::Relay& picked = stored[consensus::choose_index(random, stored.size())];
  store::Document by_addr;
  // The key length of -1 tells libbson that "addr" is NUL-terminated. The value's length is passed
  // explicitly.
  bson_append_utf8(by_addr.mutable_bson(), "addr", -1, picked.addr.data(),
                   static_cast<int>(picked.addr.size()));
  // Only one document matching the address is removed from "relays". This happens before dialling,
  // so the picked relay is gone from that collection whether or not the dial succeeds.
  if (!relays.delete_one(by_addr).ok())
    return Error{"random relay has problem for deleting-(swarm/dialing 132)"};
  const store::Collection in_use = database.collection("relay");
  // The "relay" collection is emptied and then given only the picked relay, so it holds at most
  // one entry.
  if (!in_use.delete_many(store::Document{}).ok())
    return Error{"Deleting connected relays problem-(swarm/addresses 129)"};
  const chain::BsonDocument document = wire::relay_to_document(picked);
  if (!in_use.insert_one(store::Document::copy_of(*document)).ok())
    return Error{"error from insert of relay into mongodb-(swarm/addresses 125)"};

  const consensus::DialOutcome outcome = network.dial(picked.addr);
  switch (outcome.kind) {
    // "started" means only that a dial is under way; the connection's success or failure arrives
    // later through the network's events.
    case consensus::DialOutcome::Kind::started:
      return ok_status();
    case consensus::DialOutcome::Kind::unparsable:
      return Error{"Relay address is not a valid multiaddr: " + picked.addr};
    case consensus::DialOutcome::Kind::refused:
      break;
  }
  return Error{"Dialing relay was refused: " + outcome.error};
}

}  // namespace qv::node
