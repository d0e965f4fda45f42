// The wallet and transaction commands' replies; see wallet_command_replies.h.
#include "app/wallet_command_replies.h"

#include "app/json_text.h"
#include "app/transaction_sending.h"
#include "app/wallet_commands.h"
#include "chain/json_writer.h"
#include "node/node_task.h"

namespace qv::app {
namespace {

// Stands in when services.log is null, so the callees always receive a LogSink reference. It drops
// every line.
class DiscardingLog final : public LogSink {
 public:
  void write_log(std::string_view) override {}
};

// Stands in when services.events is null. Each emit succeeds and is dropped, so the node never
// sees an event failure from it.
class DiscardingEvents final : public EventSink {
 public:
  Status emit(std::string_view, std::string) override { return {}; }
};

}  // namespace

std::optional<CommandReply> wallet_command_reply(const CommandServices& services,
                                                 std::string_view name,
                                                 const std::vector<std::string>& texts,
                                                 std::uint64_t page) {
  // The texts are indexed as the table orders them: one text here, four for send_transaction and
  // two for start.
  if (name == "sum_quorvins") {
    DiscardingLog no_log;
    Result<std::string> balance =
        sum_quorvins(texts[0], services.log != nullptr ? *services.log : no_log);
    // A failure is still a reply: not ok, with the error text as a JSON string.
    if (!balance.ok()) return CommandReply{false, json_string(balance.error())};
    return CommandReply{true, json_string(balance.value())};
  }
  // page is passed through unchanged, so page 0 answers "[]".
  if (name == "latest_blocks") return CommandReply{true, blocks_json(latest_blocks(page))};
  if (name == "send_transaction") {
    const chain::TrxSendResult result =
        send_transaction(texts[0], texts[1], texts[2], texts[3], services.web_service_host);
    // The send result is written as JSON and then wrapped as a JSON string, so the front end
    // receives a string that holds JSON.
    return CommandReply{true, json_string(chain::write_trx_send_result_json(result))};
  }
  if (name == "start") {
    // The node runs on this task until it ends; the front end's call is then answered null.
    node::NodeTaskSettings settings;
    settings.web_service_host = services.web_service_host;
    settings.internet_check_host = services.internet_check_host;
    if (services.snapshot_port) settings.snapshot.port = *services.snapshot_port;
    DiscardingEvents no_events;
    DiscardingLog no_log;
    node::start_node(services.events != nullptr ? *services.events : no_events,
                     services.log != nullptr ? *services.log : no_log, texts[0], texts[1],
                     settings);
    return CommandReply{true, "null"};
  }
  // Names not handled here give nothing, so the dispatcher can answer them itself.
  return std::nullopt;
}

}  // namespace qv::app
