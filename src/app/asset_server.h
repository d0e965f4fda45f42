// Answers the window's requests for the app's own origin out of the embedded asset table: the
// path of the URL picks a file (with the fall-backs to ".html", "/index.html" and "/index.html"),
// the bytes' signature or the path's extension picks the content type.
//
// Called by the shell for every request on its custom scheme, from its main thread; the function
// is pure apart from the table it reads, so requests are served independently of each other.
#pragma once

#include <string>
#include <string_view>

#include "app/asset_table.h"

namespace qv::app {

// The origin of the window's pages; the shell registers its scheme as secure.
inline constexpr std::string_view kAppScheme = "quorvelane";
inline constexpr std::string_view kAppOrigin = "quorvelane://app";
inline constexpr std::string_view kAppStartUrl = "quorvelane://app/index.html";

// Sent with every response: pages may load only their own origin's scripts, styles, images and
// data, may not be framed, and may frame nothing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self' quorvelane:; style-src 'self' quorvelane: "
    "'unsafe-inline'; img-src 'self' quorvelane: data:; font-src 'self' quorvelane:; "
    "connect-src 'self' quorvelane:; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "frame-ancestors 'none'; object-src 'none'";

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string allow_origin;
  std::string body;
};

// The path that the lookup starts from: query and fragment cut, origin removed, one trailing "/"
// removed, percent-decoded, the leading "/" dropped; "index.html" for an empty path.
std::string request_path(std::string_view url);

// "/" + the parts of `path` (split at "/" and "\\") joined by single "/".
std::string asset_key(std::string_view path);

std::string content_type_for(std::string_view requested_path, std::string_view bytes);

AssetResponse serve_asset_request(const AssetTable& table, std::string_view url);

}  // namespace qv::app
