// The updater over the node's HTTP client; see updater.h.
#include "app/updater.h"

#include <algorithm>
#include <cctype>

#include "app/executable_install.h"
#include "app/minisign.h"
#include "node/http_client.h"

namespace qv::app {
namespace {

// check returns the text of the last endpoint it tried. This text stands for an endpoint whose
// fetch gave no usable answer. It is also the result when no endpoint was tried at all, a case
// create refuses.
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// No time limit beyond a week, whatever the size and rate; it also keeps curl's milliseconds in
// range.
constexpr uint64_t kLongestDownloadSeconds = 7 * 24 * 3600;

// Only 2xx statuses count as an answer. Any other status, 3xx included, makes the head callback
// refuse the body.
bool is_success(long status) { return status >= 200 && status < 300; }

// The scheme is case-insensitive; anything else, plain http included, is refused.
bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// size / rate is rounded up to whole seconds and capped at a week before the grace is added. A
// rate of 0 counts as 1 byte a second. With the defaults, 536870912 bytes / 65536 is 8192 s, plus
// 60 s gives 8252 s; 100000 bytes gives 2 s (1.53 rounded up), plus 60 gives 62 s.
std::chrono::seconds download_time_limit(const UpdaterSettings& settings, uint64_t size) {
  const uint64_t rate = std::max<uint64_t>(settings.min_download_rate, 1);
  const uint64_t seconds =
      std::min(size / rate + (size % rate != 0 ? 1 : 0), kLongestDownloadSeconds);
  return settings.download_grace + std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::string too_slow(std::chrono::seconds limit) {
  return "the download did not finish within the " + std::to_string(limit.count()) +
         " seconds allowed for its size";
}

// Every updater request carries the updater's user agent and the stall time-out. Callers then add
// their own overall timeout, and for packages the content decoding.
node::HttpRequest updater_request(const std::string& url, const char* accept,
                                  std::chrono::seconds stall_timeout) {
  node::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", accept}, {"User-Agent", updater_user_agent()}};
  request.stall_timeout = stall_timeout;
  return request;
}

// One endpoint's manifest text, or nothing when it gave no usable answer.
std::optional<std::string> fetch_manifest(const std::string& url,
                                          std::chrono::seconds stall_timeout) {
  node::HttpRequest request = updater_request(url, "application/json", stall_timeout);
  request.timeout = kManifestTimeout;
  std::string body;
  const node::HttpOutcome outcome = node::http_fetch(
      request, [](const node::HttpResponseHead& head) { return is_success(head.status); },
      [&body](std::string_view chunk) {
        // Going past kMaxManifestBytes ends the transfer. Only an answered outcome yields text, so
        // an oversized manifest counts as no usable answer.
        if (body.size() + chunk.size() > kMaxManifestBytes) return false;
        body.append(chunk);
        return true;
      });
  // A refused status, where the head callback returned false, also ends up here as nothing.
  if (outcome.kind != node::HttpOutcome::Kind::answered) return std::nullopt;
  return body;
}

}  // namespace

std::string updater_user_agent() {
  return std::string(kProductName) + "-updater/" + std::string(kVersion);
}

Result<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return Error{"the updater has no endpoint"};
  Result<SemanticVersion> running = parse_semantic_version(settings.current_version);
  if (!running.ok()) return Error{"the running version is not a semantic version"};
  return Updater(std::move(settings), std::move(running).value());
}

Result<std::optional<AvailableUpdate>> Updater::check() const {
  std::string last_error(kNoValidRelease);
  // Endpoints are tried in configured order. The first manifest that reads without error decides,
  // even when it offers nothing newer, so later endpoints are asked only after a failure.
  for (const std::string& endpoint : settings_.endpoints) {
    // Placeholders are filled before the HTTPS test, so the test applies to the final address
    // rather than to the template.
    const std::string url =
        fill_endpoint_placeholders(endpoint, settings_.current_version, settings_.target);
    if (!is_https(url)) {
      last_error = "the update endpoint is not an HTTPS address: " + url;
      continue;
    }
    std::optional<std::string> manifest = fetch_manifest(url, settings_.stall_timeout);
    if (!manifest) {
      last_error = std::string(kNoValidRelease);
      continue;
    }
    Result<std::optional<AvailableUpdate>> read =
        read_update_manifest(*manifest, running_, settings_.target);
    if (read.ok()) return read;
    last_error = read.error();
  }
  return Error{last_error};
}

Result<std::string> Updater::download(const AvailableUpdate& update, const ChunkCallback& on_chunk,
                                      const FinishCallback& on_finish) const {
  // The package address comes from the manifest, not the configuration, so it is tested for HTTPS
  // here too.
  if (!is_https(update.url)) {
    return Error{"the update package address is not an HTTPS address: " + update.url};
  }
  node::HttpRequest request =
      updater_request(update.url, "application/octet-stream", settings_.stall_timeout);
  // Compressed answers are decoded, so the package may outgrow a declared (compressed) length.
  request.decode_content = true;
  const uint64_t limit = settings_.max_package_bytes;
  // The limit is for the largest package allowed, narrowed by a declared length, and checked as
  // each chunk arrives. The client's own time-out, a second later, ends an exchange that sends
  // nothing more; when it fires the limit has surely passed, so it is reported as such.
  const std::chrono::seconds allowed_time = download_time_limit(settings_, limit);
  // The allowance starts from max_package_bytes and can only shrink, once the head declares a
  // smaller length.
  std::chrono::seconds time_limit = allowed_time;
  request.timeout = allowed_time + std::chrono::seconds(1);
  // The clock starts before the request, so the time to connect and to receive the head counts
  // against the limit.
  const auto started = std::chrono::steady_clock::now();
  const auto out_of_time = [&started](std::chrono::seconds within) {
    return std::chrono::steady_clock::now() - started >= within;
  };
  std::optional<uint64_t> declared;
  std::optional<std::string> refusal;
  std::string package;
  const node::HttpOutcome outcome = node::http_fetch(
      request,
      [&](const node::HttpResponseHead& head) {
        if (!is_success(head.status)) {
          refusal = "Download request failed with status: " + std::to_string(head.status);
          return false;
        }
        // declared stays empty when the head gives no length, and on_chunk then gets no total.
        declared = head.content_length;
        // An oversized declared length is refused before any body byte is read.
        if (declared && *declared > limit) {
          refusal = "the update package of " + std::to_string(*declared) +
                    " bytes is larger than the limit of " + std::to_string(limit) + " bytes";
          return false;
        }
        // With the defaults, a declared 1000000 bytes gives 16 s (15.26 rounded up) plus 60, so 76
        // s instead of 8252 s.
        if (declared) time_limit = std::min(time_limit, download_time_limit(settings_, *declared));
        return true;
      },
      [&](std::string_view chunk) {
        // Time is checked only when a chunk arrives. A server that sends nothing is ended by the
        // client's own timeout and handled in the switch below.
        if (out_of_time(time_limit)) {
          refusal = too_slow(time_limit);
          return false;
        }
        // This counts decoded bytes, so it also bounds a compressed answer that inflates past the
        // limit.
        if (package.size() + chunk.size() > limit) {
          refusal =
              "the update package is larger than the limit of " + std::to_string(limit) + " bytes";
          return false;
        }
        package.append(chunk);
        // on_chunk runs after the append with the chunk's size, so the sum of the reported lengths
        // equals package.size().
        if (on_chunk) on_chunk(chunk.size(), declared);
        return true;
      });
  switch (outcome.kind) {
    case node::HttpOutcome::Kind::answered:
      break;
    case node::HttpOutcome::Kind::stopped:
      // A stop caused by one of the callbacks has already set refusal. The fallback text covers a
      // stop without one.
      return Error{refusal.value_or("the download was stopped")};
    case node::HttpOutcome::Kind::no_answer:
      // Time is tested first because the client's timeout fires a second after the limit, and that
      // case must read as too slow rather than as a plain failure.
      if (out_of_time(time_limit)) return Error{too_slow(time_limit)};
      if (outcome.stalled) {
        return Error{"the download stalled: no answer for " +
                     std::to_string(settings_.stall_timeout.count()) + " seconds"};
      }
      return Error{"Download request failed: " + outcome.error};
    case node::HttpOutcome::Kind::body_broken:
      if (out_of_time(time_limit)) return Error{too_slow(time_limit)};
      if (outcome.stalled) {
        return Error{"the download stalled: no data for " +
                     std::to_string(settings_.stall_timeout.count()) + " seconds"};
      }
      return Error{"the download broke off: " + outcome.error};
  }
  // on_finish runs before the signature check, so a caller can see the download finish and still
  // receive a signature error.
  if (on_finish) on_finish();
  // The signature is checked over the whole decoded package, so no byte reaches install before the
  // full body has arrived.
  QV_TRY_STATUS(verify_minisign_base64(package, update.signature, settings_.pubkey));
  return package;
}

Status Updater::install(const std::string& package) const {
  // The path is empty when running_executable_path failed in updater_settings_from_config.
  if (settings_.executable_path.empty()) return Error{"the running executable cannot be found"};
  return install_executable(package, settings_.executable_path);
}

// Only the endpoints, key, version and package limit come from the configuration. The target,
// time-outs and minimum rate keep their defaults.
UpdaterSettings updater_settings_from_config(const AppConfig& config) {
  UpdaterSettings settings;
  settings.endpoints = config.updater.endpoints;
  settings.pubkey = config.updater.pubkey;
  settings.current_version = config.version;
  settings.max_package_bytes = config.updater.max_package_bytes;
  // A failure leaves the path empty. check and download still work, and only install reports the
  // missing executable.
  if (Result<std::string> path = running_executable_path(); path.ok()) {
    settings.executable_path = std::move(path).value();
  }
  return settings;
}

}  // namespace qv::app
