// The update manifest that the update endpoint serves, read into what the updater needs: the
// offered version, the package address and its signature for this machine's platform entry; and
// the comparison that decides whether the offered version is newer than the running one.
//
// Pure functions; safe from any thread. Failures are the texts the user sees after "Failed to
// check for updates: ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.h"
#include "common/result.h"

namespace qv::app {

// Where this build runs: the operating system ("linux") and the machine ("x86_64", "aarch64").
struct UpdateTarget {
  std::string os;
  std::string arch;
  // The key of the manifest's `platforms` object: "linux-x86_64".
  std::string platform_key() const { return os + "-" + arch; }
};

// The running machine as uname(2) names it.
UpdateTarget running_update_target();

struct AvailableUpdate {
  std::string version;
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// -1, 0 or 1 by semantic-versioning precedence; build metadata does not count.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

// Checks an RFC 3339 date-time ("2026-12-15T10:20:30.5+01:00"); the failure is the reason.
Status check_rfc3339(std::string_view text);

// Nothing when the manifest's version is not greater than `running`, whether or not it has an
// entry for `target`; otherwise the update for `target`, whose entry must then be complete.
Result<std::optional<AvailableUpdate>> read_update_manifest(std::string_view json_text,
                                                            const SemanticVersion& running,
                                                            const UpdateTarget& target);

// Fills "{{current_version}}", "{{target}}" and "{{arch}}" (also percent-encoded) in an endpoint.
std::string fill_endpoint_placeholders(std::string endpoint, std::string_view current_version,
                                       const UpdateTarget& target);

}  // namespace qv::app
