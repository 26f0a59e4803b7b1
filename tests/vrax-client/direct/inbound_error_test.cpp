#include "bin/vrax-client/direct/inbound_error.hpp"

#include <gtest/gtest.h>

namespace vrax::inbound {
namespace {

TEST(InboundError, EachKindShowsItsText) {
  struct Case {
    InboundError error;
    std::string text;
  };
  const Case cases[] = {
      {InboundError::make(InboundErrc::EarlyEof), "early eof"},
      {InboundError::make(InboundErrc::SocksAddress, "unsupported SOCKS5 ATYP 0x05"), "unsupported SOCKS5 ATYP 0x05"},
      {InboundError::make(InboundErrc::NotConfirmed, "fallback tunnel(b)"),
       "open HTTP CONNECT stream: fallback tunnel(b) did not confirm upstream connect within 10s"},
      {InboundError::make(InboundErrc::ClosedDuringSetup, "tunnel(a)"),
       "open HTTP CONNECT stream: tunnel(a) closed during HTTP CONNECT setup"},
      {InboundError::make(InboundErrc::OwnProxyPort, "127.0.0.1:1080"),
       "direct connection to the proxy port itself refused (127.0.0.1:1080)"},
      {InboundError::make(InboundErrc::NoAddress, "example.com"), "no address for `example.com`"},
      {InboundError::make(InboundErrc::TunnelOpen, "open HTTP proxy stream: acquire upstream: refused")
           .with_context("open stream failed: "),
       "open stream failed: open HTTP proxy stream: acquire upstream: refused"},
      {InboundError::make(InboundErrc::StreamReset), "tunnel stream reset by upstream"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  for (int k = 0; k <= static_cast<int>(InboundErrc::NoAddressesResolved); ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(InboundError::make(static_cast<InboundErrc>(k), "x").to_string().empty());
  }
}

}  // namespace
}  // namespace vrax::inbound
