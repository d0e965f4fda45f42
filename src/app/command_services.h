// What the command bodies reach of the rest of the program: the event sink, the log, the task
// runtime, the key package, the system's memory total, the end of the process, the network's
// web service host (a setting, see app_config.h), the updater's settings and the restart. The
// running application fills it once at start-up; tests fill it with their own pieces.
//
// The struct is read-only after start-up and shared by the main thread and every command task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/task_runtime.h"
#include "app/updater.h"
#include "common/events.h"
#include "common/log.h"
#include "common/result.h"

namespace qv::app {

// A seed phrase and the SS58 address text of its key pair.
struct PhraseAndAddress {
  std::string phrase;
  std::string address;
};

struct CommandServices {
  EventSink* events = nullptr;
  LogSink* log = nullptr;
  TaskRuntime* runtime = nullptr;
  // A new 24-word phrase and its address; stops the program on an inner inconsistency.
  std::function<PhraseAndAddress()> generate_keypair;
  // The address of a phrase, or the key package's failure text.
  std::function<Result<std::string>(std::string_view phrase)> address_from_phrase;
  // Total physical memory in bytes; 0 when the system cannot tell.
  std::function<uint64_t()> total_memory;
  // Ends the process with exit code 0 after flushing the standard output; never returns.
  std::function<void()> end_process;
  // Host (with an optional ":port") of the network's web service, where send_transaction posts.
  std::string web_service_host;
  // The public host the node resolves to tell that the internet is reachable (a setting).
  std::string internet_check_host;
  // The port of the relay's snapshot endpoint when it is not the node's default (a setting).
  std::optional<std::uint16_t> snapshot_port;
  // What the update check asks, which key it trusts and which executable it replaces.
  UpdaterSettings updater;
  // Ends the shell's loop, runs its exit clean-up and starts the same executable again with the
  // same arguments; never returns in the program.
  std::function<void()> restart_application;
};

}  // namespace qv::app
