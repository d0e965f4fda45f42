// The well-formedness check of stored documents; see bson_check.h.
#include "store/bson_check.h"

#include <bson/bson.h>

#include <cstring>
#include <vector>

namespace qv::store {
namespace {

std::int32_t read_int32(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                    static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  std::int32_t out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

// Whether bytes are valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF), with or
// without NUL bytes inside. ASCII, nearly all of what the node stores, is checked eight bytes at a
// time.
bool valid_utf8(const std::uint8_t* p, std::size_t n, bool allow_nul) {
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      bool ascii = (word & 0x8080808080808080ull) == 0;
      // A zero byte in the word: the classic "has zero byte" test.
      bool has_nul = ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) != 0;
      if (ascii && (allow_nul || !has_nul)) {
        i += 8;
        continue;
      }
    }
    std::uint8_t c = p[i];
    if (c < 0x80) {
      if (c == 0 && !allow_nul) return false;
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// A NUL-terminated UTF-8 text starting at `at`, ending before `end`; gives the offset after it.
bool cstring(const std::uint8_t* data, std::size_t at, std::size_t end, std::size_t& after) {
  const void* nul = std::memchr(data + at, 0, end - at);
  if (nul == nullptr) return false;
  std::size_t length = static_cast<const std::uint8_t*>(nul) - (data + at);
  if (!valid_utf8(data + at, length, false)) return false;
  after = at + length + 1;
  return true;
}

// A BSON string (int32 length including its NUL, bytes, NUL); gives the offset after it.
bool string_value(const std::uint8_t* data, std::size_t at, std::size_t end, std::size_t& after) {
  if (end - at < 4) return false;
  std::int32_t length = read_int32(data + at);
  if (length < 1 || static_cast<std::size_t>(length) > end - at - 4) return false;
  const std::uint8_t* text = data + at + 4;
  if (text[length - 1] != 0) return false;
  if (!valid_utf8(text, length - 1, true)) return false;
  after = at + 4 + length;
  return true;
}

}  // namespace

bool well_formed_bson(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || static_cast<std::size_t>(read_int32(data)) != size || data[size - 1] != 0) {
    return false;
  }
  // Each open document: where its next element starts and where its terminating NUL is.
  struct Open {
    std::size_t at;
    std::size_t end;
  };
  std::vector<Open> stack;
  stack.reserve(8);
  stack.push_back({4, size - 1});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.at == top.end) {
      stack.pop_back();
      continue;
    }
    std::size_t end = top.end;
    std::uint8_t type = data[top.at];
    std::size_t at = 0;
    if (type == 0 || !cstring(data, top.at + 1, end, at)) return false;
    std::size_t after = 0;
    auto fixed = [&](std::size_t n) {
      if (end - at < n) return false;
      after = at + n;
      return true;
    };
    // An embedded document of `length` bytes at `where`, to be checked by the loop.
    auto embedded = [&](std::size_t where, std::size_t limit, std::size_t& past) {
      if (limit - where < 5) return false;
      std::int32_t length = read_int32(data + where);
      if (length < 5 || static_cast<std::size_t>(length) > limit - where) return false;
      if (data[where + length - 1] != 0) return false;
      past = where + length;
      return true;
    };
    bool nested = false;
    std::size_t nested_start = 0, nested_end = 0;
    switch (type) {
      case 0x01:  // double
      case 0x09:  // date
      case 0x11:  // timestamp
      case 0x12:  // int64
        if (!fixed(8)) return false;
        break;
      case 0x10:  // int32
        if (!fixed(4)) return false;
        break;
      case 0x13:  // decimal128
        if (!fixed(16)) return false;
        break;
      case 0x07:  // ObjectId
        if (!fixed(12)) return false;
        break;
      case 0x08:  // bool
        if (!fixed(1) || data[at] > 1) return false;
        break;
      case 0x06:  // undefined
      case 0x0A:  // null
      case 0x7F:  // MaxKey
      case 0xFF:  // MinKey
        after = at;
        break;
      case 0x02:  // string
      case 0x0D:  // code
      case 0x0E:  // symbol
        if (!string_value(data, at, end, after)) return false;
        break;
      case 0x03:  // document
      case 0x04:  // array
        if (!embedded(at, end, after)) return false;
        nested = true;
        nested_start = at + 4;
        nested_end = after - 1;
        break;
      case 0x05: {  // binary
        if (end - at < 5) return false;
        std::int32_t length = read_int32(data + at);
        if (length < 0 || static_cast<std::size_t>(length) > end - at - 5) return false;
        after = at + 5 + length;
        break;
      }
      case 0x0B: {  // regular expression: pattern and options
        std::size_t middle = 0;
        if (!cstring(data, at, end, middle) || !cstring(data, middle, end, after)) return false;
        break;
      }
      case 0x0C: {  // DBPointer: namespace string and ObjectId
        std::size_t middle = 0;
        if (!string_value(data, at, end, middle) || end - middle < 12) return false;
        after = middle + 12;
        break;
      }
      case 0x0F: {  // code with scope: total length, code string, scope document
        if (end - at < 4) return false;
        std::int32_t total = read_int32(data + at);
        if (total < 14 || static_cast<std::size_t>(total) > end - at) return false;
        std::size_t limit = at + total, scope = 0;
        if (!string_value(data, at + 4, limit, scope)) return false;
        if (!embedded(scope, limit, after) || after != limit) return false;
        nested = true;
        nested_start = scope + 4;
        nested_end = after - 1;
        break;
      }
      default:
        return false;
    }
    top.at = after;
    if (nested) {
      if (static_cast<int>(stack.size()) > kMaxNesting) return false;
      stack.push_back({nested_start, nested_end});
    }
  }
  return true;
}

}  // namespace qv::store
