// Serving the embedded front end; see asset_server.h.
#include "app/asset_server.h"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

namespace qv::app {
namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character, which
// percent_decode takes to mean "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%" followed by two hex digits becomes that byte. A "%" without two valid digits after it
// is kept as it is, so "a%2Fb" gives "a/b" while "50%" and "%zz" stay unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t lowest = 0;
    // Length stays 0 for a stray continuation byte, for C0, C1 and for F5 to FF, so those lead
    // bytes fail at once and are replaced one byte at a time.
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, lowest = 0x10000;
    }
    bool good = length != 0 && i + length <= bytes.size();
    uint32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) good = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and the surrogate range, which the lead-byte
    // ranges alone let through; for example, E0 80 80 decodes to 0, which is below 0x800.
    if (good && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      good = false;
    }
    if (good) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // One replacement stands for the lead byte and at most length - 1 continuation bytes after
      // it, so a truncated E2 82 at the end of the text gives a single U+FFFD.
      ++i;
      // Skip the continuation bytes that belonged to the broken sequence.
      while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80 &&
             length > 1) {
        ++i;
        --length;
      }
    }
  }
  return out;
}

// Only the text is upper-cased, so the prefix must already be upper case, as every entry of kTags
// is.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Leading white space is skipped. A tag must then be followed by a space or '>', so "<p>" and "
// <Html " match, while "<br/>", "<a" plus a newline, and a bare "<HTML" at the very end do not;
// "<!--" needs nothing after it.
bool looks_like_html(std::string_view bytes) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  size_t start = 0;
  while (start < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[start]))) ++start;
  const std::string_view rest = bytes.substr(start);
  for (std::string_view tag : kTags) {
    if (!starts_with_ignoring_case(rest, tag)) continue;
    if (tag == "<!--") return true;
    if (rest.size() > tag.size() && (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return true;
    }
  }
  return false;
}

// Recognises the PNG signature, the four-byte icon header and HTML text; anything else leaves the
// choice to the extension.
std::optional<std::string_view> sniffed_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\0\0\1\0", 4)) {
    return "image/vnd.microsoft.icon";
  }
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

// Matches the text after the last '.' exactly, case included. No dot, or an unlisted extension
// such as in "app.JS" or "v1.2/readme", gives text/html.
std::string_view type_of_extension(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view extension = path.substr(dot + 1);
  for (const auto& [name, type] : kTypes) {
    if (name == extension) return type;
  }
  return "text/html";
}

}  // namespace

std::string request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view path;
  // A URL of any other origin leaves the path empty and so asks for index.html.
  if (url.starts_with(kAppOrigin)) path = url.substr(kAppOrigin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = valid_utf8(percent_decode(path));
  if (decoded.empty()) return "index.html";
  decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view path) {
  std::string key;
  size_t start = 0;
  // The loop runs once past the last separator so the final part is kept. Empty parts add nothing,
  // so "a//b\\c" gives "/a/b/c" and an empty path gives "/".
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (end > start) {
      key.push_back('/');
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
  // An ".svg" path wins over sniffing, so an SVG that opens with "<!--" is not typed as HTML.
  // Otherwise the bytes' signature comes before the extension.
  if (requested_path.ends_with(".svg")) return "image/svg+xml";
  if (const auto sniffed = sniffed_type(bytes)) return std::string(*sniffed);
  return std::string(type_of_extension(requested_path));
}

AssetResponse serve_asset_request(const AssetTable& table, std::string_view url) {
  const std::string path = request_path(url);
  // Candidates are tried in order. For example, "docs" tries "/docs", "/docs.html",
  // "/docs/index.html" and then "/index.html", so an unknown path falls back to the start page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::string> bytes = get_asset(table, asset_key(candidate));
    if (!bytes) continue;
    AssetResponse response;
    // The type is judged from the requested path, not from the candidate that was found. So "docs"
    // served from "/docs.html" has no extension and is typed by its bytes or as text/html.
    response.content_type = content_type_for(path, *bytes);
    response.allow_origin = std::string(kAppOrigin);
    response.body = std::move(*bytes);
    return response;
  }
  // Reached only when no candidate, index.html included, is in the table and decompresses.
  return AssetResponse{500, "text/plain", std::string(kAppOrigin), "asset not found: " + path};
}

}  // namespace qv::app
