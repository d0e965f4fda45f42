// Stream multiplexing: many independent streams over one secured connection (yamux here).
//
// A MuxedSession runs its own reading loop on the connection's executor once started, so flow
// control, pings and closing go on whether or not anybody is reading a stream. Every operation is
// called on that executor (the swarm's strand). A peer's protocol error closes the session and
// fails every stream; it never throws out of the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "p2p/stream.h"

namespace qv::p2p {

// One stream of a session. Besides the ByteStream operations it carries the protocol agreed on
// it by multistream-select (set by whoever negotiated it).
class MuxedStream : public ByteStream {
 public:
  virtual std::uint32_t id() const = 0;
  const std::string& protocol() const { return protocol_; }
  void set_protocol(std::string protocol) { protocol_ = std::move(protocol); }

 private:
  std::string protocol_;
};

using MuxedStreamPtr = std::unique_ptr<MuxedStream>;

class MuxedSession {
 public:
  virtual ~MuxedSession() = default;
  // Opens an outbound stream; fails when the session is closed or at its stream limit.
  virtual Task<Result<MuxedStreamPtr>> open_stream() = 0;
  // Called (on the session's executor) with each stream the remote opens. Set before start().
  virtual void on_inbound_stream(std::function<void(MuxedStreamPtr)> handler) = 0;
  // Called once when the session ends, for any reason (remote closed, error, close()).
  virtual void on_closed(std::function<void(std::string reason)> handler) = 0;
  // Starts the reading loop.
  virtual void start() = 0;
  // Sends go-away and tears the session down; every stream fails.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Round-trip time of a session-level ping, in microseconds.
  virtual Task<Result<std::int64_t>> ping() = 0;
};

using MuxedSessionPtr = std::shared_ptr<MuxedSession>;

class MuxerProtocol {
 public:
  virtual ~MuxerProtocol() = default;
  virtual std::string protocol_id() const = 0;  // "/yamux/1.0.0"
  virtual MuxedSessionPtr make_session(ByteStreamPtr secure, bool is_initiator) = 0;
};

}  // namespace qv::p2p
