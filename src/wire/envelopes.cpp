// CBOR envelopes of "/qz/1.0": a small reader and writer of our own rather than a general CBOR
// library, because the reader's rules (duplicate detection, skipping anything unknown, a nesting
// bound, trailing bytes ignored) are the protocol's, and no decoded tree is ever needed.
#include "wire/envelopes.h"

#include <optional>
#include <string_view>

namespace qv::wire {
namespace {

// Major types are the top three bits of an item's initial byte; the low five bits are the
// additional information that head() decodes.
constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorNegative = 1;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
constexpr std::uint8_t kMajorMap = 5;
constexpr std::uint8_t kMajorTag = 6;
constexpr std::uint8_t kMajorSimple = 7;
// Additional information 31 marks an indefinite length; 0xFF is major 7 with info 31, the break
// that closes an indefinite item.
constexpr std::uint8_t kIndefinite = 31;
constexpr std::uint8_t kBreak = 0xFF;

// Appends a one-pair map {key: text}. The key's header is the single byte 0x60 plus its length,
// which holds only for keys shorter than 24 bytes such as "req" and "res"; the value gets the
// shortest header for its length.
void write_envelope(std::string_view key, std::string_view text, std::vector<std::uint8_t>& out) {
  // Room for the map byte, the key header, the key, a value header of at most nine bytes and the
  // value.
  out.reserve(out.size() + 1 + 1 + key.size() + 9 + text.size());
  // 0xA1 is major 5 (map) with a count of one in its low bits.
  out.push_back(0xA1);
  out.push_back(static_cast<std::uint8_t>(0x60 + key.size()));
  out.insert(out.end(), key.begin(), key.end());
  const std::uint64_t length = text.size();
  auto put_big_endian = [&out](std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  };
  // Example: a 300-byte text is past 0xFF but under 0x10000, so it gets 0x79 (text, two-byte
  // length) followed by 0x01 0x2C.
  if (length < 24) {
    out.push_back(static_cast<std::uint8_t>(0x60 + length));
  } else if (length < 0x100) {
    out.push_back(0x78);
    put_big_endian(length, 1);
  } else if (length < 0x10000) {
    out.push_back(0x79);
    put_big_endian(length, 2);
  } else if (length < 0x100000000ULL) {
    out.push_back(0x7A);
    put_big_endian(length, 4);
  } else {
    out.push_back(0x7B);
    put_big_endian(length, 8);
  }
  out.insert(out.end(), text.begin(), text.end());
}

// Accepts only well-formed UTF-8: sequences of one to four bytes, no overlong forms, nothing above
// U+10FFFF and no surrogates. Example: E2 82 AC has a three-byte lead, and code builds 0x2, then
// 0x82, then 0x20AC, which is at least 0x800, so it passes; C0 80 builds 0, below 0x80, and fails.
bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
      smallest = 0x10000;
    } else {
      // Stray continuation bytes (10xxxxxx) and the leads F8 to FF end up here.
      return false;
    }
    // The lead needs `extra` more bytes after it, so a sequence cut off by the end of the text
    // fails here.
    if (size - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// One item's initial byte and argument. `indefinite` is set for additional information 31.
struct Head {
  std::uint8_t major = 0;
  std::uint8_t info = 0;
  std::uint64_t argument = 0;
  bool indefinite = false;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - position_; }

  Result<std::uint8_t> peek() const {
    if (position_ >= bytes_.size()) return Error{"unexpected end of input"};
    return bytes_[position_];
  }

  // The argument is the info value itself below 24; for 24 to 27 it is a big-endian value of 1 <<
  // (info - 24) bytes, that is 1, 2, 4 or 8. Info 28 to 30 is refused, and 31 leaves the argument
  // at zero and sets indefinite.
  Result<Head> head() {
    if (position_ >= bytes_.size()) return Error{"unexpected end of input"};
    const std::uint8_t initial = bytes_[position_++];
    Head head;
    head.major = initial >> 5;
    head.info = initial & 0x1F;
    if (head.info < 24) {
      head.argument = head.info;
    } else if (head.info <= 27) {
      const int length = 1 << (head.info - 24);
      if (remaining() < static_cast<std::size_t>(length)) return Error{"unexpected end of input"};
      for (int k = 0; k < length; ++k) head.argument = (head.argument << 8) | bytes_[position_++];
    } else if (head.info == kIndefinite) {
      head.indefinite = true;
    } else {
      return Error{"invalid cbor: reserved additional information"};
    }
    return head;
  }

  // Steps over `length` content bytes, or fails when the input ends first.
  Result<std::string_view> take(std::uint64_t length) {
    // The view points into the caller's buffer, so it is valid only as long as that buffer is.
    if (length > remaining()) return Error{"unexpected end of input"};
    std::string_view view(reinterpret_cast<const char*>(bytes_.data() + position_),
                          static_cast<std::size_t>(length));
    position_ += static_cast<std::size_t>(length);
    return view;
  }

  // Reads a text string whose head has been read: definite, or indefinite as a run of definite
  // text chunks closed by a break.
  Result<std::string> text(const Head& head) {
    std::string value;
    // In the indefinite form, definite text chunks are appended until a break; a nested indefinite
    // chunk or a chunk of another major type fails. UTF-8 is checked on the joined value, so a
    // character split across two chunks still passes.
    if (!head.indefinite) {
      auto chunk = take(head.argument);
      if (!chunk) return chunk.take_error();
      value.assign(*chunk);
    } else {
      for (;;) {
        auto next = peek();
        if (!next) return next.take_error();
        if (*next == kBreak) {
          ++position_;
          break;
        }
        auto chunk_head = this->head();
        if (!chunk_head) return chunk_head.take_error();
        if (chunk_head->major != kMajorText || chunk_head->indefinite) {
          return Error{"invalid cbor: bad chunk in an indefinite-length text string"};
        }
        auto chunk = take(chunk_head->argument);
        if (!chunk) return chunk.take_error();
        value.append(*chunk);
      }
    }
    if (!valid_utf8(value)) return Error{"invalid utf-8 in a text string"};
    return value;
  }

  // Skips one complete item of any kind that starts here; `depth` levels are already open above
  // it. Iterative, so the only bound on nesting is the explicit one.
  Status skip(int depth) {
    // frames is the stack of open containers. The first item is read here, and each later turn of
    // the loop reads one child of the innermost open frame.
    std::vector<Frame> frames;
    auto first = this->head();
    if (!first) return first.take_error();
    QV_TRY_STATUS(skip_head(*first, depth + 1, frames));
    for (;;) {
      // Finished definite frames are closed first; several can close at once when the last item of
      // an inner container was also the last of its parents.
      while (!frames.empty() && !frames.back().indefinite && frames.back().items_left == 0) {
        frames.pop_back();
      }
      if (frames.empty()) return {};
      Frame& top = frames.back();
      if (top.indefinite) {
        auto next = peek();
        if (!next) return next.take_error();
        if (*next == kBreak) {
          // items_seen counts keys and values alike, so an odd count at the break means a key is
          // still waiting for its value.
          if (top.map && top.items_seen % 2 != 0) {
            return Error{"invalid cbor: break inside a map entry"};
          }
          ++position_;
          frames.pop_back();
          continue;
        }
        ++top.items_seen;
      } else {
        // The item about to be read is counted before it is read.
        --top.items_left;
      }
      auto head = this->head();
      if (!head) return head.take_error();
      // The child's level is one for the start of the skip plus one per open frame, the same count
      // the limit check in skip_head compares.
      QV_TRY_STATUS(skip_head(*head, depth + 1 + static_cast<int>(frames.size()), frames));
    }
  }

 private:
  // A definite frame is done when items_left reaches zero; an indefinite one stays open until its
  // break.
  struct Frame {
    std::uint64_t items_left;  // items still to come; unused when indefinite
    bool indefinite;
    bool map;
    std::uint64_t items_seen;  // for the pairing check at an indefinite map's break
  };

  // Steps over the content of an item whose head was read at nesting `level`; a container is
  // opened as a new frame instead.
  Status skip_head(const Head& head, int level, std::vector<Frame>& frames) {
    switch (head.major) {
      case kMajorUnsigned:
      case kMajorNegative:
        if (head.indefinite) return Error{"invalid cbor: indefinite integer"};
        return {};
      case kMajorBytes:
      case kMajorText:
        if (!head.indefinite) {
          auto skipped = take(head.argument);
          if (!skipped) return skipped.take_error();
          return {};
        }
        for (;;) {
          auto next = peek();
          if (!next) return next.take_error();
          if (*next == kBreak) {
            ++position_;
            return {};
          }
          auto chunk = this->head();
          if (!chunk) return chunk.take_error();
          if (chunk->major != head.major || chunk->indefinite) {
            return Error{"invalid cbor: bad chunk in an indefinite-length string"};
          }
          auto skipped = take(chunk->argument);
          if (!skipped) return skipped.take_error();
        }
      case kMajorArray:
      case kMajorMap:
      case kMajorTag: {
        // Arrays, maps and tags each add a level; strings and scalars add none.
        if (level > kEnvelopeMaxDepth) return Error{"recursion limit exceeded"};
        if (head.major == kMajorTag) {
          if (head.indefinite) return Error{"invalid cbor: indefinite tag"};
          // A tag wraps exactly one item, so it opens a definite frame of one.
          frames.push_back({1, false, false, 0});
          return {};
        }
        const bool map = head.major == kMajorMap;
        if (head.indefinite) {
          frames.push_back({0, true, map, 0});
          return {};
        }
        // Every item takes at least one byte, so a count beyond what is left can only end the
        // input early; refusing it here also keeps the doubled map count from overflowing.
        if (head.argument > remaining()) return Error{"unexpected end of input"};
        // A map of n entries holds 2n items. Example: {a:1, b:2} has argument 2 and opens a frame
        // of 4.
        const std::uint64_t items = map ? head.argument * 2 : head.argument;
        // An empty container opens no frame, since no item follows it.
        if (items > 0) frames.push_back({items, false, map, 0});
        return {};
      }
      case kMajorSimple:
        // A lone break where an item is expected is refused. Other simple values, such as false,
        // true, null and floats, occupy only the bytes head() already read.
        if (head.indefinite) return Error{"invalid cbor: unexpected break"};
        return {};
    }
    return {};
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Walks the top-level map one entry at a time. Every key must be a text string; the wanted key's
// value must be text and may appear once; any other value is skipped whole. The envelope's map is
// level 1, so skipped values start at level 2, and bytes after the map are never read.
Result<std::string> read_envelope(std::span<const std::uint8_t> bytes, std::string_view key) {
  const std::string missing = "missing field `" + std::string(key) + "`";
  Reader reader(bytes);
  auto map = reader.head();
  if (!map) return map.take_error();
  if (map->major != kMajorMap) return Error{"invalid type: expected a map"};
  std::optional<std::string> text;
  std::uint64_t entries_left = map->argument;
  for (;;) {
    if (map->indefinite) {
      auto next = reader.peek();
      if (!next) return next.take_error();
      // The break is left unread, since nothing after the map is looked at.
      if (*next == kBreak) break;
    } else {
      if (entries_left == 0) break;
      --entries_left;
    }
    auto key_head = reader.head();
    if (!key_head) return key_head.take_error();
    if (key_head->major != kMajorText) return Error{"invalid type: expected a text string key"};
    auto name = reader.text(*key_head);
    if (!name) return name.take_error();
    if (*name == key) {
      // A second occurrence of the key fails whatever other keys lie between the two.
      if (text) return Error{"duplicate field `" + std::string(key) + "`"};
      auto value_head = reader.head();
      if (!value_head) return value_head.take_error();
      if (value_head->major != kMajorText) return Error{"invalid type: expected a text string"};
      auto value = reader.text(*value_head);
      if (!value) return value.take_error();
      text = std::move(*value);
    } else {
      QV_TRY_STATUS(reader.skip(1));
    }
  }
  if (!text) return Error{missing};
  return std::move(*text);
}

}  // namespace

void write_request_envelope_cbor(std::string_view req, std::vector<std::uint8_t>& out) {
  write_envelope("req", req, out);
}

void write_response_envelope_cbor(std::string_view res, std::vector<std::uint8_t>& out) {
  write_envelope("res", res, out);
}

Result<std::string> read_request_envelope_cbor(std::span<const std::uint8_t> bytes) {
  return read_envelope(bytes, "req");
}

Result<std::string> read_response_envelope_cbor(std::span<const std::uint8_t> bytes) {
  return read_envelope(bytes, "res");
}

}  // namespace qv::wire
