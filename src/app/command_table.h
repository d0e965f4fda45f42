// The ten application commands the front end may call: their exact names, whether they answer at
// once or run as tasks (and where a task runs), and the named arguments each one reads, in
// reading order.
//
// Plain read-only data; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace qv::app {

enum class CommandRun { at_once, task };
enum class ArgumentKind { text, u64 };
// Where a task runs: the short ones on the runtime's shared pool, the ones that may hold their
// thread for long (the node, any exchange with a web service) on a thread of their own.
enum class TaskPlace { shared_pool, own_thread };

struct ArgumentSpec {
  std::string_view key;
  ArgumentKind kind;
};

struct CommandSpec {
  std::string_view name;
  CommandRun run;
  std::span<const ArgumentSpec> arguments;
  TaskPlace place = TaskPlace::shared_pool;
};

// Byte-for-byte lookup: nothing is trimmed or case-folded.
std::optional<CommandSpec> find_command(std::string_view name);
std::span<const CommandSpec> command_table();

}  // namespace qv::app
