// Multiaddr text and binary forms; see multiaddr.h.
#include "p2p/multiaddr.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "p2p/varint.h"

namespace qv::p2p {

namespace {

// has_value is false only for ws and wss, which take no value part in either form.
struct ProtocolName {
  MultiaddrProtocol protocol;
  std::string_view name;
  bool has_value;
};

constexpr ProtocolName kProtocols[] = {
    {MultiaddrProtocol::ip4, "ip4", true},   {MultiaddrProtocol::tcp, "tcp", true},
    {MultiaddrProtocol::ip6, "ip6", true},   {MultiaddrProtocol::dns, "dns", true},
    {MultiaddrProtocol::dns4, "dns4", true}, {MultiaddrProtocol::dns6, "dns6", true},
    {MultiaddrProtocol::p2p, "p2p", true},   {MultiaddrProtocol::ws, "ws", false},
    {MultiaddrProtocol::wss, "wss", false},
};

const ProtocolName* find_protocol(std::string_view name) {
  // "ipfs" parses to the p2p component, so to_string() always writes it back as "p2p".
  if (name == "ipfs") name = "p2p";  // the older name of the same component
  for (const auto& entry : kProtocols) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Looks up a binary protocol code. Codes not in kProtocols give nullptr.
const ProtocolName* find_protocol(std::uint64_t code) {
  for (const auto& entry : kProtocols) {
    if (static_cast<std::uint64_t>(entry.protocol) == code) return &entry;
  }
  return nullptr;
}

// Checks a component value and gives its canonical text.
Result<std::string> canonical_value(MultiaddrProtocol protocol, std::string_view value) {
  boost::system::error_code error;
  switch (protocol) {
    case MultiaddrProtocol::ip4: {
      // The parsed address is written back in the address type's own text form, so text and binary
      // input for the same address end with the same stored value.
      auto address = boost::asio::ip::make_address_v4(std::string(value), error);
      if (error) return Error{"multiaddr has an invalid ip4 address"};
      return address.to_string();
    }
    case MultiaddrProtocol::ip6: {
      // A zone ("fe80::1%eth0") has no place in the 16 bytes of the binary form, so an address
      // with one is refused rather than kept in one form and lost in the other.
      if (value.find('%') != std::string_view::npos) {
        return Error{"multiaddr has an ip6 address with a zone"};
      }
      auto address = boost::asio::ip::make_address_v6(std::string(value), error);
      if (error) return Error{"multiaddr has an invalid ip6 address"};
      return address.to_string();
    }
    case MultiaddrProtocol::tcp: {
      unsigned port = 0;
      // The whole value must be digits that fit in 0 to 65535. For example, "08080" becomes
      // "8080", while "", "80x" and "70000" fail.
      auto [end, result] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (result != std::errc() || end != value.data() + value.size() || port > 65535 ||
          value.empty()) {
        return Error{"multiaddr has an invalid tcp port"};
      }
      return std::to_string(port);
    }
    case MultiaddrProtocol::dns:
    case MultiaddrProtocol::dns4:
    case MultiaddrProtocol::dns6:
      // A slash would split the name into two text components, so it is refused. The 255 limit and
      // the non-empty rule apply to the binary form too, through from_bytes.
      if (value.empty() || value.size() > 255 || value.find('/') != std::string_view::npos) {
        return Error{"multiaddr has an invalid dns name"};
      }
      return std::string(value);
    case MultiaddrProtocol::p2p: {
      // Stored in to_text() form, so any spelling that from_text accepts comes back the same way.
      auto id = PeerId::from_text(value);
      if (!id) return Error{"multiaddr has an invalid peer id"};
      return id->to_text();
    }
    case MultiaddrProtocol::ws:
    case MultiaddrProtocol::wss:
      return std::string();
  }
  // Reached only for a protocol value that the switch does not list.
  return Error{"multiaddr has an unknown protocol"};
}

}  // namespace

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return Error{"multiaddr must start with /"};
  Multiaddr address;
  std::size_t position = 1;
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (position > text.size()) return std::nullopt;
    std::size_t end = text.find('/', position);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(position, end - position);
    position = end + 1;
    return part;
  };
  while (position < text.size()) {
    auto name = next_part();
    // An empty name in the middle, as in "//ip4", is malformed.
    if (!name || name->empty()) {
      if (position >= text.size()) break;  // a trailing slash
      return Error{"multiaddr is malformed"};
    }
    const ProtocolName* protocol = find_protocol(*name);
    if (!protocol) return Error{"multiaddr has an unknown protocol: " + std::string(*name)};
    std::string value;
    if (protocol->has_value) {
      auto part = next_part();
      // "/tcp" runs out with no value and fails here. "/tcp/" gives an empty value, which
      // canonical_value refuses.
      if (!part) return Error{"multiaddr is missing a value for " + std::string(*name)};
      auto canonical = canonical_value(protocol->protocol, *part);
      if (!canonical) return canonical.take_error();
      value = std::move(canonical).value();
    }
    address.components_.push_back({protocol->protocol, std::move(value)});
  }
  // Text with no component, such as "/", is refused, so every Multiaddr holds at least one
  // component.
  if (address.components_.empty()) return Error{"multiaddr is malformed"};
  return address;
}

// Each component is a varint protocol code followed by its value. The value is 4 bytes for ip4, 16
// for ip6, 2 for tcp and nothing for ws and wss. Every other protocol carries a varint length,
// then that many bytes.
Result<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
  Multiaddr address;
  while (!bytes.empty()) {
    auto code = decode_varint(bytes);
    if (!code) return Error{"multiaddr is malformed"};
    bytes = bytes.subspan(code->size);
    const ProtocolName* protocol = find_protocol(code->value);
    if (!protocol) return Error{"multiaddr has an unknown protocol"};
    std::string value;
    // The size is checked before slicing, so truncated input gives an error and nothing past the
    // end is read.
    auto take = [&](std::size_t size) -> Result<ByteView> {
      if (bytes.size() < size) return Error{"multiaddr is malformed"};
      ByteView part = bytes.first(size);
      bytes = bytes.subspan(size);
      return part;
    };
    switch (protocol->protocol) {
      case MultiaddrProtocol::ip4: {
        auto part = take(4);
        if (!part) return part.take_error();
        boost::asio::ip::address_v4::bytes_type raw;
        std::copy(part->begin(), part->end(), raw.begin());
        value = boost::asio::ip::address_v4(raw).to_string();
        break;
      }
      case MultiaddrProtocol::ip6: {
        auto part = take(16);
        if (!part) return part.take_error();
        boost::asio::ip::address_v6::bytes_type raw;
        std::copy(part->begin(), part->end(), raw.begin());
        value = boost::asio::ip::address_v6(raw).to_string();
        break;
      }
      case MultiaddrProtocol::tcp: {
        auto part = take(2);
        if (!part) return part.take_error();
        // Big-endian: the bytes 0x1F and 0x90 give 8080.
        value = std::to_string(((*part)[0] << 8) | (*part)[1]);
        break;
      }
      case MultiaddrProtocol::ws:
      case MultiaddrProtocol::wss:
        break;
      default: {
        auto length = decode_varint(bytes);
        if (!length) return Error{"multiaddr is malformed"};
        bytes = bytes.subspan(length->size);
        auto part = take(length->value);
        if (!part) return part.take_error();
        if (protocol->protocol == MultiaddrProtocol::p2p) {
          // The raw peer id bytes are stored as text, the same form parse() gives.
          auto id = PeerId::from_bytes(*part);
          if (!id) return Error{"multiaddr has an invalid peer id"};
          value = id->to_text();
        } else {
          // Binary names go through the same checks as text names, so both forms accept the same
          // names.
          auto name = canonical_value(
              protocol->protocol,
              std::string_view(reinterpret_cast<const char*>(part->data()), part->size()));
          if (!name) return name.take_error();
          value = std::move(name).value();
        }
      }
    }
    address.components_.push_back({protocol->protocol, std::move(value)});
  }
  if (address.components_.empty()) return Error{"multiaddr is malformed"};
  return address;
}

std::string Multiaddr::to_string() const {
  std::string text;
  for (const auto& component : components_) {
    text += '/';
    // Writes the table's name for the code. A ws or wss component gets no value segment.
    text += find_protocol(static_cast<std::uint64_t>(component.protocol))->name;
    if (component.protocol != MultiaddrProtocol::ws &&
        component.protocol != MultiaddrProtocol::wss) {
      text += '/';
      text += component.value;
    }
  }
  return text;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& component : components_) {
    // Mirrors from_bytes: the code, then a fixed-size value or a length-prefixed one.
    append_varint(out, static_cast<std::uint64_t>(component.protocol));
    switch (component.protocol) {
      case MultiaddrProtocol::ip4: {
        auto raw = boost::asio::ip::make_address_v4(component.value).to_bytes();
        out.insert(out.end(), raw.begin(), raw.end());
        break;
      }
      case MultiaddrProtocol::ip6: {
        auto raw = boost::asio::ip::make_address_v6(component.value).to_bytes();
        out.insert(out.end(), raw.begin(), raw.end());
        break;
      }
      case MultiaddrProtocol::tcp: {
        // The stored value is decimal text, so "8080" is written as 0x1F followed by 0x90.
        unsigned port = static_cast<unsigned>(std::stoul(component.value));
        out.push_back(static_cast<std::uint8_t>(port >> 8));
        out.push_back(static_cast<std::uint8_t>(port));
        break;
      }
      case MultiaddrProtocol::p2p: {
        auto id = PeerId::from_text(component.value);
        // A value that does not parse as a peer id is written with a zero length.
        Bytes raw = id ? id->bytes() : Bytes();
        append_varint(out, raw.size());
        out.insert(out.end(), raw.begin(), raw.end());
        break;
      }
      case MultiaddrProtocol::ws:
      case MultiaddrProtocol::wss:
        break;
      default:
        append_varint(out, component.value.size());
        out.insert(out.end(), component.value.begin(), component.value.end());
    }
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Only a trailing p2p component counts. One in the middle of the address is ignored.
  if (components_.empty() || components_.back().protocol != MultiaddrProtocol::p2p) {
    return std::nullopt;
  }
  auto id = PeerId::from_text(components_.back().value);
  if (!id) return std::nullopt;
  return std::move(id).value();
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr copy = *this;
  // Drops only a trailing p2p component and leaves the rest of the address as it was.
  if (!copy.components_.empty() && copy.components_.back().protocol == MultiaddrProtocol::p2p) {
    copy.components_.pop_back();
  }
  return copy;
}

Multiaddr Multiaddr::with(MultiaddrProtocol protocol, std::string value) const {
  Multiaddr copy = *this;
  // The value is stored as given, without the checks that parse() applies to its values.
  copy.components_.push_back({protocol, std::move(value)});
  return copy;
}

}  // namespace qv::p2p
