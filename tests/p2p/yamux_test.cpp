// yamux: header encoding, and a session over an in-memory pipe driven either by a second
// session or by exact frames from a raw peer (flow-control windows, half-close, reset, ping,
// go-away, the stream limit and malformed frames).
#include "p2p/yamux.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "memory_pipe.h"

namespace qv::p2p {
namespace {

using testing::make_pipe;
using testing::run_task;
using namespace boost::asio::experimental::awaitable_operators;

// Each case pairs a header with its 12-byte wire form and checks both directions. Multi-byte
// fields sit big-endian, so stream id 0x01020304 shows up as the bytes 1, 2, 3, 4, and length
// 0x40000 as 0, 4, 0, 0.
TEST(YamuxHeader, EncodesAndDecodesTheWireForm) {
  const struct {
    YamuxHeader header;
    std::array<std::uint8_t, 12> wire;
  } cases[] = {
      {{0, YamuxType::data, yamux_flag::syn, 1, 5}, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{0, YamuxType::window_update, yamux_flag::ack | yamux_flag::fin, 0x01020304, 0x40000},
       {0, 1, 0, 6, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{0, YamuxType::ping, yamux_flag::ack, 0, 0xdeadbeef},
       {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, YamuxType::go_away, 0, 0, 1}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{0, YamuxType::data, yamux_flag::rst, 0xffffffff, 0},
       {0, 0, 0, 8, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_yamux_header(c.header), c.wire);
    auto decoded = decode_yamux_header(c.wire);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.header);
  }
}

// Only the first byte differs from a valid frame in the version case, and only the second in the
// type case. Type byte 4 lies past the four types used above, which occupy bytes 0 to 3.
TEST(YamuxHeader, RefusesUnknownVersionsAndTypes) {
  EXPECT_EQ(decode_yamux_header({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}).error(),
            "yamux version is unknown");
  EXPECT_EQ(decode_yamux_header({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}).error(),
            "yamux frame type is unknown");
}

// Each byte is i * 31 + 7 truncated to 8 bits. Because 31 is odd, every run of 256 bytes holds
// each value exactly once, so a dropped or reordered chunk changes the comparison. For example, i
// = 0 gives 7, i = 1 gives 38, and i = 9 gives 286, which truncates to 30.
Bytes pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return data;
}

// The inbound-stream handler captures `this`, so a SessionPair must stay where it was built while
// the sessions run. The dialer gets `true` and the listener `false`. The handler is set before
// start(), so it is in place before either session begins.
struct SessionPair {
  explicit SessionPair(boost::asio::io_context& context) {
    auto [a, b] = make_pipe(context.get_executor());
    auto muxer = make_yamux_muxer();
    dialer = muxer->make_session(std::move(a), true);
    listener = muxer->make_session(std::move(b), false);
    listener->on_inbound_stream(
        [this](MuxedStreamPtr stream) { accepted.push_back(std::move(stream)); });
    dialer->start();
    listener->start();
  }
  MuxedSessionPtr dialer;
  MuxedSessionPtr listener;
  std::vector<MuxedStreamPtr> accepted;
};

// Waits on the executor until `condition` holds (bounded by run_task's limit).
Task<void> until(std::function<bool()> condition) {
  // The timer runs on the coroutine's own executor, so the sessions on the same io_context keep
  // running between checks. The condition is tested before the first wait, so an already-true
  // condition costs no delay.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!condition()) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

TEST(YamuxSession, MovesMoreThanAWindowAndHalfClosesBothWays) {
  boost::asio::io_context context;
  SessionPair pair(context);
  // 3 * 1024 * 1024 + 17 is 3145745 bytes, which is twelve 262144-byte windows plus 17 bytes. The
  // writer therefore cannot finish unless the listener grants more window as it reads.
  Bytes sent = pattern(3 * 1024 * 1024 + 17);  // many times the first 256 KiB window
  auto outcome = run_task(context, [](SessionPair& pair, Bytes sent) -> Task<std::string> {
    auto stream = co_await pair.dialer->open_stream();
    if (!stream) co_return stream.error();
    // close_write after the write half-closes the dialer's side. That is how read_to_end on the
    // listener learns where the data ends.
    auto writer = [](MuxedStream& stream, Bytes data) -> Task<Status> {
      QV_CO_TRY(co_await stream.write(data));
      co_return co_await stream.close_write();
    };
    // The reader waits for the accepted stream because the open travels asynchronously. Its 16 MiB
    // cap is well above the 3 MiB sent.
    auto reader = [](SessionPair& pair) -> Task<Result<Bytes>> {
      co_await until([&] { return !pair.accepted.empty(); });
      auto& inbound = *pair.accepted.front();
      auto data = co_await read_to_end(inbound, 16 * 1024 * 1024);
      if (!data) co_return data;
      // The other direction is still open after the remote's FIN.
      QV_CO_TRY(co_await inbound.write(as_bytes("back")));
      QV_CO_TRY(co_await inbound.close_write());
      co_return data;
    };
    // Writer and reader run together. Run one after the other, the writer would stall once the
    // window is spent, since nothing would be reading.
    auto [written, received] = co_await (writer(**stream, sent) && reader(pair));
    if (!written) co_return written.error();
    if (!received) co_return received.error();
    if (*received != sent) co_return "data differs";
    // After its own FIN the dialer can still read. The listener's "back" plus its FIN ends this
    // read well inside the 100-byte cap.
    auto back = co_await read_to_end(**stream, 100);
    if (!back) co_return back.error();
    co_return std::string(back->begin(), back->end());
  }(pair, sent));
  EXPECT_EQ(outcome, "back");
}

TEST(YamuxSession, AResetStreamFailsOnTheOtherSide) {
  boost::asio::io_context context;
  SessionPair pair(context);
  auto outcome = run_task(context, [](SessionPair& pair) -> Task<std::string> {
    auto stream = co_await pair.dialer->open_stream();
    co_await (*stream)->write(as_bytes("x"));
    // The reset waits until the listener holds the stream, so the reset reaches a stream that
    // exists on that side.
    co_await until([&] { return !pair.accepted.empty(); });
    (*stream)->reset();
    Bytes buffer(10);
    // The buffer is 10 bytes, so a healthy first read returns just the 1 byte written. Only the
    // second read meets the reset.
    auto first = co_await pair.accepted.front()->read_some(buffer);  // the byte sent before
    auto second = co_await pair.accepted.front()->read_some(buffer);
    if (!first || *first != 1) co_return "first read wrong";
    co_return second.ok() ? "no error" : second.error();
  }(pair));
  EXPECT_EQ(outcome, "stream reset");
}

TEST(YamuxSession, PingsAndClosesWithGoAway) {
  boost::asio::io_context context;
  SessionPair pair(context);
  std::string closed_reason;
  // closed_reason is captured by reference. It outlives run_task, so it can be checked after the
  // task ends.
  pair.listener->on_closed([&](std::string reason) { closed_reason = reason; });
  auto outcome = run_task(context, [](SessionPair& pair) -> Task<std::string> {
    // A ping that gets its answer shows the session works in both directions before close() is
    // tried.
    auto rtt = co_await pair.dialer->ping();
    if (!rtt) co_return rtt.error();
    pair.dialer->close();
    co_await until([&] { return pair.listener->is_closed(); });
    auto refused = co_await pair.dialer->open_stream();
    co_return refused.ok() ? "opened after close" : refused.error();
  }(pair));
  EXPECT_EQ(outcome, "connection is closed");
  EXPECT_EQ(closed_reason, "remote went away");
}

Result<YamuxHeader> decode_header_bytes(const Bytes& bytes) {
  std::array<std::uint8_t, 12> wire;
  // The caller must pass at least 12 bytes; only the first 12 are copied into the fixed array the
  // decoder takes.
  std::copy_n(bytes.begin(), 12, wire.begin());
  return decode_yamux_header(wire);
}

// A listener session driven frame by frame from the raw other end of the pipe.
struct RawPeer {
  // The raw end stays with the test and the session is a listener. The peer must therefore open
  // streams with odd ids, which is why every test here uses 1 or 2i + 1.
  explicit RawPeer(boost::asio::io_context& context) {
    auto [a, b] = make_pipe(context.get_executor());
    raw = std::move(a);
    session = make_yamux_muxer()->make_session(std::move(b), false);
    session->on_inbound_stream(
        [this](MuxedStreamPtr stream) { accepted.push_back(std::move(stream)); });
    session->on_closed([this](std::string reason) { closed_reason = reason; });
    session->start();
  }
  static Bytes frame_bytes(const YamuxHeader& header, ByteView body) {
    auto wire = encode_yamux_header(header);
    Bytes frame(wire.begin(), wire.end());
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  }
  Task<Status> send(YamuxHeader header, Bytes body = {}) {
    // The header and body go out as one write, so the session sees the whole frame.
    Bytes frame = frame_bytes(header, body);
    co_return co_await raw->write(frame);
  }
  // The next frame header the session sends, skipping data bodies.
  Task<Result<YamuxHeader>> receive() {
    Bytes bytes(12);
    // read_exact waits for all 12 header bytes. A short or failed read ends receive() with that
    // error.
    auto status = co_await read_exact(*raw, bytes);
    if (!status) co_return status.take_error();
    auto header = decode_header_bytes(bytes);
    // Only data frames carry a body. It is read and discarded so the next call starts at a header.
    // For the other types, length is a value rather than a byte count.
    if (header && header->type == YamuxType::data && header->length > 0) {
      Bytes body(header->length);
      QV_CO_TRY(co_await read_exact(*raw, body));
    }
    co_return header;
  }
  ByteStreamPtr raw;
  MuxedSessionPtr session;
  std::vector<MuxedStreamPtr> accepted;
  std::string closed_reason;
};

TEST(YamuxSession, DataBeyondTheWindowBreaksTheSessionWithAProtocolError) {
  boost::asio::io_context context;
  RawPeer peer(context);
  auto go_away = run_task(context, [](RawPeer& peer) -> Task<Result<YamuxHeader>> {
    // A SYN on a window update with a delta of 0 opens stream 1 without granting extra window.
    co_await peer.send({0, YamuxType::window_update, yamux_flag::syn, 1, 0});
    // The body is one byte more than the initial window, the smallest overrun that must be
    // refused.
    co_await peer.send({0, YamuxType::data, 0, 1, kYamuxInitialWindow + 1},
                       Bytes(kYamuxInitialWindow + 1));
    // Frames such as the ACK of stream 1 may arrive first, so the loop skips everything until the
    // go-away frame.
    for (;;) {
      auto header = co_await peer.receive();
      if (!header || header->type == YamuxType::go_away) co_return header;
    }
  }(peer));
  ASSERT_TRUE(go_away.ok()) << go_away.error();
  EXPECT_EQ(go_away->length, 1u);  // protocol error
  EXPECT_EQ(peer.closed_reason, "yamux window exceeded");
}

TEST(YamuxSession, MalformedFramesBreakTheSessionAndNothingElse) {
  const struct {
    YamuxHeader header;
    const char* reason;
  } cases[] = {
      {{0, YamuxType::window_update, yamux_flag::syn, 2, 0},
       "yamux stream id has the wrong parity"},
      {{0, YamuxType::data, 0, 0, 1}, "yamux frame for stream 0"},
      {{0, YamuxType::data, yamux_flag::syn, 1, kYamuxMaxWindow + 1}, "yamux frame too large"},
  };
  // Each case gets its own context and peer, because a malformed frame ends the session it
  // reaches.
  for (const auto& c : cases) {
    boost::asio::io_context context;
    RawPeer peer(context);
    auto header = c.header;
    run_task(context, [](RawPeer& peer, YamuxHeader header) -> Task<bool> {
      co_await peer.send(header);
      co_await until([&] { return peer.session->is_closed(); });
      co_return true;
    }(peer, header));
    EXPECT_EQ(peer.closed_reason, c.reason);
  }
  // An unknown version in the first byte, sent raw.
  boost::asio::io_context context;
  RawPeer peer(context);
  // Version 9 in the first byte, with otherwise valid fields, is sent as raw bytes.
  Bytes wrong_version{9, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  run_task(context, [](RawPeer& peer, Bytes wire) -> Task<bool> {
    co_await peer.raw->write(wire);
    co_await until([&] { return peer.session->is_closed(); });
    co_return true;
  }(peer, wrong_version));
  EXPECT_EQ(peer.closed_reason, "yamux version is unknown");
}

TEST(YamuxSession, RefusesStreamsBeyondTheLimitWithReset) {
  boost::asio::io_context context;
  RawPeer peer(context);
  auto refused = run_task(context, [](RawPeer& peer) -> Task<Result<YamuxHeader>> {
    // The loop runs kYamuxMaxStreams + 1 times with ids 1, 3, 5 and so on. The last id, 2 *
    // kYamuxMaxStreams + 1, is one past the limit.
    for (std::uint32_t i = 0; i <= kYamuxMaxStreams; ++i) {
      co_await peer.send({0, YamuxType::window_update, yamux_flag::syn, 2 * i + 1, 0});
    }
    for (;;) {
      auto header = co_await peer.receive();  // the accepted streams' ACKs come first
      // The first frame with RST set is the refusal. ACKs for the accepted streams come before it
      // and are skipped.
      if (!header || (header->flags & yamux_flag::rst)) co_return header;
    }
  }(peer));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->stream_id, 2 * kYamuxMaxStreams + 1);
  EXPECT_TRUE(refused->flags & yamux_flag::rst);
  // Refusing one stream must not end the session. It keeps every earlier stream and stays open.
  EXPECT_EQ(peer.accepted.size(), kYamuxMaxStreams);
  EXPECT_FALSE(peer.session->is_closed());
}

TEST(YamuxSession, AnswersPingsWithTheSameValue) {
  boost::asio::io_context context;
  RawPeer peer(context);
  auto pong = run_task(context, [](RawPeer& peer) -> Task<Result<YamuxHeader>> {
    // A SYN ping on stream 0 carries 0x1234 in its length field. The answer must echo that value
    // with ACK instead of SYN.
    co_await peer.send({0, YamuxType::ping, yamux_flag::syn, 0, 0x1234});
    co_return co_await peer.receive();
  }(peer));
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(*pong, (YamuxHeader{0, YamuxType::ping, yamux_flag::ack, 0, 0x1234}));
}

TEST(YamuxSession, GrantsMoreWindowOnlyAsTheReaderConsumes) {
  boost::asio::io_context context;
  RawPeer peer(context);
  auto outcome = run_task(context, [](RawPeer& peer) -> Task<std::string> {
    co_await peer.send({0, YamuxType::window_update, yamux_flag::syn, 1, 0});
    // Exactly the initial window is sent, so the stream is allowed to accept it without a protocol
    // error.
    co_await peer.send({0, YamuxType::data, 0, 1, kYamuxInitialWindow},
                       Bytes(kYamuxInitialWindow, 1));
    co_await until([&] { return !peer.accepted.empty(); });
    // Nothing read yet: no window update may have gone out, only the ACK of the stream.
    Bytes buffer(kYamuxInitialWindow);
    // The whole window is read before the test looks at what the session sent. Any window update
    // seen must therefore follow consumption.
    auto status = co_await read_exact(*peer.accepted.front(), buffer);
    if (!status) co_return status.error();
    for (;;) {
      auto header = co_await peer.receive();
      if (!header) co_return header.error();
      // The length > 0 test skips zero-delta frames such as the stream's ACK and returns the first
      // real grant.
      if (header->type == YamuxType::window_update && header->length > 0) {
        co_return std::to_string(header->length);
      }
    }
  }(peer));
  // The whole window back, plus as much again for a reader that keeps up.
  EXPECT_EQ(outcome, std::to_string(2 * kYamuxInitialWindow));
}

}  // namespace
}  // namespace qv::p2p
