// yamux ("/yamux/1.0.0"): streams over one secured connection. 12-byte headers (version 0,
// type, flags, stream id, length), credit-based flow control per stream starting at 256 KiB
// and grown as the reader consumes, up to 16 MiB per stream; sends cut into 16 KiB pieces;
// half-close (FIN), reset (RST), ping and go-away; at most 512 open streams, a stream beyond that
// is refused with RST. The dialler opens odd stream ids, the listener even ones.
//
// One reading loop per session on the connection's executor; every stream operation runs there
// too. A peer's malformed header, a frame over its window or a data frame for an unknown stream
// breaks the session with go-away; it never throws.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/muxer.h"

namespace qv::p2p {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;
inline constexpr std::uint32_t kYamuxMaxWindow = 16 * 1024 * 1024;
inline constexpr std::size_t kYamuxMaxStreams = 512;
inline constexpr std::size_t kYamuxMaxSendPiece = 16 * 1024;

enum class YamuxType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t syn = 1;
inline constexpr std::uint16_t ack = 2;
inline constexpr std::uint16_t fin = 4;
inline constexpr std::uint16_t rst = 8;
}  // namespace yamux_flag

struct YamuxHeader {
  std::uint8_t version = 0;
  YamuxType type = YamuxType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

std::array<std::uint8_t, 12> encode_yamux_header(const YamuxHeader& header);
// Fails on an unknown version or type.
Result<YamuxHeader> decode_yamux_header(const std::array<std::uint8_t, 12>& bytes);

struct YamuxConfig {
  std::size_t max_streams = kYamuxMaxStreams;
  std::uint32_t max_stream_window = kYamuxMaxWindow;
};

std::unique_ptr<MuxerProtocol> make_yamux_muxer(YamuxConfig config = {});

}  // namespace qv::p2p
