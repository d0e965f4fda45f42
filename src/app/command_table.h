// The ten application commands the front end may call: their exact names, whether they answer at
// once or run as tasks, and the named arguments each one reads, in reading order.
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

struct ArgumentSpec {
  std::string_view key;
  ArgumentKind kind;
};

struct CommandSpec {
  std::string_view name;
  CommandRun run;
  std::span<const ArgumentSpec> arguments;
};

// Byte-for-byte lookup: nothing is trimmed or case-folded.
std::optional<CommandSpec> find_command(std::string_view name);
std::span<const CommandSpec> command_table();

}  // namespace qv::app
