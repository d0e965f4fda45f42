// The updater: checks the configured endpoints for a newer signed release, downloads its package
// with progress callbacks, verifies the package's minisign signature against the configured key,
// and installs it in place of the running executable.
//
// Only HTTPS addresses are asked, for the endpoints and the package alike (redirects are not
// followed), so that nobody on the network path can offer an older signed release as a newer one.
//
// An Updater is a value made for one run (the start-up task or one command call); its calls block
// the calling worker thread. Runs share nothing, so any number may run at once. Failures are the
// updater's texts, which the callers put after their own prefixes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "app/update_manifest.h"
#include "common/result.h"

namespace qv::app {

// A hostile or broken server must not be able to fill the memory or hold a run forever.
inline constexpr uint64_t kDefaultMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kDefaultStallTimeout{60};
inline constexpr std::chrono::seconds kManifestTimeout{60};
// A package download may take this long plus its size at this rate: a server that keeps a trickle
// going fails the download instead of holding the run.
inline constexpr std::chrono::seconds kDefaultDownloadGrace{60};
inline constexpr uint64_t kDefaultMinDownloadRate = 64 * 1024;  // bytes a second

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version = std::string(kVersion);
  UpdateTarget target = running_update_target();
  uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  std::chrono::seconds stall_timeout = kDefaultStallTimeout;
  // The whole download gets download_grace + size / min_download_rate, the size being the declared
  // length when the answer gives one and max_package_bytes otherwise.
  std::chrono::seconds download_grace = kDefaultDownloadGrace;
  uint64_t min_download_rate = kDefaultMinDownloadRate;
  // The executable that install replaces: the running one in the program, a copy in tests.
  std::string executable_path;
};

// The updater's own user agent on every request.
std::string updater_user_agent();

// (chunk length, declared length of the whole package when the answer gave a valid one)
using ChunkCallback = std::function<void(uint64_t chunk_length, std::optional<uint64_t> declared)>;
using FinishCallback = std::function<void()>;

class Updater {
 public:
  // Fails when the settings break the updater's invariants (no endpoint, a bad version text).
  static Result<Updater> create(UpdaterSettings settings);

  // Nothing when no newer release is offered.
  Result<std::optional<AvailableUpdate>> check() const;
  // The whole package, once every chunk has arrived, on_finish has run and the signature holds.
  Result<std::string> download(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                               const FinishCallback& on_finish) const;
  Status install(const std::string& package) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, SemanticVersion running)
      : settings_(std::move(settings)), running_(std::move(running)) {}

  UpdaterSettings settings_;
  SemanticVersion running_;
};

// The settings of the running program: the configuration's section and the real path of the
// running executable.
UpdaterSettings updater_settings_from_config(const AppConfig& config);

}  // namespace qv::app
