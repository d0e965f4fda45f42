// MongoDB's order of BSON values; see bson_order.h.
#include "store/bson_order.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qv::store {
namespace {

int sign(int64_t x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

// Compares the common prefix with memcmp, which compares bytes as unsigned, and when it ties the
// shorter run sorts first: "ab" against "abc" ties on two bytes and gives -1. Each result is -1, 0
// or 1.
int compare_bytes(const void* a, size_t a_size, const void* b, size_t b_size) {
  int c = std::memcmp(a, b, a_size < b_size ? a_size : b_size);
  if (c != 0) return c < 0 ? -1 : 1;
  return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

// A number as the comparison needs it: integers exactly, everything else as a double.
struct Number {
  // When true the value is in `integer` and `real` is 0; when false it is in `real`.
  bool integral;
  int64_t integer;
  double real;
};

// Decimal128 goes through its text form into strtod, so digits beyond a double's precision are
// lost. Non-numeric types read as integer 0; compare_numbers and identity_key only pass the four
// numeric types.
Number number_of(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return {true, bson_iter_int32(&it), 0};
    case BSON_TYPE_INT64:
      return {true, bson_iter_int64(&it), 0};
    case BSON_TYPE_DOUBLE:
      return {false, 0, bson_iter_double(&it)};
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(&it, &value);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&value, text);
      return {false, 0, std::strtod(text, nullptr)};
    }
    default:
      return {true, 0, 0};
  }
}

// Exact comparison of an integer with a double; NaN sorts below every number.
int compare_integer_real(int64_t i, double d) {
  // A NaN double sorts below every integer, so the integer is the greater.
  if (std::isnan(d)) return 1;
  // 2^63 is exactly representable; any double at or beyond it lies outside int64.
  if (d >= 9223372036854775808.0) return -1;
  // -2^63 itself is exactly int64's least value, so only values below it are out of range.
  if (d < -9223372036854775808.0) return 1;
  // Truncation and the cast are exact here, which keeps large integers exact where converting them
  // to double would round. For 2^53+1 against 2^53 as a double, w is 2^53, i exceeds it, and the
  // result is 1 instead of a tie.
  double whole = std::trunc(d);
  int64_t w = static_cast<int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  // The fraction breaks the tie on the whole part. For 3 against 3.5 it is 0.5, so the integer is
  // less; for -3 against -3.5 it is -0.5, so the integer is greater.
  double fraction = d - whole;
  if (fraction > 0) return -1;
  if (fraction < 0) return 1;
  return 0;
}

// NaNs tie with each other and sort below every other double; -0.0 and 0.0 tie because < sees them
// equal.
int compare_reals(double a, double b) {
  bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan && b_nan ? 0 : (a_nan ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_numbers(const bson_iter_t& a, const bson_iter_t& b) {
  Number x = number_of(a), y = number_of(b);
  if (x.integral && y.integral) return x.integer < y.integer ? -1 : (x.integer > y.integer ? 1 : 0);
  // With the double on the left, the integer-first comparison is negated.
  if (x.integral) return compare_integer_real(x.integer, y.real);
  if (y.integral) return -compare_integer_real(y.integer, x.real);
  return compare_reals(x.real, y.real);
}

// Strings and symbols share a rank and compare by their raw bytes. The iterator's length is used,
// so NUL bytes inside a string take part.
std::string_view string_of(const bson_iter_t& it) {
  uint32_t length = 0;
  const char* text = bson_iter_type(&it) == BSON_TYPE_SYMBOL ? bson_iter_symbol(&it, &length)
                                                             : bson_iter_utf8(&it, &length);
  return {text, length};
}

// Walks both containers in step, comparing each pair by type rank, then key bytes, then value, so
// {a:1} sorts before {a:"x"} before the keys are read. Recursion depth follows the documents'
// nesting. The result is 0 if either cannot be entered.
int compare_containers(const bson_iter_t& a, const bson_iter_t& b) {
  bson_iter_t x, y;
  if (!bson_iter_recurse(&a, &x) || !bson_iter_recurse(&b, &y)) return 0;
  while (true) {
    bool more_x = bson_iter_next(&x), more_y = bson_iter_next(&y);
    // The container that ends first sorts first: [1] against [1,2] gives -1.
    if (!more_x || !more_y) return more_x ? 1 : (more_y ? -1 : 0);
    int c = canonical_rank(bson_iter_type(&x)) - canonical_rank(bson_iter_type(&y));
    if (c != 0) return c < 0 ? -1 : 1;
    std::string_view kx(bson_iter_key(&x), bson_iter_key_len(&x));
    std::string_view ky(bson_iter_key(&y), bson_iter_key_len(&y));
    c = compare_bytes(kx.data(), kx.size(), ky.data(), ky.size());
    if (c != 0) return c;
    c = compare_values(x, y);
    if (c != 0) return c;
  }
}

}  // namespace

// Ranks are spaced with gaps. Types not listed get 126, just below MaxKey's 127, and MinKey's -1
// is below all.
int canonical_rank(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_MINKEY:
      return -1;
    case BSON_TYPE_UNDEFINED:
      return 0;
    case BSON_TYPE_NULL:
      return 5;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 15;
    case BSON_TYPE_DOCUMENT:
      return 20;
    case BSON_TYPE_ARRAY:
      return 25;
    case BSON_TYPE_BINARY:
      return 30;
    case BSON_TYPE_OID:
      return 35;
    case BSON_TYPE_BOOL:
      return 40;
    case BSON_TYPE_DATE_TIME:
      return 45;
    case BSON_TYPE_TIMESTAMP:
      return 47;
    case BSON_TYPE_REGEX:
      return 50;
    case BSON_TYPE_DBPOINTER:
      return 55;
    case BSON_TYPE_CODE:
      return 60;
    case BSON_TYPE_CODEWSCOPE:
      return 65;
    case BSON_TYPE_MAXKEY:
      return 127;
    default:
      return 126;
  }
}

// Rank 10 is shared by exactly int32, int64, double and decimal128.
bool is_number(bson_type_t type) { return canonical_rank(type) == 10; }

int compare_values(const bson_iter_t& a, const bson_iter_t& b) {
  bson_type_t ta = bson_iter_type(&a), tb = bson_iter_type(&b);
  // Rank decides first, so every number sorts before every string whatever their values. Each
  // branch below reduces to -1, 0 or 1.
  int rank = canonical_rank(ta) - canonical_rank(tb);
  if (rank != 0) return rank < 0 ? -1 : 1;
  switch (ta) {
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return 0;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return compare_numbers(a, b);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL: {
      std::string_view x = string_of(a), y = string_of(b);
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return compare_containers(a, b);
    case BSON_TYPE_BINARY: {
      bson_subtype_t sx, sy;
      uint32_t lx = 0, ly = 0;
      const uint8_t *x = nullptr, *y = nullptr;
      bson_iter_binary(&a, &sx, &lx, &x);
      bson_iter_binary(&b, &sy, &ly, &y);
      // Length decides before subtype and content, so a 2-byte blob sorts before any 3-byte one.
      if (lx != ly) return lx < ly ? -1 : 1;
      if (sx != sy) return sx < sy ? -1 : 1;
      return compare_bytes(x, lx, y, ly);
    }
    case BSON_TYPE_OID:
      return sign(bson_oid_compare(bson_iter_oid(&a), bson_iter_oid(&b)));
    case BSON_TYPE_BOOL:
      // false sorts before true.
      return static_cast<int>(bson_iter_bool(&a)) - static_cast<int>(bson_iter_bool(&b));
    case BSON_TYPE_DATE_TIME: {
      int64_t x = bson_iter_date_time(&a), y = bson_iter_date_time(&b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Seconds decide first; the increment only breaks ties.
    case BSON_TYPE_TIMESTAMP: {
      uint32_t tx, ix, ty, iy;
      bson_iter_timestamp(&a, &tx, &ix);
      bson_iter_timestamp(&b, &ty, &iy);
      if (tx != ty) return tx < ty ? -1 : 1;
      return ix < iy ? -1 : (ix > iy ? 1 : 0);
    }
    case BSON_TYPE_REGEX: {
      const char *ox = nullptr, *oy = nullptr;
      const char* px = bson_iter_regex(&a, &ox);
      const char* py = bson_iter_regex(&b, &oy);
      // strcmp stops at the first NUL: the pattern is compared first, then the options.
      int c = std::strcmp(px, py);
      if (c != 0) return c < 0 ? -1 : 1;
      c = std::strcmp(ox, oy);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_CODE: {
      uint32_t lx = 0, ly = 0;
      const char* x = bson_iter_code(&a, &lx);
      const char* y = bson_iter_code(&b, &ly);
      return compare_bytes(x, lx, y, ly);
    }
    default: {
      // DBPointer, code with scope and anything newer: by their raw value bytes.
      // The iterator's d1 is where the value's bytes start, next_off where the next element does.
      return compare_bytes(a.raw + a.d1, a.next_off - a.d1, b.raw + b.d1, b.next_off - b.d1);
    }
  }
}

// The first byte tags the kind of value, and the letters used, 'd', 'i', 'n' and 's', are not
// among the type codes that canonical_rank lists.
std::string identity_key(const bson_iter_t& value) {
  std::string key;
  bson_type_t type = bson_iter_type(&value);
  if (is_number(type)) {
    Number n = number_of(value);
    // A whole double inside int64's range takes the integer form, so 1.0 keys like 1 and -0.0 like
    // 0. 2^63 is excluded because its cast would overflow.
    double whole = std::trunc(n.real);
    if (!n.integral && n.real == whole && n.real >= -9223372036854775808.0 &&
        n.real < 9223372036854775808.0) {
      n = {true, static_cast<int64_t>(whole), 0};
    }
    if (n.integral) {
      key.push_back('i');
      // The integer's eight bytes are appended in host byte order.
      key.append(reinterpret_cast<const char*>(&n.integer), sizeof n.integer);
    } else if (std::isnan(n.real)) {
      // Every NaN gets the same key, whatever its bits.
      key.push_back('n');
    } else {
      key.push_back('d');
      key.append(reinterpret_cast<const char*>(&n.real), sizeof n.real);
    }
    return key;
  }
  if (type == BSON_TYPE_SYMBOL || type == BSON_TYPE_UTF8) {
    key.push_back('s');
    key.append(string_of(value));
    return key;
  }
  // Other types key by their type byte and raw value bytes, so {a:1} and {a:1.0} give different
  // keys.
  key.push_back(static_cast<char>(type));
  const uint8_t* start = value.raw + value.d1;
  key.append(reinterpret_cast<const char*>(start), value.next_off - value.d1);
  return key;
}

}  // namespace qv::store
