// The application's built-in configuration: identity, the one window, the updater's section and
// the package information, with the deployment values (the network's web service host, the
// update endpoint and its public key) read from the environment over built-in defaults.
//
// Built once on the context thread; read-only and shared afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv::app {

inline constexpr std::string_view kProductName = "Quorvelane";
inline constexpr std::string_view kVersion = "0.23.17";
inline constexpr std::string_view kDescription =
    "A Blockchain Network for Decentralized and Secure Transactions";

// Environment variables of the deployment values.
inline constexpr std::string_view kWebServiceHostVariable = "QV_WEB_SERVICE_HOST";
inline constexpr std::string_view kUpdateEndpointVariable = "QV_UPDATE_ENDPOINT";
inline constexpr std::string_view kUpdatePublicKeyVariable = "QV_UPDATE_PUBKEY";
inline constexpr std::string_view kIdentifierVariable = "QV_IDENTIFIER";
// The largest update package the updater accepts, in bytes.
inline constexpr std::string_view kUpdateMaxBytesVariable = "QV_UPDATE_MAX_BYTES";
// The public host whose name resolving tells the node that the internet is reachable.
inline constexpr std::string_view kInternetCheckHostVariable = "QV_INTERNET_CHECK_HOST";
inline constexpr std::string_view kDefaultInternetCheckHost = "www.example.com";
// The port of the relays' snapshot endpoint, for a test network whose relay listens on a free one.
inline constexpr std::string_view kSnapshotPortVariable = "QV_SNAPSHOT_PORT";

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "major.minor.patch[-pre][+build]" with no leading zeros; nothing else.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string title = std::string(kProductName);
  std::string start_url;  // the embedded "index.html"
  int width = 800;
  int height = 600;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode = "passive";
  uint64_t max_package_bytes = 512ull * 1024 * 1024;  // not part of the section's JSON
};

struct PackageInfo {
  std::string name = std::string(kProductName);
  SemanticVersion version;
  std::string authors = "Quorvelane developers";
  std::string description = std::string(kDescription);
};

struct AppConfig {
  std::string product_name = std::string(kProductName);
  std::string version = std::string(kVersion);
  std::string identifier;
  std::string web_service_host;
  std::string internet_check_host;
  std::optional<std::uint16_t> snapshot_port;  // none: the node's own default
  WindowConfig window;
  UpdaterConfig updater;
  PackageInfo package;
};

// Reads one environment variable; the default reads the process environment.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> read_process_environment(std::string_view name);

// A broken invariant of the built-in values (the version text) stops the program.
AppConfig build_app_config(const EnvironmentReader& environment = read_process_environment);

// The updater section as the record carries it: {"endpoints":[...],"pubkey":...,"windows":{...}}.
std::string updater_section_json(const UpdaterConfig& updater);

}  // namespace qv::app
