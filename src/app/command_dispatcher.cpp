// The command dispatcher; see command_dispatcher.h.
#include "app/command_dispatcher.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_arguments.h"
#include "app/database_setup.h"
#include "app/json_text.h"
#include "app/key_commands.h"
#include "app/update_tasks.h"
#include "app/wallet_command_replies.h"
#include "chain/crypto.h"

namespace qv::app {
namespace {

// The arguments of one call, read in table order: texts in order, the one integer apart.
struct ReadArguments {
  // The text arguments in the order the spec lists them, so texts[0] is the command's first text
  // key.
  std::vector<std::string> texts;
  // The last u64 argument read; no command in the table declares more than one.
  uint64_t number = 0;
};

// Text arguments may be seed phrases: every copy the dispatcher made is wiped once it is done.
void wipe_texts(nlohmann::json& arguments) {
  if (!arguments.is_object()) return;
  for (auto& member : arguments.items()) {
    if (member.value().is_string()) chain::wipe_string(member.value().get_ref<std::string&>());
  }
}

void wipe_texts(ReadArguments& arguments) {
  for (std::string& text : arguments.texts) chain::wipe_string(text);
}

Result<ReadArguments> read_arguments(const CommandSpec& spec, std::string_view arguments_json) {
  ReadArguments read;
  // A command that declares no arguments never parses the JSON, so whatever the page sent is
  // ignored.
  if (spec.arguments.empty()) return read;
  nlohmann::json arguments = parse_command_arguments(arguments_json);
  for (const ArgumentSpec& argument : spec.arguments) {
    if (argument.kind == ArgumentKind::text) {
      Result<std::string> text = read_text_argument(arguments, spec.name, argument.key);
      if (!text.ok()) {
        // On a failure, both the parsed object and every text already copied out are wiped before
        // the error is returned.
        wipe_texts(arguments);
        wipe_texts(read);
        return text.take_error();
      }
      read.texts.push_back(std::move(text).value());
    } else {
      Result<uint64_t> number = read_u64_argument(arguments, spec.name, argument.key);
      if (!number.ok()) {
        wipe_texts(arguments);
        wipe_texts(read);
        return number.take_error();
      }
      read.number = number.value();
    }
  }
  // The texts were copied out of the object, so only the parsed copies are wiped here; the caller
  // wipes the texts in read after the body runs.
  wipe_texts(arguments);
  return read;
}

CommandReply rejection(std::string_view text) { return CommandReply{false, json_string(text)}; }

// Steps B and C: the body's outcome as the reply; nothing when the application restarted.
std::optional<CommandReply> run_body(const CommandServices& services, const CommandSpec& spec,
                                     const ReadArguments& arguments) {
  const std::string_view name = spec.name;
  // texts[0] is pkey, the only argument that check_key declares.
  if (name == "check_key") return CommandReply{true, check_key_reply(services, arguments.texts[0])};
  if (name == "generate_keys") return CommandReply{true, generate_keys_reply(services)};
  if (name == "memory_check") {
    return CommandReply{true, memory_check_reply(services.total_memory())};
  }
  // Gives nothing for names it does not answer, so control falls through to the commands below.
  if (std::optional<CommandReply> reply =
          wallet_command_reply(services, name, arguments.texts, arguments.number)) {
    return std::move(*reply);
  }
  if (name == "mongodb_download") {
    if (services.events != nullptr && services.log != nullptr) {
      install_mongodb(*services.events, *services.log);
    }
    // Answers null whether or not the install ran, including when the event sink or log is unset.
    return CommandReply{true, "null"};
  }
  if (name == "check_for_updates") return check_for_updates(services);
  // Only a build narrowed without the wallet bodies gets here.
  return rejection("The command " + std::string(name) + " is not available in this build");
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(const CommandServices& services, CommandCall call) {
  const std::optional<CommandSpec> spec = find_command(call.name);
  if (!spec) return false;

  // The spec is copied in, and its argument span refers to the static table, so the copy stays
  // valid in a task that outlives this call.
  auto perform = [&services, spec = *spec](CommandCall& owned) {
    Result<ReadArguments> arguments = read_arguments(spec, owned.arguments_json);
    // The raw argument text is wiped as soon as it has been read, whether or not reading
    // succeeded.
    chain::wipe_string(owned.arguments_json);
    if (!arguments.ok()) {
      owned.resolver(rejection(arguments.error()));
      return;
    }
    // exit declares no arguments, so reading never fails for it and this branch always reaches
    // end_process.
    if (spec.name == "exit") {
      // The process ends here; the call is never answered.
      services.end_process();
      return;
    }
    std::optional<CommandReply> reply = run_body(services, spec, arguments.value());
    wipe_texts(arguments.value());
    if (reply) owned.resolver(std::move(*reply));
  };

  // An at_once command runs and answers on the caller's thread before this returns. A task gets
  // its own copy of perform and the moved call.
  if (spec->run == CommandRun::at_once) {
    perform(call);
  } else if (spec->place == TaskPlace::own_thread) {
    services.runtime->run_on_own_thread(
        [perform, owned = std::move(call)]() mutable { perform(owned); });
  } else {
    services.runtime->post([perform, owned = std::move(call)]() mutable { perform(owned); });
  }
  // True as soon as the name is known, whatever the command's outcome.
  return true;
}

}  // namespace qv::app
