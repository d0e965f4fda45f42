// Reading the update manifest: which fields decide, the texts of each missing or bad field, the
// platform entry of this machine, semantic-version precedence against the running version, the
// RFC 3339 date check and the endpoint placeholders.
#include "app/update_manifest.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

// Its platform key is "linux-x86_64", the platform entry the manifest cases below refer to.
const UpdateTarget kTarget{"linux", "x86_64"};

// Calls value() without a check, so it is only given texts known to parse.
SemanticVersion version(std::string_view text) { return parse_semantic_version(text).value(); }

TEST(SemanticVersions, OrderByPrecedence) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.23.17", "0.23.18"},
      {"0.23.17", "0.24.0"},
      {"0.23.17", "1.0.0"},
      {"0.9.0", "0.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"0.23.18-rc.1", "0.23.18"},
      {"0.23.17", "0.23.18-rc.1"},
  };
  // Precedence follows semantic versioning. A pre-release sorts below its release, and numeric
  // identifiers compare as numbers (beta.2 < beta.11). A numeric identifier sorts below an
  // alphanumeric one (alpha.1 < alpha.beta). When the shorter list is a prefix of the longer, the
  // longer list wins (alpha < alpha.1).
  for (const auto& [a, b] : ascending) {
    EXPECT_EQ(compare_semantic_versions(version(a), version(b)), -1) << a << " < " << b;
    EXPECT_EQ(compare_semantic_versions(version(b), version(a)), 1) << b << " > " << a;
  }
  // Build metadata after "+" is ignored in the comparison.
  EXPECT_EQ(compare_semantic_versions(version("0.23.17+build.5"), version("0.23.17")), 0);
}

TEST(SemanticVersions, RefusesWhatIsNotOne) {
  // The parser refuses too few or too many parts, a "v" prefix, leading zeros in numbers, empty
  // identifiers, identifiers containing a blank, a trailing "-" or "+", and a negative part.
  for (const char* text : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01",
                           "1.2.3-a..b", "1.2.3-a b", "1.2.3.4", "1.2.-3"}) {
    EXPECT_FALSE(parse_semantic_version(text).ok()) << text;
  }
  // Leading zeros are allowed in an alphanumeric pre-release identifier ("0a") and in build
  // metadata ("001"), and hyphens may appear inside identifiers.
  EXPECT_TRUE(parse_semantic_version("1.2.3-0a.x-y+001.b").ok());
}

TEST(Rfc3339, AcceptsDateTimesAndNamesTheFault) {
  // Lowercase t and z, fractional seconds, a leap second 60, a blank instead of T and numeric
  // offsets are all accepted. 2025 is no leap year, so February 29 is out of range, as is hour 24.
  // A missing offset is a premature end, and a dot without digits is an invalid character.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-15T10:20:30Z", ""},
      {"2026-12-15t10:20:30.123456z", ""},
      {"2024-02-29T23:59:60+01:00", ""},
      {"2026-12-15 10:20:30-05:30", ""},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2026-12-15T24:00:00Z", "input is out of range"},
      {"2026-12-15", "premature end of input"},
      {"2026-12-15T10:20:30", "premature end of input"},
      {"2026/12/15T10:20:30Z", "input contains invalid characters"},
      {"2026-12-15T10:20:30.Z", "input contains invalid characters"},
      {"2026-12-15T10:20:30Zjunk", "trailing input"},
  };
  for (const auto& [text, fault] : cases) {
    const Status checked = check_rfc3339(text);
    // An empty fault text marks a row that must pass.
    if (*fault == '\0') {
      EXPECT_TRUE(checked.ok()) << text << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << text;
      EXPECT_EQ(checked.error(), fault) << text;
    }
  }
}

TEST(UpdateManifest, ReadsTheFieldsWithTheirTexts) {
  const SemanticVersion running = version("0.23.17");
  struct Case {
    const char* json;
    const char* outcome;  // "none", "url|signature|version" of the update, or the failure text
  };
  // A version equal to or older than the running 0.23.17 gives no update, without looking at url,
  // signature or platforms. "name" is read when "version" is absent, and a platform entry for this
  // machine overrides the top-level url and signature. Each fault text names its field, and input
  // that is not a JSON object gets one generic text.
  const Case cases[] = {
      {R"({"version":"0.23.17","url":"u","signature":"s"})", "none"},
      {R"({"version":"0.23.16","url":"u","signature":"s"})", "none"},
      // A release that is not newer needs no entry for this platform, nor its fields.
      {R"({"version":"0.23.17","platforms":{"windows-x86_64":{"url":"w","signature":"ws"}}})",
       "none"},
      {R"({"version":"0.23.16","platforms":{"linux-x86_64":{}}})", "none"},
      {R"({"version":"0.23.17"})", "none"},
      {R"({"version":"0.23.18","notes":"n","pub_date":"2026-12-15T10:00:00Z","url":"u","signature":"s"})",
       "u|s|0.23.18"},
      {R"({"name":"0.24.0","url":"u","signature":"s"})", "u|s|0.24.0"},
      {R"({"version":"0.23.18","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},)"
       R"("linux-x86_64":{"url":"l","signature":"ls"}},"url":"top","signature":"ts"})",
       "l|ls|0.23.18"},
      {R"({"version":"0.23.18","platforms":{"windows-x86_64":{"url":"w","signature":"ws"}}})",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {R"({"version":"0.23.18","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.23.18","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.23.18","url":"u"})",
       "the `signature` field was not set on the updater response"},
      {R"({"url":"u","signature":"s"})", "the `version` field was not set on the updater response"},
      {R"({"version":"latest","url":"u","signature":"s"})",
       "invalid value for `version`: expected major.minor.patch"},
      {R"({"version":"0.23.18","pub_date":"yesterday","url":"u","signature":"s"})",
       "invalid value for `pub_date`: input contains invalid characters"},
      {R"({"version":"0.23.18","pub_date":"2026-12-32T00:00:00Z","url":"u","signature":"s"})",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version":18,"url":"u","signature":"s"})",
       "invalid type for `version`: expected a text"},
      {"<html>not json</html>", "Could not fetch a valid release JSON from the remote"},
      {"[1,2]", "Could not fetch a valid release JSON from the remote"},
  };
  for (const Case& c : cases) {
    Result<std::optional<AvailableUpdate>> read = read_update_manifest(c.json, running, kTarget);
    std::string outcome;
    if (!read.ok()) {
      outcome = read.error();
    } else if (!read->has_value()) {
      outcome = "none";
    } else {
      // Joining the three fields lets one string comparison cover every row.
      outcome = (*read)->url + "|" + (*read)->signature + "|" + (*read)->version;
    }
    EXPECT_EQ(outcome, c.outcome) << c.json;
  }
}

TEST(UpdateEndpoint, FillsThePlaceholdersPlainAndPercentEncoded) {
  // Both {{...}} and their percent-encoded forms are replaced, with either hex case (%7B and %7b);
  // a URL without placeholders comes back unchanged.
  EXPECT_EQ(fill_endpoint_placeholders(
                "https://h/u/{{target}}/{{arch}}/{{current_version}}?t=%7B%7Btarget%7D%7D"
                "&a=%7b%7barch%7d%7d&v=%7B%7Bcurrent_version%7D%7D",
                "0.23.17", kTarget),
            "https://h/u/linux/x86_64/0.23.17?t=linux&a=x86_64&v=0.23.17");
  EXPECT_EQ(fill_endpoint_placeholders("https://h/downloads/updates.json", "0.23.17", kTarget),
            "https://h/downloads/updates.json");
}

TEST(UpdateTarget, NamesThisMachine) {
  // The os must be linux wherever this test runs. The platform key joins os and arch with a hyphen
  // and is checked only on the two listed architectures.
  const UpdateTarget target = running_update_target();
  EXPECT_EQ(target.os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(target.platform_key(), "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(target.platform_key(), "linux-aarch64");
#endif
}

}  // namespace
}  // namespace qv::app
