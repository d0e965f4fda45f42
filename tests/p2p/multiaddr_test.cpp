// Multiaddr text and binary forms.
#include "p2p/multiaddr.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace qv::p2p {
namespace {

// Checks that Multiaddr reads text and binary forms and writes both back: each vector round-trips
// through parse, to_string, to_bytes and from_bytes against fixed hex. Further tests read and drop
// a trailing /p2p peer id, rewrite the older /ipfs name as /p2p, and refuse bad texts, ip6 zones,
// and short or unknown bytes.
TEST(Multiaddr, RoundTripsTextAndBytes) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/80",
       "29000000000000000000000000000000010600"
       "50"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns/relay.local/tcp/8080/ws", "350b72656c61792e6c6f63616c061f90dd03"},
      {"/dns6/h/tcp/1",
       "3701680600"
       "01"},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB",
       "0401020304060001a503260024080112200"
       "3a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"},
  };
  for (const auto& c : cases) {
    auto address = Multiaddr::parse(c.text);
    ASSERT_TRUE(address.ok()) << c.text << ": " << address.error();
    EXPECT_EQ(address->to_string(), c.text);
    // In the first vector tcp's code 06 is followed by port 4001 as two big-endian bytes, 0x0fa1 =
    // 15·256 + 161, which is why tcp/65536 is refused below.
    EXPECT_EQ(hex_encode(address->to_bytes()), c.hex) << c.text;
    auto decoded = Multiaddr::from_bytes(address->to_bytes());
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, *address);
  }
}

TEST(Multiaddr, GivesAndDropsThePeerId) {
  auto address = Multiaddr::parse(
      "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  ASSERT_TRUE(address.ok());
  ASSERT_TRUE(address->peer_id().has_value());
  EXPECT_EQ(address->peer_id()->to_text(), "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB");
  // Only the trailing /p2p component goes; the copy then reports no id.
  EXPECT_EQ(address->without_peer_id().to_string(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_FALSE(address->without_peer_id().peer_id().has_value());
  auto older =
      Multiaddr::parse("/ip4/1.2.3.4/tcp/1/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(older.ok());
  // The older name is read as the same protocol but written as /p2p, so this text does not
  // round-trip.
  EXPECT_EQ(older->to_string(),
            "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

TEST(Multiaddr, RefusesBadTexts) {
  const char* cases[] = {
      "",         "ip4/1.2.3.4",      "/ip4/1.2.3", "/ip4/1.2.3.4/tcp/65536",
      "/tcp/-1",  "/ip4/1.2.3.4/tcp", "/udp/53",    "/ip6/1.2.3.4",
      "/p2p/xyz", "/ip4//tcp/1",      "/tcp/12ab",
  };
  for (const char* text : cases) EXPECT_FALSE(Multiaddr::parse(text).ok()) << text;
}

// The binary form has no room for an ip6 zone, so a text with one is refused instead of
// keeping the zone in the text and dropping it from the bytes.
TEST(Multiaddr, RefusesAnIp6Zone) {
  for (const char* text : {"/ip6/::%1", "/ip6/fe80::1%eth0/tcp/4001", "/ip6/fe80::1%/tcp/1"}) {
    auto address = Multiaddr::parse(text);
    // The streamed text runs only when the assertion fails, that is when parse succeeded, so
    // address-> holds a value there.
    ASSERT_FALSE(address.ok()) << text << " reads as " << address->to_string();
    EXPECT_EQ(address.error(), "multiaddr has an ip6 address with a zone");
  }
}

TEST(Multiaddr, RefusesBadBytes) {
  const Bytes cases[] = {
      {0x04, 0x7f, 0x00},  // short ip4
      {0x06, 0x01},        // short port
      {0x99, 0x01},        // unknown code
      {0x35, 0x05, 'a'},   // dns name beyond the end
      {},
  };
  // The empty case shows zero bytes are refused, as the empty text is above.
  for (const auto& bytes : cases) EXPECT_FALSE(Multiaddr::from_bytes(bytes).ok());
}

}  // namespace
}  // namespace qv::p2p
