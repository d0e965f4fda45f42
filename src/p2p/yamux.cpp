// yamux stream multiplexing; see yamux.h.
#include "p2p/yamux.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "p2p/async.h"
#include "p2p/crypto.h"

namespace qv::p2p {

// Writes the fields in network byte order: byte 0 is the version, byte 1 the type, bytes 2–3 the
// flags, bytes 4–7 the stream id and bytes 8–11 the length. For example, stream id 0x01020304
// becomes bytes 01 02 03 04 at offsets 4 to 7.
std::array<std::uint8_t, 12> encode_yamux_header(const YamuxHeader& header) {
  std::array<std::uint8_t, 12> out{};
  out[0] = header.version;
  out[1] = static_cast<std::uint8_t>(header.type);
  out[2] = static_cast<std::uint8_t>(header.flags >> 8);
  out[3] = static_cast<std::uint8_t>(header.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(header.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(header.length >> (24 - 8 * i));
  }
  return out;
}

// Reverses encode_yamux_header. Only version 0 and types 0 to 3 pass; any flags, stream id or
// length is accepted here, and handle_frame judges them.
Result<YamuxHeader> decode_yamux_header(const std::array<std::uint8_t, 12>& bytes) {
  YamuxHeader header;
  header.version = bytes[0];
  if (header.version != 0) return Error{"yamux version is unknown"};
  if (bytes[1] > 3) return Error{"yamux frame type is unknown"};
  header.type = static_cast<YamuxType>(bytes[1]);
  header.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  // Each pass shifts the value so far left by one byte and adds the next byte, building both
  // 32-bit fields from the most significant byte down.
  for (int i = 0; i < 4; ++i) {
    header.stream_id = (header.stream_id << 8) | bytes[4 + i];
    header.length = (header.length << 8) | bytes[8 + i];
  }
  return header;
}

namespace {

// Sent as the length field of a go-away frame: kGoAwayNormal by close(), kGoAwayProtocolError by
// protocol_error().
constexpr std::uint32_t kGoAwayNormal = 0;
constexpr std::uint32_t kGoAwayProtocolError = 1;
// Total of the receive windows of one session; the windows of busy streams grow up to it.
constexpr std::uint64_t kMaxSessionWindow = 1ull << 30;
// Outgoing bytes queued before writers wait for the connection to take them.
constexpr std::size_t kSendHighWater = 4 * 1024 * 1024;

// Per-stream state, shared between the session's map and any YamuxStream handed out. It outlives
// its map entry, so a stream object removed from the map still reads its end or its reset.
struct StreamState {
  explicit StreamState(boost::asio::any_io_executor executor, std::uint32_t id)
      : id(id), readable(executor), writable(executor) {}
  std::uint32_t id;
  // Bytes received but not yet read. They start at received_offset, so a read advances the offset
  // instead of moving the bytes.
  Bytes received;
  std::size_t received_offset = 0;
  std::uint32_t receive_window = kYamuxInitialWindow;       // what the remote may still send
  std::uint32_t receive_window_size = kYamuxInitialWindow;  // the window we grant when it is read
  std::uint32_t consumed = 0;                               // read since our last window update
  std::uint32_t send_window = kYamuxInitialWindow;
  bool local_closed = false;
  bool remote_closed = false;
  bool reset = false;
  bool acknowledged = false;  // we have answered the remote's SYN, or it has answered ours
  bool inbound = false;
  // readable wakes readers after data, FIN, RST or session failure; writable wakes writers after
  // window credit, RST or failure.
  Signal readable;
  Signal writable;

  std::size_t buffered() const { return received.size() - received_offset; }
};

class YamuxSession;

// A thin handle: every operation forwards to the session with the shared state. Holding session_
// keeps the session alive as long as any stream exists.
class YamuxStream final : public MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::shared_ptr<StreamState> state)
      : session_(std::move(session)), state_(std::move(state)) {}
  ~YamuxStream() override;

  std::uint32_t id() const override { return state_->id; }
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Status> write(ByteView data) override;
  Task<Status> close_write() override;
  void reset() override;
  boost::asio::any_io_executor executor() const override;

 private:
  std::shared_ptr<YamuxSession> session_;
  std::shared_ptr<StreamState> state_;
};

class YamuxSession final : public MuxedSession, public std::enable_shared_from_this<YamuxSession> {
 public:
  // Ids step by 2 from here, so the dialler keeps odd ids and the listener even ones;
  // accept_remote_stream relies on this parity.
  YamuxSession(ByteStreamPtr inner, bool is_initiator, YamuxConfig config)
      : inner_(std::move(inner)),
        executor_(inner_->executor()),
        config_(config),
        next_stream_id_(is_initiator ? 1 : 2),
        outgoing_ready_(executor_),
        drained_(executor_),
        pong_(executor_) {}

  ~YamuxSession() override = default;

  // ---- MuxedSession ----

  Task<Result<MuxedStreamPtr>> open_stream() override {
    if (closed_) co_return Error{"connection is closed"};
    if (remote_gone_away_) co_return Error{"remote is not accepting streams"};
    if (streams_.size() >= config_.max_streams) co_return Error{"too many streams"};
    // 0xfffffffd is the largest id that can still be handed out. After it, adding 2 would wrap the
    // 32-bit counter back to 1 or 2 and reuse ids.
    if (next_stream_id_ > 0xfffffffdu) co_return Error{"stream ids exhausted"};
    std::uint32_t id = next_stream_id_;
    next_stream_id_ += 2;
    auto state = std::make_shared<StreamState>(executor_, id);
    streams_[id] = state;
    // The SYN rides on a zero-length window update, so the stream is announced without sending
    // data or granting extra credit.
    queue_frame({0, YamuxType::window_update, yamux_flag::syn, id, 0});
    co_return MuxedStreamPtr(std::make_unique<YamuxStream>(shared_from_this(), state));
  }

  void on_inbound_stream(std::function<void(MuxedStreamPtr)> handler) override {
    inbound_handler_ = std::move(handler);
  }
  void on_closed(std::function<void(std::string)> handler) override {
    closed_handler_ = std::move(handler);
  }

  void start() override {
    // Each loop holds the session alive until it ends.
    spawn_detached(executor_, read_loop(shared_from_this()));
    spawn_detached(executor_, write_loop(shared_from_this()));
  }

  void close() override {
    if (closed_) return;
    // The go-away only enters the queue here. close_after_flush_ makes write_loop send it and then
    // reset the connection.
    queue_frame({0, YamuxType::go_away, 0, 0, kGoAwayNormal});
    close_after_flush_ = true;
    // The go-away is written by the write loop, which then tears the session down; a remote
    // that stopped reading gets a few seconds before the connection is cut under it.
    fail("connection closed by us", /*keep_writer=*/true);
    // Fallback in case the write loop never drains, for example when the remote stops reading:
    // after 5 seconds the connection is reset regardless.
    spawn_detached(executor_, cut_after_grace(shared_from_this()));
  }

  bool is_closed() const override { return closed_; }

  Task<Result<std::int64_t>> ping() override {
    if (closed_) co_return Error{"connection is closed"};
    // Each ping gets a fresh opaque value. The remote echoes it in its ACK, and the loop below
    // matches that echo against last_pong_.
    std::uint32_t opaque = ++ping_counter_;
    auto started = std::chrono::steady_clock::now();
    queue_frame({0, YamuxType::ping, yamux_flag::syn, 0, opaque});
    // pong_ wakes every waiting ping. One whose opaque was not the last pong goes back to waiting,
    // and a session failure also notifies pong_ so that waiters leave.
    while (last_pong_ != opaque) {
      if (closed_) co_return Error{"connection is closed"};
      if (!co_await pong_.wait()) co_return Error{"ping cancelled"};
    }
    co_return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started)
        .count();
  }

  // ---- for streams ----

  boost::asio::any_io_executor executor() const { return executor_; }

  // Buffered data is returned before any end-of-stream or reset check, so bytes that arrived
  // before a FIN are still delivered. A FIN with nothing left reads as 0 bytes.
  Task<Result<std::size_t>> stream_read(StreamState& state, std::span<std::uint8_t> buffer) {
    while (state.buffered() == 0) {
      if (state.reset) co_return Error{"stream reset"};
      if (state.remote_closed) co_return std::size_t{0};
      if (closed_) co_return Error{"connection is closed"};
      if (!co_await state.readable.wait()) co_return Error{"read cancelled"};
    }
    std::size_t count = std::min(buffer.size(), state.buffered());
    std::memcpy(buffer.data(), state.received.data() + state.received_offset, count);
    state.received_offset += count;
    // When everything has been read the buffer is emptied. Otherwise it is compacted only once
    // more than 1 MiB and more than half of it has been read, which avoids shifting the bytes on
    // every small read.
    if (state.received_offset == state.received.size()) {
      state.received.clear();
      state.received_offset = 0;
    } else if (state.received_offset > 1024 * 1024 &&
               state.received_offset * 2 > state.received.size()) {
      state.received.erase(
          state.received.begin(),
          state.received.begin() + static_cast<std::ptrdiff_t>(state.received_offset));
      state.received_offset = 0;
    }
    // A read returns at most buffered(), which receive_window keeps within the 32-bit window, so
    // this cast does not truncate.
    state.consumed += static_cast<std::uint32_t>(count);
    maybe_update_window(state);
    co_return count;
  }

  Task<Status> stream_write(StreamState& state, ByteView data) {
    while (!data.empty()) {
      if (state.reset) co_return Error{"stream reset"};
      if (state.local_closed) co_return Error{"stream is closed for writing"};
      if (closed_) co_return Error{"connection is closed"};
      // A writer waits either for credit from the remote or, when the shared queue holds
      // kSendHighWater bytes or more, for write_loop to take the queue. After waking it loops back
      // and re-checks reset, close and failure.
      if (state.send_window == 0 || outgoing_.size() >= kSendHighWater) {
        bool awaited = false;
        if (state.send_window == 0) {
          awaited = co_await state.writable.wait();
        } else {
          awaited = co_await drained_.wait();
        }
        if (!awaited) co_return Error{"write cancelled"};
        continue;
      }
      // Each frame carries at most 16 KiB and never more than the credit left. For example, 40 KiB
      // against a 20 KiB window goes out as 16 KiB and 4 KiB, and then the writer waits for a
      // window update.
      std::size_t piece =
          std::min<std::size_t>({data.size(), state.send_window, kYamuxMaxSendPiece});
      queue_frame(
          {0, YamuxType::data, take_flags(state), state.id, static_cast<std::uint32_t>(piece)},
          data.first(piece));
      // Credit is spent when the frame is queued, not when it is written, so later writers see the
      // reduced window at once.
      state.send_window -= static_cast<std::uint32_t>(piece);
      data = data.subspan(piece);
    }
    co_return ok_status();
  }

  Status stream_close_write(StreamState& state) {
    if (state.reset) return Error{"stream reset"};
    if (closed_) return Error{"connection is closed"};
    if (state.local_closed) return ok_status();
    state.local_closed = true;
    // The FIN travels on a zero-length window update; take_flags adds an ACK if this stream's
    // first frame has not gone out yet.
    queue_frame({0, YamuxType::window_update,
                 static_cast<std::uint16_t>(take_flags(state) | yamux_flag::fin), state.id, 0});
    forget_if_done(state);
    return ok_status();
  }

  void stream_reset(StreamState& state) {
    if (state.reset) return;
    // A stream that both sides already finished needs no RST on the wire; the remote has forgotten
    // it.
    bool was_done = state.local_closed && state.remote_closed;
    state.reset = true;
    if (!closed_ && !was_done) {
      queue_frame({0, YamuxType::window_update, yamux_flag::rst, state.id, 0});
    }
    // Erasing the entry drops only the map's reference; the YamuxStream still holds the state and
    // sees reset on its next call.
    streams_.erase(state.id);
    state.readable.notify();
    state.writable.notify();
  }

  // A dropped stream: both sides done leaves nothing to say; otherwise the remote is told.
  void stream_dropped(StreamState& state) {
    // A stream already reset has no map entry left and needs no frame.
    if (state.reset) return;
    if (state.local_closed && state.remote_closed) {
      streams_.erase(state.id);
      return;
    }
    stream_reset(state);
  }

 private:
  std::uint16_t take_flags(StreamState& state) {
    // Hands out the handshake flag once per stream: the first frame after opening carries it, and
    // later frames carry none.
    if (state.acknowledged) return 0;
    state.acknowledged = true;
    // Our SYN already went out on open; an inbound stream's first frame carries the ACK.
    return state.inbound ? yamux_flag::ack : 0;
  }

  void maybe_update_window(StreamState& state) {
    // No credit is granted to a stream that can receive no more data, or on a closed session.
    if (state.reset || state.remote_closed || closed_) return;
    // Window updates go out once half the window has been read, not per read.
    if (state.consumed < state.receive_window_size / 2) return;
    // The consumed bytes are returned as credit. If the window grows as well, the growth is added
    // on top in the same update.
    std::uint32_t delta = state.consumed;
    // A stream whose reader keeps up gets a larger window, within the session's total.
    if (state.receive_window_size < config_.max_stream_window &&
        total_window_ + state.receive_window_size <= kMaxSessionWindow) {
      // The window doubles, capped at max_stream_window. For example, 256 KiB grows by 256 KiB to
      // 512 KiB, and that update sends 128 KiB consumed plus 256 KiB growth, 384 KiB.
      // total_window_ counts only the growth, and it never shrinks.
      std::uint32_t growth = std::min(state.receive_window_size,
                                      config_.max_stream_window - state.receive_window_size);
      total_window_ += growth;
      state.receive_window_size += growth;
      delta += growth;
    }
    state.receive_window += delta;
    state.consumed = 0;
    queue_frame({0, YamuxType::window_update, take_flags(state), state.id, delta});
  }

  void forget_if_done(StreamState& state) {
    // Removal waits until the reader has drained the buffer, so unread data is not lost when both
    // FINs arrive first.
    if (state.local_closed && state.remote_closed && state.buffered() == 0) {
      // The stream object may still be held; it finds its state and reads the end.
      streams_.erase(state.id);
    }
  }

  void queue_frame(const YamuxHeader& header, ByteView body = {}) {
    // Frames are appended whole to one queue, so the header and body of a frame stay next to each
    // other even when many streams write at once.
    auto encoded = encode_yamux_header(header);
    outgoing_.insert(outgoing_.end(), encoded.begin(), encoded.end());
    outgoing_.insert(outgoing_.end(), body.begin(), body.end());
    outgoing_ready_.notify();
  }

  static Task<void> cut_after_grace(std::shared_ptr<YamuxSession> self) {
    // The error from the timer wait is ignored; the connection is reset whatever the outcome.
    boost::asio::steady_timer timer(self->executor_, std::chrono::seconds(5));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    self->inner_->reset();
  }

  Task<void> write_loop([[maybe_unused]] std::shared_ptr<YamuxSession> self) {
    Bytes sending;
    for (;;) {
      // With nothing queued, the loop ends on session close or after a requested flush; otherwise
      // it sleeps until queue_frame notifies.
      if (outgoing_.empty()) {
        if (closed_ && !close_after_flush_) break;
        if (close_after_flush_) break;
        co_await outgoing_ready_.wait();
        continue;
      }
      sending.clear();
      // The swap empties outgoing_ at once, so frames queued during the write go out on the next
      // pass, and writers held by the high-water mark can resume.
      sending.swap(outgoing_);
      drained_.notify();
      auto status = co_await inner_->write(sending);
      if (!status) {
        fail(status.error(), false);
        break;
      }
    }
    // Reached after the go-away has been written, or after a failed write. The flag is cleared so
    // that it does not trigger a reset again.
    if (close_after_flush_) {
      close_after_flush_ = false;
      inner_->reset();
    }
  }

  Task<void> read_loop([[maybe_unused]] std::shared_ptr<YamuxSession> self) {
    std::array<std::uint8_t, 12> raw;
    for (;;) {
      // Each frame begins with an exact 12-byte header. A short read or an error here means the
      // connection ended, and the reason reported depends on whether we closed it.
      auto status = co_await read_exact(*inner_, raw);
      if (!status) {
        fail(closed_ ? "connection closed by us" : "connection closed by the remote", false);
        co_return;
      }
      auto header = decode_yamux_header(raw);
      if (!header) {
        protocol_error(header.error());
        co_return;
      }
      auto handled = co_await handle_frame(*header);
      if (!handled) {
        protocol_error(handled.error());
        co_return;
      }
      // A frame that closed the session, such as a go-away with no streams left, ends the loop
      // without reading further.
      if (closed_) co_return;
    }
  }

  Task<Status> handle_frame(const YamuxHeader& header) {
    switch (header.type) {
      case YamuxType::ping:
        // A SYN ping is answered with an ACK that echoes its opaque length. An ACK completes our
        // own ping, and a ping with neither flag is ignored.
        if (header.flags & yamux_flag::syn) {
          queue_frame({0, YamuxType::ping, yamux_flag::ack, 0, header.length});
        } else if (header.flags & yamux_flag::ack) {
          last_pong_ = header.length;
          pong_.notify();
        }
        co_return ok_status();
      case YamuxType::go_away:
        remote_gone_away_ = true;
        // A go-away stops new streams. The session stays up until the last existing stream ends;
        // the check near the end of handle_frame then fails it.
        if (streams_.empty()) fail("remote went away", false);
        co_return ok_status();
      case YamuxType::data:
      case YamuxType::window_update:
        break;
    }
    // Stream id 0 is reserved for session frames, so data or a window update on it is a protocol
    // error.
    if (header.stream_id == 0) co_return Error{"yamux frame for stream 0"};
    std::shared_ptr<StreamState> state;
    // A SYN opens the remote's stream. A refused one comes back already reset, so its data is
    // skipped and the inbound handler is not called.
    if (header.flags & yamux_flag::syn) {
      auto opened = accept_remote_stream(header.stream_id);
      if (!opened) co_return opened.take_error();
      state = std::move(opened).value();
      if (!state->reset) {
        // Acknowledged at once, so the remote knows the stream was taken before we write.
        state->acknowledged = true;
        queue_frame({0, YamuxType::window_update, yamux_flag::ack, state->id, 0});
      }
    } else {
      auto found = streams_.find(header.stream_id);
      if (found != streams_.end()) state = found->second;
    }
    if (header.type == YamuxType::data) {
      // Oversized frames are refused before any body is read, even for unknown streams, which
      // bounds what skip() has to consume.
      if (header.length > config_.max_stream_window) co_return Error{"yamux frame too large"};
      if (state && !state->reset && !state->remote_closed) {
        // The remote may send only what we granted. receive_window drops by each frame and rises
        // only in maybe_update_window.
        if (header.length > state->receive_window) co_return Error{"yamux window exceeded"};
        state->receive_window -= header.length;
        // The body is read aside: the stream's reader may consume its buffer meanwhile.
        Bytes body(header.length);
        QV_CO_TRY(co_await read_exact(*inner_, body));
        // An empty buffer is replaced by the body, which avoids a copy; otherwise the body is
        // appended after the unread bytes.
        if (state->buffered() == 0) {
          state->received = std::move(body);
          state->received_offset = 0;
        } else {
          state->received.insert(state->received.end(), body.begin(), body.end());
        }
      } else {
        // Data for a stream we reset or never had (a late frame, a refused stream): read past it.
        QV_CO_TRY(co_await skip(header.length));
      }
    } else if (state) {
      // Credit is summed in 64 bits, so a remote granting past 2^32−1 in total is caught instead
      // of wrapping.
      std::uint64_t window = static_cast<std::uint64_t>(state->send_window) + header.length;
      if (window > 0xffffffffu) co_return Error{"yamux window overflow"};
      state->send_window = static_cast<std::uint32_t>(window);
      state->writable.notify();
    }
    if (!state) co_return ok_status();
    // An ACK, RST or FIN is honoured on either frame type, including one that carried data.
    if (header.flags & yamux_flag::ack) state->acknowledged = true;
    if (header.flags & yamux_flag::rst) {
      state->reset = true;
      streams_.erase(state->id);
    } else if (header.flags & yamux_flag::fin) {
      state->remote_closed = true;
      forget_if_done(*state);
    }
    state->readable.notify();
    state->writable.notify();
    // The handler is called only after the frame's data is buffered and its flags are applied, so
    // a new stream can already hold data or even be half-closed when it is handed over.
    if (state->inbound && (header.flags & yamux_flag::syn) && !state->reset && inbound_handler_) {
      inbound_handler_(std::make_unique<YamuxStream>(shared_from_this(), state));
    }
    if (remote_gone_away_ && streams_.empty()) fail("remote went away", false);
    co_return ok_status();
  }

  Result<std::shared_ptr<StreamState>> accept_remote_stream(std::uint32_t id) {
    // The remote uses the parity we do not. Our next id is even only on the listener, so then the
    // remote must send odd ids; on the dialler it must send even ones.
    bool remote_parity_odd = (next_stream_id_ % 2) == 0;  // they use the ids we do not
    if ((id % 2 == 1) != remote_parity_odd) return Error{"yamux stream id has the wrong parity"};
    if (streams_.count(id)) return Error{"yamux stream id reused"};
    auto state = std::make_shared<StreamState>(executor_, id);
    state->inbound = true;
    // A closed session or a full stream table still returns a state, marked reset and not stored,
    // so handle_frame can read past the frame's data.
    if (streams_.size() >= config_.max_streams || closed_) {
      // Refused: the remote learns at once, and the frame's data is read past.
      queue_frame({0, YamuxType::window_update, yamux_flag::rst, id, 0});
      state->reset = true;
      return state;
    }
    streams_[id] = state;
    return state;
  }

  Task<Status> skip(std::uint32_t length) {
    std::array<std::uint8_t, 4096> sink;
    while (length > 0) {
      // The body is discarded through a fixed 4 KiB buffer, so a large frame costs no allocation.
      std::size_t piece = std::min<std::size_t>(length, sink.size());
      QV_CO_TRY(co_await read_exact(*inner_, std::span(sink.data(), piece)));
      length -= static_cast<std::uint32_t>(piece);
    }
    co_return ok_status();
  }

  void protocol_error(const std::string& reason) {
    if (closed_) return;
    // The length of a go-away carries the reason code; here it is the protocol-error one.
    queue_frame({0, YamuxType::go_away, 0, 0, kGoAwayProtocolError});
    close_after_flush_ = true;
    fail(reason, true);
    spawn_detached(executor_, cut_after_grace(shared_from_this()));
  }

  // Ends the session: every stream fails, the owner is told once.
  void fail(const std::string& reason, bool keep_writer) {
    if (closed_) return;
    closed_ = true;
    // The map is moved out before the streams are woken, so any woken code that touches streams_
    // sees it empty.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, state] : streams) {
      state->readable.notify();
      state->writable.notify();
    }
    // close() and protocol_error keep the connection so the queued go-away can still be written;
    // every other failure resets it at once.
    if (!keep_writer) inner_->reset();
    outgoing_ready_.notify();
    drained_.notify();
    pong_.notify();
    // The handler is moved out and cleared before it is called, so it runs once even if it calls
    // back into the session.
    if (closed_handler_) {
      auto handler = std::move(closed_handler_);
      closed_handler_ = nullptr;
      handler(reason);
    }
    inbound_handler_ = nullptr;
  }

  ByteStreamPtr inner_;
  boost::asio::any_io_executor executor_;
  YamuxConfig config_;
  std::uint32_t next_stream_id_;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::function<void(MuxedStreamPtr)> inbound_handler_;
  std::function<void(std::string)> closed_handler_;
  Bytes outgoing_;
  Signal outgoing_ready_;
  Signal drained_;
  Signal pong_;
  std::uint32_t ping_counter_ = 0;
  std::uint32_t last_pong_ = 0;
  std::uint64_t total_window_ = 0;
  bool closed_ = false;
  bool close_after_flush_ = false;
  bool remote_gone_away_ = false;
};

// Dropping a stream that is not finished resets it and tells the remote; a stream both sides
// closed just leaves the map.
YamuxStream::~YamuxStream() { session_->stream_dropped(*state_); }

Task<Result<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buffer) {
  co_return co_await session_->stream_read(*state_, buffer);
}
Task<Status> YamuxStream::write(ByteView data) {
  co_return co_await session_->stream_write(*state_, data);
}
Task<Status> YamuxStream::close_write() { co_return session_->stream_close_write(*state_); }
void YamuxStream::reset() { session_->stream_reset(*state_); }
boost::asio::any_io_executor YamuxStream::executor() const { return session_->executor(); }

class YamuxMuxer final : public MuxerProtocol {
 public:
  explicit YamuxMuxer(YamuxConfig config) : config_(config) {}
  std::string protocol_id() const override { return std::string(kYamuxProtocol); }
  // A new session is built on the secured connection; it does nothing until start() launches its
  // loops.
  MuxedSessionPtr make_session(ByteStreamPtr secure, bool is_initiator) override {
    return std::make_shared<YamuxSession>(std::move(secure), is_initiator, config_);
  }

 private:
  YamuxConfig config_;
};

}  // namespace

// Each session made by this muxer copies the same config.
std::unique_ptr<MuxerProtocol> make_yamux_muxer(YamuxConfig config) {
  return std::make_unique<YamuxMuxer>(config);
}

}  // namespace qv::p2p
