// The embedded asset table (built from the fixture site by the program's own embedding tool):
// every file comes back byte for byte, and requests map to files and content types by the
// lookup, fall-back and typing rules.
#include "app/asset_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Defined outside this file. The tests reach it only through get_asset, serve_asset_request and
// its count fields.
extern const qv::app::AssetTable kFixtureAssets;

namespace qv::app {
namespace {

std::string fixture_file(const std::string& relative) {
  // Reads the fixture file as raw bytes. A missing file gives an empty string, so a wrong path
  // fails the comparison.
  std::ifstream in(std::filesystem::path(QV_FIXTURE_SITE) / relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetTable, EveryFileDecompressesToItsBytes) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QV_FIXTURE_SITE)) {
    if (!entry.is_regular_file()) continue;
    // generic_string gives forward slashes, matching the "/"-prefixed keys the table uses.
    const std::string relative = entry.path().lexically_relative(QV_FIXTURE_SITE).generic_string();
    const auto bytes = get_asset(kFixtureAssets, "/" + relative);
    ASSERT_TRUE(bytes) << relative;
    EXPECT_EQ(*bytes, fixture_file(relative)) << relative;
    ++files;
  }
  // A matching count shows the table holds no entries beyond the files on disk.
  EXPECT_EQ(kFixtureAssets.file_count, files);
  EXPECT_FALSE(get_asset(kFixtureAssets, "/nothing.html"));
  EXPECT_FALSE(get_asset(kFixtureAssets, "index.html"));  // keys start with "/"
}

TEST(AssetTable, ScriptsCarryTheirSha256Hashes) {
  ASSERT_EQ(kFixtureAssets.script_hash_count, 1u);
  const std::string hash = kFixtureAssets.script_hashes[0];
  // 53 characters is 8 for "'sha256-", 44 for the base64 form of a 32-byte digest, and 1 for the
  // closing quote.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'"));
}

TEST(AssetTable, DataThatDoesNotDecompressCountsAsAbsent) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  static const EmbeddedAsset slots[] = {{"/index.html", garbage, sizeof garbage}};
  // One slot holds bytes that do not decompress. get_asset must treat that slot as missing.
  const AssetTable broken{slots, 1, 0, 1, nullptr, 0};
  EXPECT_FALSE(get_asset(broken, "/index.html"));
  // The root request maps to index.html, and index.html is the fall-back too. With it unreadable
  // there is nothing left to serve, so the answer is a 500 with a plain-text message.
  const AssetResponse response = serve_asset_request(broken, "quorvelane://app/");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(response.body, "asset not found: index.html");
}

TEST(AssetServer, RequestsMapToFilesAndTypes) {
  struct Case {
    std::string url, file, type;
  };
  // Unknown paths fall back to index.html, including "/missing.js", "/%FF%FE" and a URL with
  // another origin. Extensionless names try ".html", then a folder's index.html. Queries and
  // fragments are dropped, escapes are decoded, and backslashes and doubled slashes become single
  // slashes.
  const Case cases[] = {
      {"quorvelane://app/", "index.html", "text/html"},
      {"quorvelane://app", "index.html", "text/html"},
      {"quorvelane://app/index.html", "index.html", "text/html"},
      {"quorvelane://app/starter", "starter.html", "text/html"},
      {"quorvelane://app/starter/", "starter.html", "text/html"},
      {"quorvelane://app/starter?x=1#top", "starter.html", "text/html"},
      {"quorvelane://app/starter.txt?_rsc=abc", "starter.txt", "text/plain"},
      {"quorvelane://app/404.html", "404.html", "text/html"},
      {"quorvelane://app/no/such/page", "index.html", "text/html"},
      {"quorvelane://app/missing.js", "index.html", "text/html"},
      {"quorvelane://app/docs", "docs/index.html", "text/html"},
      {"quorvelane://app/images/Logo.png", "images/Logo.png", "image/png"},
      {"quorvelane://app/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
      {"quorvelane://app/static/app.js", "static/app.js", "text/javascript"},
      {"quorvelane://app/static/style.css", "static/style.css", "text/css"},
      {"quorvelane://app/vercel.svg", "vercel.svg", "image/svg+xml"},
      {"quorvelane://app/manifest.json", "manifest.json", "application/json"},
      {"quorvelane://app/with%20space.html", "with space.html", "text/html"},
      {"quorvelane://app/with%20space", "with space.html", "text/html"},
      {"quorvelane://app/static\\app.js", "static/app.js", "text/javascript"},
      {"quorvelane://app//static//app.js", "static/app.js", "text/javascript"},
      {"https://evil.example/starter", "index.html", "text/html"},
      {"quorvelane://app/%FF%FE", "index.html", "text/html"},
  };
  for (const Case& c : cases) {
    const AssetResponse response = serve_asset_request(kFixtureAssets, c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.body, fixture_file(c.file)) << c.url;
    EXPECT_EQ(response.content_type, c.type) << c.url;
    // Every answer names the app origin, whatever URL was asked for.
    EXPECT_EQ(response.allow_origin, "quorvelane://app") << c.url;
  }
}

TEST(AssetServer, RequestPathSteps) {
  // A trailing slash is dropped and %2F decodes into a real slash. A byte that is not UTF-8
  // becomes the replacement character EF BF BD, a malformed escape stays literal, and another
  // scheme gives index.html.
  const std::pair<std::string, std::string> cases[] = {
      {"quorvelane://app/", "index.html"},      {"quorvelane://app/a/b/", "a/b"},
      {"quorvelane://app/a%2Fb", "a/b"},        {"quorvelane://app/%C3%A9", "\xC3\xA9"},
      {"quorvelane://app/%FF", "\xEF\xBF\xBD"}, {"quorvelane://app/%zz", "%zz"},
      {"other://app/x", "index.html"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(request_path(url), path) << url;
  EXPECT_EQ(asset_key("a\\b//c"), "/a/b/c");
  // asset_key only normalises slashes: ".." is kept as it stands.
  EXPECT_EQ(asset_key("../x"), "/../x");
}

TEST(AssetServer, ContentTypeBySignatureThenByRequestedName) {
  // An .svg name keeps image/svg+xml even with HTML bytes. PNG bytes under .txt give image/png,
  // and the bytes 0, 0, 1, 0 give the icon type with no extension. HTML under .js gives text/html.
  // An empty body falls back to the name, and unlisted names such as .woff2, .htmlx and no
  // extension give text/html.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"x.svg", "<!DOCTYPE html><html>", "image/svg+xml"},
      {"x.txt", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"x", std::string("\0\0\1\0rest", 8), "image/vnd.microsoft.icon"},
      {"x.js", "  <html lang=\"en\">", "text/html"},
      {"x.js", "const a = 1;", "text/javascript"},
      {"x.mjs", "", "text/javascript"},
      {"x.less", "", "text/css"},
      {"x.csv", "", "text/csv"},
      {"x.jsonld", "", "application/ld+json"},
      {"x.mp4", "", "video/mp4"},
      {"x.bin", "", "application/octet-stream"},
      {"x.rtf", "", "application/rtf"},
      {"x.woff2", "", "text/html"},
      {"noextension", "plain", "text/html"},
      {"x.htmlx", "<p>", "text/html"},
  };
  for (const auto& [path, bytes, type] : cases) {
    EXPECT_EQ(content_type_for(path, bytes), type) << path;
  }
}

}  // namespace
}  // namespace qv::app
