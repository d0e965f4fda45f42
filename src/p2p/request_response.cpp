// The request/response engine; see request_response.h.
#include "p2p/request_response.h"

#include "p2p/async.h"

namespace qv::p2p {

// Shared between run_inbound and send_response. It holds the answer once given, and a signal on
// the stream's executor that wakes the waiting coroutine.
struct RequestResponse::Pending {
  explicit Pending(boost::asio::any_io_executor executor) : ready(std::move(executor)) {}
  Signal ready;
  std::optional<Bytes> response;
};

std::shared_ptr<RequestResponse> RequestResponse::create(std::shared_ptr<Swarm> swarm,
                                                         RequestResponseConfig config,
                                                         std::function<void(SwarmEvent)> sink) {
  auto engine =
      std::shared_ptr<RequestResponse>(new RequestResponse(swarm, config, std::move(sink)));
  std::weak_ptr<RequestResponse> weak = engine;
  // Each inbound stream for the protocol runs in its own coroutine. The weak pointer keeps the
  // swarm's handler from holding the engine alive.
  swarm->set_stream_handler(
      config.protocol, [weak](MuxedStreamPtr stream, const ConnectionInfo& connection) {
        auto self = weak.lock();
        if (!self) return;
        auto executor = stream->executor();
        spawn_detached(executor, self->run_inbound(std::move(stream), connection));
      });
  swarm->add_observer(ConnectionObserver{
      nullptr, [weak](const ConnectionInfo& connection, std::size_t, const std::string&) {
        if (auto self = weak.lock()) self->streams_per_connection_.erase(connection.id);
      }});
  return engine;
}

RequestResponse::RequestResponse(std::shared_ptr<Swarm> swarm, RequestResponseConfig config,
                                 std::function<void(SwarmEvent)> sink)
    : swarm_(swarm), config_(std::move(config)), sink_(std::move(sink)) {}

RequestId RequestResponse::send_request(const PeerId& peer, Bytes request) {
  RequestId id = allocate_request_id();
  send_request(id, peer, std::move(request));
  return id;
}

// When the swarm is gone, the request is dropped without raising any event.
void RequestResponse::send_request(RequestId id, const PeerId& peer, Bytes request) {
  auto swarm = swarm_.lock();
  if (!swarm) return;
  spawn_detached(swarm->executor(), run_outbound(id, peer, std::move(request)));
}

// Stores the answer and wakes run_inbound. Removing the entry makes a second answer for the same
// id return false.
bool RequestResponse::send_response(RequestId inbound, Bytes response) {
  auto found = waiting_answers_.find(inbound);
  if (found == waiting_answers_.end()) return false;
  found->second->response = std::move(response);
  found->second->ready.notify();
  waiting_answers_.erase(found);
  return true;
}

bool RequestResponse::take_stream_slot(ConnectionId connection) {
  // operator[] starts a new connection at zero. Inbound and outbound streams share this count, so
  // with the default limit of 100 the 101st concurrent stream is refused.
  std::size_t& count = streams_per_connection_[connection];
  if (count >= config_.max_concurrent_streams) return false;
  ++count;
  return true;
}

void RequestResponse::release_stream_slot(ConnectionId connection) {
  auto found = streams_per_connection_.find(connection);
  // Ignores unknown connections and zero counts, so a release after the connection's entry was
  // erased cannot underflow.
  if (found != streams_per_connection_.end() && found->second > 0) --found->second;
}

namespace {

Task<Result<Bytes>> exchange(std::shared_ptr<Swarm> swarm, ConnectionId connection,
                             std::string protocol, Bytes request, std::size_t limit) {
  std::vector<std::string> protocols(1, std::move(protocol));
  auto stream = co_await swarm->open_stream(connection, std::move(protocols));
  if (!stream) co_return stream.take_error();
  QV_CO_TRY(co_await (*stream)->write(request));
  // Closing our side marks the end of the request, which the remote's read_to_end waits for.
  QV_CO_TRY(co_await (*stream)->close_write());
  auto answer = co_await read_to_end(**stream, limit);
  if (!answer) {
    (*stream)->reset();
    co_return answer.take_error();
  }
  co_return answer;
}

}  // namespace

Task<void> RequestResponse::run_outbound(RequestId id, PeerId peer, Bytes request) {
  // Keeps the engine alive across the awaits below.
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  ConnectionId connection = 0;
  // The last matching entry of the swarm's list is used, and zero means no connection was found.
  for (const auto& info : swarm->connections()) {
    if (info.peer == peer) connection = info.id;
  }
  if (connection == 0) {
    if (sink_) sink_(OutboundFailure{peer, id, "not connected to the peer", false});
    co_return;
  }
  if (!take_stream_slot(connection)) {
    if (sink_) sink_(OutboundFailure{peer, id, "too many concurrent requests", false});
    co_return;
  }
  // Kept in one variable so that a failure can be recognised as the timeout by comparing its text.
  const std::string timeout_text = "request timed out";
  auto answer = co_await with_timeout(
      exchange(swarm, connection, config_.protocol, std::move(request), config_.max_response_size),
      config_.request_timeout, timeout_text);
  // The slot is returned on both outcomes before any event is raised.
  release_stream_slot(connection);
  if (!sink_) co_return;
  if (answer) {
    sink_(ResponseReceived{peer, id, std::move(answer).value()});
  } else {
    bool timed_out = answer.error() == timeout_text;
    sink_(OutboundFailure{peer, id, answer.error(), timed_out});
  }
}

Task<void> RequestResponse::run_inbound(MuxedStreamPtr stream, ConnectionInfo connection) {
  auto self = shared_from_this();
  // A connection with no free slot has the stream refused with a reset and no event.
  if (!take_stream_slot(connection.id)) {
    stream->reset();
    co_return;
  }
  RequestId id = allocate_request_id();
  // One deadline covers reading the request, waiting for our answer and writing it. With a 10 s
  // timeout and a read that takes 4 s, 6 s remain for the rest.
  auto deadline = std::chrono::steady_clock::now() + config_.request_timeout;
  auto request = co_await with_timeout(read_to_end(*stream, config_.max_request_size),
                                       config_.request_timeout, "request timed out");
  if (!request) {
    release_stream_slot(connection.id);
    stream->reset();
    if (sink_) sink_(InboundFailure{connection.peer, id, request.error()});
    co_return;
  }
  auto pending = std::make_shared<Pending>(stream->executor());
  // Registered before the event is raised, so a send_response made from inside the sink already
  // finds the entry.
  waiting_answers_[id] = pending;
  if (sink_) sink_(InboundRequest{connection.peer, id, std::move(request).value()});

  auto wait_answer = [](std::shared_ptr<Pending> pending) -> Task<Result<Bytes>> {
    // Checks for the answer before waiting, so an answer given before this coroutine first waits
    // is not missed. A failed wait is reported as a timeout.
    while (!pending->response) {
      if (!co_await pending->ready.wait()) co_return Error{"request timed out"};
    }
    co_return std::move(*pending->response);
  };
  // Clamped at zero: if the read used the whole budget, the wait times out at once.
  auto remaining = deadline - std::chrono::steady_clock::now();
  auto answer = co_await with_timeout(wait_answer(pending),
                                      std::max(remaining, std::chrono::steady_clock::duration(0)),
                                      "request timed out");
  // Erased on every outcome, so a late send_response returns false.
  waiting_answers_.erase(id);
  if (!answer) {
    release_stream_slot(connection.id);
    stream->reset();
    if (sink_) sink_(InboundFailure{connection.peer, id, answer.error()});
    co_return;
  }
  auto write_answer = [](MuxedStream& stream, Bytes answer) -> Task<Status> {
    QV_CO_TRY(co_await stream.write(answer));
    co_return co_await stream.close_write();
  };
  auto remaining_after = deadline - std::chrono::steady_clock::now();
  auto written = co_await with_timeout(
      [](Task<Status> task) -> Task<Result<bool>> {
        auto status = co_await std::move(task);
        if (!status) co_return status.take_error();
        co_return true;
      }(write_answer(*stream, std::move(answer).value())),
      std::max(remaining_after, std::chrono::steady_clock::duration(0)), "request timed out");
  // The slot is freed before the outcome is reported, whether or not the write succeeded.
  release_stream_slot(connection.id);
  if (!written) {
    stream->reset();
    if (sink_) sink_(InboundFailure{connection.peer, id, written.error()});
    co_return;
  }
  if (sink_) sink_(ResponseSent{connection.peer, id});
}

}  // namespace qv::p2p
