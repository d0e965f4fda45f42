// The update manifest reader; see update_manifest.h.
#include "app/update_manifest.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace qv::app {
namespace {

using nlohmann::json;

// Also used to compare error texts in read_update_manifest, so its wording must stay identical to
// what required_text returns.
std::string field_not_set(std::string_view field) {
  return "the `" + std::string(field) + "` field was not set on the updater response";
}

// False for the empty text, so an empty identifier counts as alphanumeric.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers (no leading zeros, so
// the longer one is the greater).
int compare_identifiers(std::string_view a, std::string_view b) {
  // Example: "9" and "10" are both numeric and differ in length, so "9" ranks lower. "10" against
  // "beta" ranks lower as the numeric one. "alpha" against "beta" is decided bytewise.
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Compares dot-separated identifiers left to right; the first difference decides.
int compare_pre_releases(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above the same version with one.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (;;) {
    const size_t a_dot = a.find('.');
    const size_t b_dot = b.find('.');
    const int order = compare_identifiers(a.substr(0, a_dot), b.substr(0, b_dot));
    if (order != 0) return order;
    // Example: "alpha" against "alpha.1": the first identifiers tie and "alpha" has no further
    // dot, so it ranks lower. "rc.2" against "rc.10" is decided by 2 < 10 as numbers.
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      if (a_dot == b_dot) return 0;
      return a_dot == std::string_view::npos ? -1 : 1;  // fewer identifiers rank lower
    }
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

// Reads `digits` decimal digits at `at`, within [low, high].
Status read_number(std::string_view text, size_t& at, size_t digits, int low, int high,
                   int& value) {
  // Fails before reading when fewer than `digits` characters remain. At most four digits are read,
  // so `value` cannot overflow. `at` moves past the digits even when the range check then fails,
  // which is harmless because any failure ends the parse.
  if (at + digits > text.size()) return Error{"premature end of input"};
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return Error{"input contains invalid characters"};
    value = value * 10 + (c - '0');
  }
  at += digits;
  if (value < low || value > high) return Error{"input is out of range"};
  return ok_status();
}

// Consumes one character, which must be among `allowed`, such as "Tt " for the date-time
// separator.
Status expect(std::string_view text, size_t& at, std::string_view allowed) {
  if (at >= text.size()) return Error{"premature end of input"};
  if (allowed.find(text[at]) == std::string_view::npos) {
    return Error{"input contains invalid characters"};
  }
  ++at;
  return ok_status();
}

// `month` must be 1 to 12; check_rfc3339 has already range-checked it. Example: 1900 is divisible
// by 100 but not by 400, so its February has 28 days, while 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A missing field and a JSON null both give the empty text, which the caller treats as not given.
Result<std::string> optional_text(const json& manifest, const char* field) {
  const auto found = manifest.find(field);
  if (found == manifest.end() || found->is_null()) return std::string();
  if (!found->is_string()) {
    return Error{"invalid type for `" + std::string(field) + "`: expected a text"};
  }
  return found->get<std::string>();
}

// Unlike optional_text, a missing or null field is an error that names it.
Result<std::string> required_text(const json& object, const char* field) {
  const auto found = object.find(field);
  if (found == object.end() || found->is_null()) return Error{field_not_set(field)};
  if (!found->is_string()) {
    return Error{"invalid type for `" + std::string(field) + "`: expected a text"};
  }
  return found->get<std::string>();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

UpdateTarget running_update_target() {
  // Stays at these defaults when uname fails or gives an empty machine name.
  UpdateTarget target{"linux", "x86_64"};
  struct utsname name {};
  if (::uname(&name) == 0 && name.machine[0] != '\0') target.arch = name.machine;
  return target;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  const uint64_t a_parts[] = {a.major, a.minor, a.patch};
  const uint64_t b_parts[] = {b.major, b.minor, b.patch};
  // Major, minor and patch compare as numbers in that order. Only a full tie reaches the
  // pre-release.
  for (int i = 0; i < 3; ++i) {
    if (a_parts[i] != b_parts[i]) return a_parts[i] < b_parts[i] ? -1 : 1;
  }
  return compare_pre_releases(a.pre_release, b.pre_release);
}

Status check_rfc3339(std::string_view text) {
  size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
  QV_TRY_STATUS(read_number(text, at, 4, 0, 9999, year));
  QV_TRY_STATUS(expect(text, at, "-"));
  QV_TRY_STATUS(read_number(text, at, 2, 1, 12, month));
  QV_TRY_STATUS(expect(text, at, "-"));
  QV_TRY_STATUS(read_number(text, at, 2, 1, 31, day));
  // Checked once the month is known. Example: "2023-02-29" reads day 29, but days_in_month(2023,
  // 2) is 28, so it is out of range.
  if (day > days_in_month(year, month)) return Error{"input is out of range"};
  QV_TRY_STATUS(expect(text, at, "Tt "));
  QV_TRY_STATUS(read_number(text, at, 2, 0, 23, hour));
  QV_TRY_STATUS(expect(text, at, ":"));
  QV_TRY_STATUS(read_number(text, at, 2, 0, 59, minute));
  QV_TRY_STATUS(expect(text, at, ":"));
  QV_TRY_STATUS(read_number(text, at, 2, 0, 60, second));  // 60: a leap second
  // A fraction is optional and may have any number of digits, but a dot must be followed by at
  // least one.
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t first_digit = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first_digit) {
      return at == text.size() ? Error{"premature end of input"}
                               : Error{"input contains invalid characters"};
    }
  }
  // After the seconds, either Z or a numeric offset is required.
  if (at >= text.size()) return Error{"premature end of input"};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else {
    QV_TRY_STATUS(expect(text, at, "+-"));
    // `offset` is read only for its range checks. The minutes overwrite the hours, and nothing
    // uses the value.
    QV_TRY_STATUS(read_number(text, at, 2, 0, 23, offset));
    QV_TRY_STATUS(expect(text, at, ":"));
    QV_TRY_STATUS(read_number(text, at, 2, 0, 59, offset));
  }
  if (at != text.size()) return Error{"trailing input"};
  return ok_status();
}

Result<std::optional<AvailableUpdate>> read_update_manifest(std::string_view json_text,
                                                            const SemanticVersion& running,
                                                            const UpdateTarget& target) {
  // With exceptions off, a parse error yields a discarded value, which is not an object. Bad JSON
  // and a non-object top level therefore share one message.
  const json manifest = json::parse(json_text, nullptr, false);
  if (!manifest.is_object()) {
    return Error{"Could not fetch a valid release JSON from the remote"};
  }
  AvailableUpdate update;
  // "version" wins when both keys exist; "name" is read only when "version" is absent.
  const char* version_field = manifest.contains("version") ? "version" : "name";
  Result<std::string> version_text = required_text(manifest, version_field);
  if (!version_text.ok()) {
    // When neither key exists, the missing field is reported as `version`. A wrong type under
    // "name" keeps its own message.
    return Error{version_text.error() == field_not_set("name") ? field_not_set("version")
                                                               : version_text.error()};
  }
  Result<SemanticVersion> version = parse_semantic_version(version_text.value());
  if (!version.ok()) return Error{"invalid value for `version`: " + version.error()};
  // The offered version is kept as the manifest wrote it, not re-formatted from the parsed value.
  update.version = std::move(version_text).value();

  // notes and pub_date are validated even when the version turns out not to be newer, so a
  // malformed manifest fails either way.
  Result<std::string> notes = optional_text(manifest, "notes");
  if (!notes.ok()) return notes.take_error();
  Result<std::string> published = optional_text(manifest, "pub_date");
  if (!published.ok()) return Error{"invalid value for `pub_date`: expected a text"};
  if (!published->empty()) {
    if (Status date = check_rfc3339(published.value()); !date.ok()) {
      return Error{"invalid value for `pub_date`: " + date.error()};
    }
  }

  // The version decides first: a release that is not newer needs no entry for this platform, as
  // on a platform for which nothing is released yet.
  if (compare_semantic_versions(version.value(), running) <= 0) {
    return std::optional<AvailableUpdate>();
  }

  // When `platforms` is missing or null, the manifest itself must carry url and signature.
  const auto platforms = manifest.find("platforms");
  const json* entry = &manifest;
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Error{"invalid type for `platforms`: expected an object"};
    // Example: target {"linux", "aarch64"} looks up "linux-aarch64". A missing key is an error
    // rather than "no update", since the version is already known to be newer.
    const auto found = platforms->find(target.platform_key());
    if (found == platforms->end()) {
      return Error{"the platform `" + target.platform_key() +
                   "` was not found on the response `platforms` object"};
    }
    if (!found->is_object()) {
      return Error{"invalid type for the platform `" + target.platform_key() +
                   "`: expected an object"};
    }
    entry = &*found;
  }
  Result<std::string> url = required_text(*entry, "url");
  if (!url.ok()) return url.take_error();
  Result<std::string> signature = required_text(*entry, "signature");
  if (!signature.ok()) return signature.take_error();
  update.url = std::move(url).value();
  update.signature = std::move(signature).value();
  return std::optional<AvailableUpdate>(std::move(update));
}

std::string fill_endpoint_placeholders(std::string endpoint, std::string_view current_version,
                                       const UpdateTarget& target) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"current_version", current_version}, {"target", target.os}, {"arch", target.arch}};
  for (const auto& [name, value] : fills) {
    const std::string inner(name);
    replace_all(endpoint, "{{" + inner + "}}", value);
    // Percent-encodings may use upper- or lower-case hex digits, so both spellings of the braces
    // are filled.
    replace_all(endpoint, "%7B%7B" + inner + "%7D%7D", value);
    replace_all(endpoint, "%7b%7b" + inner + "%7d%7d", value);
  }
  return endpoint;
}

}  // namespace qv::app
