// The start-up update task and the check_for_updates command; see update_tasks.h.
#include "app/update_tasks.h"

#include <cmath>
#include <string>

#include "app/event_payloads.h"
#include "app/json_text.h"
#include "app/updater.h"

namespace qv::app {
namespace {

constexpr std::string_view kCheckFailed = "Failed to check for updates: ";
constexpr std::string_view kInstallFailed = "Failed to download and install update: ";

// Flushes after each line so progress shows at once even when `output` is buffered.
void print_line(std::FILE* output, const std::string& line) {
  std::fprintf(output, "%s\n", line.c_str());
  std::fflush(output);
}

std::string join(std::string_view prefix, const std::string& text) {
  return std::string(prefix) + text;
}

// Emits a status text; a failure prints `failure_prefix` and the shell's text, and goes on.
void emit_status_or_print(const CommandServices& services, std::string_view text,
                          std::string_view failure_prefix, std::FILE* output) {
  // A failed emit does not stop the command; it is only printed.
  const Status emitted = services.events->emit("status", encode_text(text));
  if (!emitted.ok()) print_line(output, join(failure_prefix, emitted.error()));
}

CommandReply rejection(const std::string& text) { return CommandReply{false, json_string(text)}; }

// Formats the declared length as Some(n) or None for the printed progress lines.
std::string declared_text(std::optional<uint64_t> declared) {
  return declared ? "Some(" + std::to_string(*declared) + ")" : "None";
}

}  // namespace

uint32_t update_progress_percentage(uint64_t counter, uint64_t declared) {
  // Example: 512 of 2048 bytes gives 25. More bytes than declared gives over 100, capped only at
  // UINT32_MAX. A declared 0 makes the quotient infinite, which returns UINT32_MAX, or NaN when
  // nothing was counted, which returns 0.
  const double percentage = static_cast<double>(counter) / static_cast<double>(declared) * 100.0;
  if (!(percentage >= 0.0)) return 0;  // negative or NaN
  if (percentage >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(percentage);
}

void startup_update_check(const CommandServices& services, std::FILE* output) {
  // Reports only by printing to `output`, never by events. Every failure ends the task with a
  // printed line and no restart.
  Result<Updater> updater = Updater::create(services.updater);
  if (!updater.ok()) {
    print_line(output, "the updater cannot be set up: " + updater.error());
    return;
  }
  Result<std::optional<AvailableUpdate>> checked = updater->check();
  if (!checked.ok()) {
    print_line(output, join(kCheckFailed, checked.error()));
    return;
  }
  if (!checked->has_value()) {
    print_line(output, "No updates available");
    return;
  }
  // Running total of chunk lengths, printed after each chunk together with the declared length, if
  // any.
  uint64_t counter = 0;
  Result<std::string> package = updater->download(
      **checked,
      [&](uint64_t chunk_length, std::optional<uint64_t> declared) {
        counter += chunk_length;
        print_line(output,
                   "downloaded " + std::to_string(counter) + " from " + declared_text(declared));
      },
      [&] { print_line(output, "download finished"); });
  if (!package.ok()) {
    print_line(output, join(kInstallFailed, package.error()));
    return;
  }
  if (Status installed = updater->install(package.value()); !installed.ok()) {
    print_line(output, join(kInstallFailed, installed.error()));
    return;
  }
  print_line(output, "update installed");
  // Reached only after a successful install.
  services.restart_application();
}

std::optional<CommandReply> check_for_updates(const CommandServices& services, std::FILE* output) {
  Result<Updater> updater = Updater::create(services.updater);
  if (!updater.ok()) return rejection(join(kCheckFailed, updater.error()));
  Result<std::optional<AvailableUpdate>> checked = updater->check();
  if (!checked.ok()) {
    emit_status_or_print(services, join("Update check failed: ", checked.error()),
                         "Failed to emit error status: ", output);
    return rejection(join(kCheckFailed, checked.error()));
  }
  const bool available = checked->has_value();
  // The front end learns whether an update exists before any download starts. If this emit fails,
  // the command is rejected and nothing is downloaded.
  if (Status emitted = services.events->emit("available", encode_bool(available)); !emitted.ok()) {
    return rejection(emitted.error());
  }
  if (!available) {
    emit_status_or_print(services, "No updates available", "Failed to emit status: ", output);
    return CommandReply{true, "null"};
  }

  uint64_t counter = 0;
  Result<std::string> package = updater->download(
      **checked,
      [&](uint64_t chunk_length, std::optional<uint64_t> declared) {
        counter += chunk_length;
        // Without a declared length no percentage can be computed, so the chunk is only counted.
        if (!declared) return;
        const Status emitted = services.events->emit(
            "progress", encode_u32(update_progress_percentage(counter, *declared)));
        if (!emitted.ok()) print_line(output, join("Failed to emit progress: ", emitted.error()));
      },
      [&] {
        emit_status_or_print(services, "Download finished",
                             "Failed to emit download finished status: ", output);
      });
  // Download and install failures share one path: either error becomes `installed` and is reported
  // the same way.
  Status installed = package.ok() ? updater->install(package.value()) : package.take_error();
  if (!installed.ok()) {
    emit_status_or_print(services, join("Update failed: ", installed.error()),
                         "Failed to emit error status: ", output);
    return rejection(join(kInstallFailed, installed.error()));
  }
  if (Status emitted = services.events->emit("status", encode_text("Update installed"));
      !emitted.ok()) {
    return rejection(emitted.error());
  }
  // Returns no reply after asking for the restart, unlike every other path, each of which replies.
  services.restart_application();
  return std::nullopt;
}

}  // namespace qv::app
