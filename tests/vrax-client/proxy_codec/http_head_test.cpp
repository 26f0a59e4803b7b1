/*
 * Checks the HTTP side of the proxy codec: finding the end of a request head, reading a host and
 * port out of an authority, and turning a head into a target plus the bytes to send on first. The
 * groups follow the path of a request: the scan yields a head length, then the parse takes the
 * head and whatever arrived after it as two separate inputs. Expected values are spelled out byte
 * for byte, so a change in forwarded whitespace or header case fails here.
 */
#include "bin/vrax-client/proxy_codec/http_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrax::http {
namespace {

using Mode = HttpRequest::Mode;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::expected<HttpRequest, std::string> parse(std::string_view head, std::string_view leftover = {}) {
  return parse_request(as_bytes(head), as_bytes(leftover));
}

TEST(HttpHeadScan, FindsTheBlankLineAndEnforcesTheLimit) {
  // One CRLF ends the request line only; the head ends at CRLF CRLF.
  EXPECT_EQ(scan_head(as_bytes("GET / HTTP/1.1\r\n")).kind, HeadScan::Kind::NeedMore);
  auto done = scan_head(as_bytes("GET / HTTP/1.1\r\n\r\nxyz"));
  EXPECT_EQ(done.kind, HeadScan::Kind::Complete);
  // 14 bytes of request line plus the 4-byte terminator; the trailing xyz is not counted.
  EXPECT_EQ(done.head_len, 18u);
  EXPECT_EQ(scan_head(as_bytes("\r\n\r")).kind, HeadScan::Kind::NeedMore);

  // Exactly max_head bytes without a terminator still asks for more, so the limit itself is
  // allowed.
  std::string big(max_head, 'a');
  EXPECT_EQ(scan_head(as_bytes(big)).kind, HeadScan::Kind::NeedMore);
  big += "\r\n\r\n";  // complete, but more than the limit
  EXPECT_EQ(scan_head(as_bytes(big)).kind, HeadScan::Kind::TooLarge);
}

TEST(HttpAuthority, Forms) {
  struct Case {
    std::string_view text;
    TargetAddress target;
    std::uint16_t port;
  };
  const Ipv6 v6_1{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const Case cases[] = {
      {"example.com", Domain{"example.com"}, 80},
      {"example.com:8080", Domain{"example.com"}, 8080},
      {"user:pw@example.com:81", Domain{"example.com"}, 81},
      {"a@b@example.com:82", Domain{"example.com"}, 82},
      {"  10.0.0.1:9  ", Ipv4{{10, 0, 0, 1}}, 9},
      {"10.0.0.1", Ipv4{{10, 0, 0, 1}}, 80},
      {"2001:db8::1", v6_1, 80},
      {"[2001:db8::1]:443", v6_1, 443},
      {"[2001:db8::1]", v6_1, 80},
      {"example.com:0", Domain{"example.com:0"}, 80},
      {"example.com:65536", Domain{"example.com:65536"}, 80},
      {"example.com:", Domain{"example.com:"}, 80},
      {"example.com:8x", Domain{"example.com:8x"}, 80},
      {"example.com:65535", Domain{"example.com"}, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_authority(c.text, 80);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->port, c.port);
  }
  // Brackets are strict where names are lenient: [::1]:99999 fails, while example.com:65536 above
  // falls back to a name.
  for (std::string_view bad : {"", "   ", "user@", "[2001:db8::1", "[2001:db8::1]x", "[zz]:80", "[::1]:99999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_authority(bad, 80));
  }
}

TEST(HttpRequestParse, ConnectKeepsPipelinedBytes) {
  for (std::string_view method : {"CONNECT", "connect", "CoNnEcT"}) {
    SCOPED_TRACE(method);
    // The target comes from the request line and not from Host: x, and without a port it defaults
    // to 443 instead of 80.
    auto r = parse(std::string(method) + " example.com HTTP/1.1\r\nHost: x\r\n\r\n", "\x16\x03\x01");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mode, Mode::Connect);
    EXPECT_EQ(r->target, (TargetAddress{Domain{"example.com"}}));
    EXPECT_EQ(r->port, 443);
    // For CONNECT the head is consumed, so only the bytes that followed it are passed on.
    EXPECT_EQ(text_of(r->initial), "\x16\x03\x01");
  }
}

TEST(HttpRequestParse, AbsoluteFormIsRewrittenToOriginForm) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::uint16_t port;
  };
  // The path starts at the first /, ? or # after the authority. Nothing left becomes /, but ?q and
  // #f are forwarded without a slash in front.
  const Case cases[] = {
      {"http://example.com/a?b", "/a?b", 80},
      {"HTTP://example.com:8080", "/", 8080},
      {"http://example.com?q", "?q", 80},
      {"http://example.com#f", "#f", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The Host value differs from the URL on purpose: the URL decides the target, yet the header
    // block is forwarded with its odd spacing intact.
    const std::string headers = "\r\nHost: other\r\nX-A:  b \r\n\r\n";
    auto r = parse("GET " + std::string(c.target) + " HTTP/1.1" + headers, "body");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->mode, Mode::Plain);
    EXPECT_EQ(r->target, (TargetAddress{Domain{"example.com"}}));
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(text_of(r->initial), "GET " + std::string(c.path) + " HTTP/1.1" + headers + "body");
  }
}

TEST(HttpRequestParse, OriginFormTakesTheHostHeader) {
  // The header name matches in any case and its value is trimmed for the lookup, while the
  // forwarded head keeps the original spelling and blanks.
  auto r = parse("GET /index.html HTTP/1.1\r\nAccept: */*\r\nhOsT:  example.com:8080 \r\n\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->target, (TargetAddress{Domain{"example.com"}}));
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(text_of(r->initial), "GET /index.html HTTP/1.1\r\nAccept: */*\r\nhOsT:  example.com:8080 \r\n\r\n");

  auto star = parse("OPTIONS * HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->target, (TargetAddress{Ipv4{{10, 1, 2, 3}}}));
}

TEST(HttpRequestParse, RejectsMalformedHeads) {
  // Each head ends in a blank line, so the content is at fault and not a truncated read. Where
  // Host: a is present a target is available, which leaves the noted defect as the cause.
  const char* cases[] = {
      "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n",  // no Host
      "GET https://example.com/ HTTP/1.1\r\n\r\n",        // https scheme
      "GET example.com HTTP/1.1\r\nHost: a\r\n\r\n",      // neither form
      "GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n",          // four tokens
      "GET /\r\nHost: a\r\n\r\n",                         // two tokens
      "GET / FTP/1.1\r\nHost: a\r\n\r\n",                 // not HTTP/
      "GET / HTTP\r\nHost: a\r\n\r\n",                    // version too short
      "GET / http/1.1\r\nHost: a\r\n\r\n",                // case matters
      "CONNECT  HTTP/1.1\r\n\r\n",                        // no authority
      "GET / HTTP/1.1\r\nHost: \xff\r\n\r\n",             // not UTF-8
  };
  for (const char* head : cases) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(parse(head));
  }
}

}  // namespace
}  // namespace vrax::http
