// The request/response engine for one protocol id: one stream per request; the writer writes its
// bytes as they are and closes its side; the reader reads to the end within a limit (nothing
// beyond it is read). Both directions: we send requests and take the remote's. Requests and
// answers come out as events (InboundRequest, ResponseReceived, OutboundFailure, InboundFailure,
// ResponseSent); the bytes are the codec's business (the node's CBOR envelopes).
//
// Lives on the swarm's strand; send_request() and send_response() must be called there (host.h
// posts them). Every failure of a peer ends that one stream and becomes an event.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "p2p/swarm.h"

namespace qv::p2p {

struct RequestResponseConfig {
  std::string protocol = "/qz/1.0";
  std::size_t max_request_size = 1'048'576;
  std::size_t max_response_size = 10'485'760;
  // From sending a request until its answer is read; and for an inbound request, from its
  // stream opening until our answer is written.
  std::chrono::milliseconds request_timeout{10'000};
  // Inbound and outbound request streams together, per connection.
  std::size_t max_concurrent_streams = 100;
};

class RequestResponse : public std::enable_shared_from_this<RequestResponse> {
 public:
  static std::shared_ptr<RequestResponse> create(std::shared_ptr<Swarm> swarm,
                                                 RequestResponseConfig config,
                                                 std::function<void(SwarmEvent)> sink);

  // An id for a request about to be sent; may be called from any thread.
  RequestId allocate_request_id() { return next_request_id_.fetch_add(1); }
  // Sends `request` to the peer's newest connection; the outcome comes as an event.
  void send_request(RequestId id, const PeerId& peer, Bytes request);
  RequestId send_request(const PeerId& peer, Bytes request);
  // Answers an inbound request; false when it is no longer waiting (timed out, peer gone).
  bool send_response(RequestId inbound, Bytes response);

  const RequestResponseConfig& config() const { return config_; }

 private:
  struct Pending;
  RequestResponse(std::shared_ptr<Swarm> swarm, RequestResponseConfig config,
                  std::function<void(SwarmEvent)> sink);
  Task<void> run_outbound(RequestId id, PeerId peer, Bytes request);
  Task<void> run_inbound(MuxedStreamPtr stream, ConnectionInfo connection);
  bool take_stream_slot(ConnectionId connection);
  void release_stream_slot(ConnectionId connection);

  std::weak_ptr<Swarm> swarm_;
  RequestResponseConfig config_;
  std::function<void(SwarmEvent)> sink_;
  std::atomic<RequestId> next_request_id_{1};
  std::map<ConnectionId, std::size_t> streams_per_connection_;
  std::map<RequestId, std::shared_ptr<Pending>> waiting_answers_;
};

}  // namespace qv::p2p
