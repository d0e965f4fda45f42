// The command table; see command_table.h.
#include "app/command_table.h"

namespace qv::app {
namespace {

// Order here is reading order: start receives texts[0] as private and texts[1] as public.
constexpr ArgumentSpec kStartArguments[] = {{"private", ArgumentKind::text},
                                            {"public", ArgumentKind::text}};
constexpr ArgumentSpec kCheckKeyArguments[] = {{"pkey", ArgumentKind::text}};
constexpr ArgumentSpec kSumArguments[] = {{"wallet", ArgumentKind::text}};
constexpr ArgumentSpec kLatestBlocksArguments[] = {{"page", ArgumentKind::u64}};
// send_transaction's texts arrive in this order: privateKey, publicKey, to, value.
constexpr ArgumentSpec kSendArguments[] = {{"privateKey", ArgumentKind::text},
                                           {"publicKey", ArgumentKind::text},
                                           {"to", ArgumentKind::text},
                                           {"value", ArgumentKind::text}};

// Entries without a place run on the shared pool, exit included. An empty {} gives an empty
// argument span, so those commands never parse their arguments.
constexpr CommandSpec kCommands[] = {
    {"exit", CommandRun::task, {}},
    {"start", CommandRun::task, kStartArguments, TaskPlace::own_thread},
    {"check_key", CommandRun::at_once, kCheckKeyArguments},
    {"sum_quorvins", CommandRun::task, kSumArguments},
    {"memory_check", CommandRun::at_once, {}},
    {"latest_blocks", CommandRun::task, kLatestBlocksArguments},
    {"generate_keys", CommandRun::at_once, {}},
    {"send_transaction", CommandRun::task, kSendArguments, TaskPlace::own_thread},
    {"mongodb_download", CommandRun::task, {}, TaskPlace::own_thread},
    {"check_for_updates", CommandRun::task, {}, TaskPlace::own_thread},
};

}  // namespace

// A linear scan of the ten entries that returns a copy, whose argument span still points at the
// static arrays above.
std::optional<CommandSpec> find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return spec;
  }
  return std::nullopt;
}

std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace qv::app
