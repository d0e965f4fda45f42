// Fuzzes yamux with the bytes a remote sends over the secured connection: the first header on its
// own (a header that decodes encodes to the same 12 bytes), then the whole input as the remote of
// a listening session that reads each inbound stream to its end and answers it, while opening one
// stream of its own. No crash, no sanitizer report, and the session ends once the remote has
// closed (or refuses what it sent) instead of waiting for more.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/yamux.h"
#include "stream_driver.h"

using namespace qv::p2p;

namespace {

Task<void> answer_stream(MuxedStreamPtr stream) {
  auto request = co_await read_to_end(*stream, 1 << 20);
  if (request) (void)co_await stream->write(as_bytes("ok"));
  (void)co_await stream->close_write();
}

Task<void> open_own_stream(MuxedSessionPtr session) {
  auto stream = co_await session->open_stream();
  if (!stream) co_return;
  (void)co_await (*stream)->write(as_bytes("hello"));
  (void)co_await (*stream)->close_write();
  (void)co_await read_to_end(**stream, 1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (size >= 12) {
    std::array<std::uint8_t, 12> raw;
    std::copy_n(data, 12, raw.begin());
    if (auto header = decode_yamux_header(raw); header && encode_yamux_header(*header) != raw) {
      std::abort();
    }
  }
  boost::asio::io_context context;
  auto [ours, remote] = testing::make_pipe(context.get_executor());
  auto muxer = make_yamux_muxer();
  MuxedSessionPtr session = muxer->make_session(std::move(ours), false);
  bool closed = false;
  session->on_inbound_stream([&context](MuxedStreamPtr stream) {
    spawn_detached(context.get_executor(), answer_stream(std::move(stream)));
  });
  session->on_closed([&closed](std::string) { closed = true; });
  session->start();
  spawn_detached(context.get_executor(), open_own_stream(session));
  spawn_detached(context.get_executor(),
                 fuzzing::send_and_close(*remote, Bytes(input.begin(), input.end())));
  fuzzing::poll_all(context);
  if (!closed || !session->is_closed()) std::abort();
  session->close();
  fuzzing::poll_all(context);
  return 0;
}
