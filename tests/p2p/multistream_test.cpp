// multistream-select messages and negotiation, over an in-memory pipe.
#include "p2p/multistream.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "memory_pipe.h"

namespace qv::p2p {
namespace {

using testing::make_pipe;
using testing::run_task;
using namespace boost::asio::experimental::awaitable_operators;

// Tests multistream-select framing and negotiation: a message is a varint length, the text and a
// newline, the length counting the newline, and decoding refuses any whose length, newline or
// varint is off. Negotiation tests join a dialer and a listener with make_pipe and drive both in
// one coroutine under run_task, awaiting both sides with && or the first to finish with ||. They
// check the agreed protocol, the error when nothing matches, that bytes sent behind a proposal
// stay in the stream, and that a wrong header or oversize length is refused.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(MultistreamMessage, EncodesTheWireForm) {
  const struct {
    std::string_view text;
    Bytes wire;
  } cases[] = {
      {"/multistream/1.0.0",
       [] {
         Bytes b{0x13};
         auto t = text_bytes("/multistream/1.0.0\n");
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
      {"na", {0x03, 'n', 'a', '\n'}},
      {"", {0x01, '\n'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_multistream_message(c.text), c.wire);
    auto decoded = decode_multistream_message(c.wire);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.text);
  }
  std::string long_text(200, 'x');
  Bytes wire = encode_multistream_message(long_text);
  // 200 characters plus the newline give 201; its low seven bits, 0x49, with the continuation bit
  // make 0xc9, and 201 >> 7 gives the 1.
  EXPECT_EQ(wire[0], 0xc9);  // 201 as a two-byte varint
  EXPECT_EQ(wire[1], 0x01);
}

TEST(MultistreamMessage, RefusesMalformedMessages) {
  const Bytes cases[] = {
      {0x03, 'n', 'a', 'x'},   // no newline
      {0x04, 'n', 'a', '\n'},  // length beyond the body
      {0x02, 'n', 'a', '\n'},  // length short of the body
      {0x00},                  // empty
      {0x80},                  // broken varint
  };
  for (const auto& wire : cases) EXPECT_FALSE(decode_multistream_message(wire).ok());
}

TEST(MultistreamSelect, AgreesOnTheFirstSupportedProtocolAndAnswersNa) {
  boost::asio::io_context context;
  auto [dialer, listener] = make_pipe(context.get_executor());
  auto outcome = run_task(
      context,
      [](ByteStream& dialer, ByteStream& listener) -> Task<std::pair<std::string, std::string>> {
        std::vector<std::string> offered{"/a/1", "/b/1", "/c/1"};
        std::vector<std::string> supported{"/c/1", "/b/1"};
        // The dialer proposes /a/1, gets na, then /b/1, which the listener accepts, so the
        // dialer's order decides even though the listener lists /c/1 first.
        auto both = co_await (multistream_select(dialer, offered) &&
                              multistream_accept(listener, supported));
        // value() is read only on ok(), so a failed side shows as the text fail.
        co_return std::pair{std::get<0>(both).ok() ? std::get<0>(both).value() : "fail",
                            std::get<1>(both).ok() ? std::get<1>(both).value() : "fail"};
      }(*dialer, *listener));
  EXPECT_EQ(outcome.first, "/b/1");
  EXPECT_EQ(outcome.second, "/b/1");
}

TEST(MultistreamSelect, FailsWhenTheRemoteRefusesEverything) {
  boost::asio::io_context context;
  auto [dialer, listener] = make_pipe(context.get_executor());
  auto error = run_task(context, [](ByteStream& dialer, ByteStream& listener) -> Task<std::string> {
    std::vector<std::string> offered(1, "/a/1");
    std::vector<std::string> supported(1, "/z/1");
    // The dialer fails once its only offer is refused, while the listener still waits for another
    // proposal, so || ends with index 0 and cancels the listener.
    auto both =
        co_await (multistream_select(dialer, offered) || multistream_accept(listener, supported));
    if (both.index() != 0) co_return "listener finished first";
    co_return std::get<0>(both).error();
  }(*dialer, *listener));
  EXPECT_EQ(error, "protocol not supported by the remote");
}

TEST(MultistreamSelect, LeavesPipelinedDataInTheStream) {
  boost::asio::io_context context;
  auto [dialer, listener] = make_pipe(context.get_executor());
  auto data = run_task(context, [](ByteStream& dialer, ByteStream& listener) -> Task<std::string> {
    // The remote sends its header, its proposal and its first data in one write.
    Bytes pipelined = encode_multistream_message("/multistream/1.0.0");
    Bytes proposal = encode_multistream_message("/echo/1");
    pipelined.insert(pipelined.end(), proposal.begin(), proposal.end());
    pipelined.insert(pipelined.end(), {'h', 'i'});
    // All three parts reach the listener's queue before accept runs, so accept must take only its
    // two messages and leave hi for read_exact.
    co_await dialer.write(pipelined);
    std::vector<std::string> supported(1, "/echo/1");
    auto agreed = co_await multistream_accept(listener, supported);
    if (!agreed) co_return agreed.error();
    Bytes two(2);
    auto status = co_await read_exact(listener, two);
    if (!status) co_return status.error();
    co_return std::string(two.begin(), two.end());
  }(*dialer, *listener));
  EXPECT_EQ(data, "hi");
}

TEST(MultistreamSelect, RefusesAWrongHeaderAndOversizeMessages) {
  // In the second case 0xff 0x7f is the varint 0x7f + (0x7f << 7) = 16383.
  const Bytes cases[] = {
      encode_multistream_message("/multistream/2.0.0"),
      Bytes{0xff, 0x7f},  // a 16 KiB message announced
  };
  for (const auto& wire : cases) {
    boost::asio::io_context context;
    auto [dialer, listener] = make_pipe(context.get_executor());
    auto ok =
        run_task(context, [](ByteStream& dialer, ByteStream& listener, Bytes wire) -> Task<bool> {
          co_await dialer.write(wire);
          // Closing gives the listener an end of stream, so an accept that waited for more bytes
          // fails at once instead of running into run_task's 20-second limit.
          co_await dialer.close_write();
          std::vector<std::string> supported(1, "/x");
          auto agreed = co_await multistream_accept(listener, supported);
          co_return agreed.ok();
        }(*dialer, *listener, wire));
    EXPECT_FALSE(ok);
  }
}

}  // namespace
}  // namespace qv::p2p
