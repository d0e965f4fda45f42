// A headless copy of the program for the test network: the real command dispatcher with the
// real command bodies (start, send_transaction, sum_quorvins, ...), the program's data folder
// (QV_DATA_DIR) as its working directory with the real log file in it, and the deployment
// settings from the environment, with the window replaced by the standard streams. One JSON
// command a line on standard input,
//   {"id": 1, "cmd": "start", "args": {"private": "...", "public": "..."}}
// and on standard output one line per event ("EVENT <name> <json payload>") and per answer
// ("REPLY <id> <ok|err> <json>"). The first line is "KEYS <json>" with a fresh wallet, unless
// QV_NODE_PHRASE names the phrase to use. Ends when standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_config.h"
#include "app/command_dispatcher.h"
#include "app/data_folder.h"
#include "app/key_package.h"
#include "app/log_writer.h"
#include "app/task_runtime.h"

namespace {

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintedEvents final : public qv::EventSink {
 public:
  qv::Status emit(std::string_view name, std::string payload) override {
    print_line("EVENT " + std::string(name) + " " + payload);
    return {};
  }
};

}  // namespace

int main() {
  using nlohmann::json;
  if (qv::Status entered = qv::app::enter_process_data_folder(); !entered.ok()) {
    std::fprintf(stderr, "%s\n", entered.error().c_str());
    return qv::app::kDataFolderExitCode;
  }
  qv::app::FileLog log;
  PrintedEvents events;
  qv::app::TaskRuntime runtime(4);
  const qv::app::AppConfig config = qv::app::build_app_config();

  qv::app::CommandServices services;
  services.events = &events;
  services.log = &log;
  services.runtime = &runtime;
  services.generate_keypair = qv::app::generate_wallet_keys;
  services.address_from_phrase = qv::app::wallet_address_from_phrase;
  services.total_memory = [] { return std::uint64_t{0}; };
  services.end_process = [] {
    std::fflush(stdout);
    std::_Exit(0);
  };
  services.web_service_host = config.web_service_host;
  services.internet_check_host = config.internet_check_host;
  services.snapshot_port = config.snapshot_port;

  json keys;
  if (const char* phrase = std::getenv("QV_NODE_PHRASE"); phrase != nullptr && *phrase != '\0') {
    qv::Result<std::string> address = qv::app::wallet_address_from_phrase(phrase);
    if (!address.ok()) {
      std::fprintf(stderr, "QV_NODE_PHRASE: %s\n", address.error().c_str());
      return 2;
    }
    keys = {{"private", phrase}, {"public", *address}};
  } else {
    const qv::app::PhraseAndAddress generated = qv::app::generate_wallet_keys();
    keys = {{"private", generated.phrase}, {"public", generated.address}};
  }
  print_line("KEYS " + keys.dump());

  std::string line;
  while (std::getline(std::cin, line)) {
    const json command = json::parse(line, nullptr, false);
    if (!command.is_object()) {
      print_line("REPLY 0 err \"not a JSON object\"");
      continue;
    }
    const std::string id = command.value("id", json(0)).dump();
    qv::app::CommandCall call{
        command.value("cmd", ""), command.value("args", json::object()).dump(), "main",
        [id](qv::app::CommandReply reply) {
          print_line("REPLY " + id + (reply.resolved ? " ok " : " err ") + reply.json);
        }};
    if (!qv::app::dispatch_command(services, std::move(call))) {
      print_line("REPLY " + id + " err \"not dispatched\"");
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
