// The built-in configuration; see app_config.h.
#include "app/app_config.h"

#include <cstdlib>

#include "app/asset_server.h"
#include "app/json_text.h"
#include "common/fatal.h"

namespace qv::app {
namespace {

// These defaults apply when the environment variable is unset or empty.
constexpr std::string_view kDefaultWebServiceHost = "api.quorvelane.net";
constexpr std::string_view kDefaultIdentifier = "Quorvelane.net";
// A minisign public-key file, base64; deployments replace it with their signing key.
constexpr std::string_view kDefaultUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMEQwMkMzRUY5MENDQTEwQgpSV1FMb2N5UTc4TUNE"
    "UlM0cnUyZnNlUGpVaFg1Skx6ODN2anJnSDZnTHJVRFF1UWtnNWJxOGNsdgo=";

// Accepts plain decimal digits only, with no sign and no leading zero except "0" itself. The
// overflow check runs before multiplying. For "18446744073709551616", at the last digit
// value=1844674407370955161 exceeds (UINT64_MAX-6)/10=1844674407370955160, so it fails. The text
// ending in 5 passes and reaches UINT64_MAX.
Result<uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return Error{"invalid version number"};
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error{"invalid version number"};
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return Error{"version number too large"};
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers carry
// no leading zero.
Status check_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  // The substr up to npos takes the rest of the text. A trailing or doubled dot therefore yields
  // an empty identifier and an error: "rc.1." fails.
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view identifier = text.substr(0, dot);
    if (identifier.empty()) return Error{"empty identifier"};
    bool numeric = true;
    for (char c : identifier) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!digit && !letter) return Error{"invalid character in identifier"};
      numeric = numeric && digit;
    }
    // "0a" is not numeric, so its leading zero passes. "01" fails in a pre-release but passes in
    // build metadata.
    if (numeric_without_leading_zero && numeric && identifier.size() > 1 && identifier[0] == '0') {
      return Error{"leading zero in a numeric identifier"};
    }
    if (dot == std::string_view::npos) return ok_status();
    text.remove_prefix(dot + 1);
  }
}

// An empty variable counts as unset.
std::string setting(const EnvironmentReader& environment, std::string_view name,
                    std::string_view fallback) {
  std::optional<std::string> value = environment(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

// Build metadata is split at the first '+' before the pre-release is split at '-'. A dash inside
// the build therefore stays in it: "1.2.3-rc.1+build-5" gives build "build-5", pre-release "rc.1"
// and core "1.2.3".
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (version.build.empty()) return Error{"empty build metadata"};
    QV_TRY_STATUS(check_identifiers(version.build, false));
    text = text.substr(0, plus);
  }
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (version.pre_release.empty()) return Error{"empty pre-release"};
    QV_TRY_STATUS(check_identifiers(version.pre_release, true));
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return Error{"expected major.minor.patch"};
    Result<uint64_t> number = parse_number(text.substr(0, dot));
    if (!number.ok()) return number.take_error();
    *parts[i] = number.value();
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

std::optional<std::string> read_process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

AppConfig build_app_config(const EnvironmentReader& environment) {
  AppConfig config;
  config.identifier = setting(environment, kIdentifierVariable, kDefaultIdentifier);
  config.web_service_host = setting(environment, kWebServiceHostVariable, kDefaultWebServiceHost);
  config.internet_check_host =
      setting(environment, kInternetCheckHostVariable, std::string(kDefaultInternetCheckHost));
  // The port is kept only when it is decimal in 1..65535. Any other value is ignored without
  // error, leaving the node's default.
  if (std::optional<std::string> port = environment(kSnapshotPortVariable)) {
    if (Result<uint64_t> number = parse_number(*port);
        number.ok() && number.value() > 0 && number.value() <= UINT16_MAX) {
      config.snapshot_port = static_cast<std::uint16_t>(number.value());
    }
  }
  config.window.start_url = std::string(kAppStartUrl);
  // The default endpoint is built from the host already resolved above. Overriding the web service
  // host therefore moves the update URL too, unless the endpoint variable is set.
  config.updater.endpoints.push_back(
      setting(environment, kUpdateEndpointVariable,
              "https://" + config.web_service_host + "/downloads/updates.json"));
  config.updater.pubkey = setting(environment, kUpdatePublicKeyVariable, kDefaultUpdatePublicKey);
  // A zero or malformed limit keeps the built-in default.
  if (std::optional<std::string> limit = environment(kUpdateMaxBytesVariable)) {
    if (Result<uint64_t> bytes = parse_number(*limit); bytes.ok() && bytes.value() > 0) {
      config.updater.max_package_bytes = bytes.value();
    }
  }
  // The built-in version text must parse, or the program stops.
  Result<SemanticVersion> version = parse_semantic_version(config.version);
  if (!version.ok()) fatal("the built-in version is not a semantic version");
  config.package.version = std::move(version).value();
  return config;
}

// max_package_bytes is left out, and string values are written through append_json_string.
std::string updater_section_json(const UpdaterConfig& updater) {
  std::string out = "{\"endpoints\":" + json_string_array(updater.endpoints) + ",\"pubkey\":";
  append_json_string(out, updater.pubkey);
  out += ",\"windows\":{\"installMode\":";
  append_json_string(out, updater.install_mode);
  out += "}}";
  return out;
}

}  // namespace qv::app
