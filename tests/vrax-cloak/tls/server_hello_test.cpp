/*
 * Feeds hand-built handshake messages to parse_server_hello and checks the parsed fields or the
 * exact error text. good_hello supplies a valid TLS 1.3 message, and the malformed inputs come
 * from shortening it, appending bytes to a shortened copy, or building a message with unsuitable
 * suites or extensions. Retry requests go through the same builder with a different random,
 * because TLS 1.3 gives both messages one layout.
 */
#include "vrax-cloak/tls/server_hello.hpp"

#include <gtest/gtest.h>

#include "handshake_harness.hpp"
#include "support/hex.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;
using tls_test::Extension;

const Bytes random_bytes(32, 0x11);
const Bytes session(32, 0x22);
const Bytes tls13{0x03, 0x04};

// Builds a group, a two-byte key length and key_len filler bytes. key_share(0x001d, 32) gives 00
// 1d 00 20 and 32 bytes of 0x33; resize leaves the four header bytes as they are and fills only
// what it adds.
Bytes key_share(std::uint16_t group, std::size_t key_len) {
  Bytes b;
  append_be16(b, group);
  append_be16(b, static_cast<std::uint16_t>(key_len));
  b.resize(b.size() + key_len, 0x33);
  return b;
}

Bytes hello(std::uint16_t suite, std::vector<Extension> ext, ByteSpan rnd = random_bytes) {
  return tls_test::server_hello_message(rnd, session, suite, ext);
}

Bytes good_hello() { return hello(0x1301, {{0x002b, tls13}, {0x0033, key_share(0x001d, 32)}}); }

// The special random is what marks a ServerHello as a HelloRetryRequest, so the suite and
// extensions can be chosen as freely as for hello.
Bytes retry(std::uint16_t suite, std::vector<Extension> ext) {
  return hello(suite, std::move(ext), tls_test::hello_retry_random());
}

TEST(ServerHello, ParsesTheFieldsWeUse) {
  const Bytes msg = good_hello();
  auto sh = parse_server_hello(msg);
  ASSERT_TRUE(sh) << sh.error().to_string();
  EXPECT_FALSE(sh->retry_request);
  EXPECT_EQ(sh->cipher_suite, 0x1301);
  EXPECT_EQ(Bytes(sh->session_id.begin(), sh->session_id.end()), session);
  EXPECT_EQ(sh->x25519_key.size(), 32u);
  EXPECT_EQ(sh->message.size(), msg.size());
}

TEST(ServerHello, TrailingRecordBytesAfterTheMessageAreNotPartOfIt) {
  Bytes fragment = good_hello();
  const std::size_t len = fragment.size();
  // The header's length field, not the end of the input, decides where the message stops, so this
  // extra byte must not be counted.
  fragment.push_back(0x08);
  auto sh = parse_server_hello(fragment);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->message.size(), len);
}

TEST(ServerHello, EveryMalformedInputHasItsText) {
  Bytes good = good_hello();
  // The length field is rewritten to match the cut, so parsing gets as far as the missing field
  // and does not stop at "ServerHello truncated". For example, cut(33) is one byte short of the
  // 2-byte version and 32-byte random.
  auto cut = [&](std::size_t body_len) {  // the message with its body cut to body_len
    Bytes m(good.begin(), good.begin() + 4 + static_cast<std::ptrdiff_t>(body_len));
    m[1] = 0;
    m[2] = static_cast<std::uint8_t>(body_len >> 8);
    m[3] = static_cast<std::uint8_t>(body_len);
    return m;
  };
  // The 70 bytes kept end after the compression byte. The appended 000a announces ten bytes of
  // extensions but only two follow; the body length grows from 70 to 74, which still fits in the
  // low byte.
  Bytes overflowing_ext = cut(2 + 32 + 1 + 32 + 2 + 1);
  append(overflowing_ext, support::hex("000a 0000"));
  overflowing_ext[3] += 4;
  // Here the list length of 6 is right, but the extension inside it claims 8 bytes of data and has
  // 2. This gets past the check on the list and reaches the one on a single extension.
  Bytes overflowing_ext_body = cut(2 + 32 + 1 + 32 + 2 + 1);
  append(overflowing_ext_body, support::hex("0006 002b 0008 0304"));
  overflowing_ext_body[3] += 8;
  // The session id's length byte still says 32, but ten bytes of it remain.
  Bytes short_sid = cut(2 + 32 + 1 + 10);

  struct {
    const char* name;
    Bytes input;
    const char* text;
  } cases[] = {
      {"empty", {}, "ServerHello parse: handshake too short"},
      {"three bytes", support::hex("020000"), "ServerHello parse: handshake too short"},
      {"wrong type", support::hex("0b000000"), "ServerHello parse: expected ServerHello (2), got 11"},
      {"longer than the record", support::hex("02000050 0303"), "ServerHello parse: ServerHello truncated"},
      {"body of 33", cut(33), "ServerHello parse: ServerHello body too short"},
      {"no session id", cut(34), "ServerHello parse: no session_id"},
      {"short session id", short_sid, "ServerHello parse: session_id overflow"},
      {"no suite", cut(2 + 32 + 1 + 32 + 1), "ServerHello parse: no cipher suite"},
      {"unknown suite", hello(0x1304, {{0x002b, tls13}, {0x0033, key_share(0x001d, 32)}}),
       "unsupported cipher suite 0x1304"},
      {"TLS 1.2 suite", hello(0xc02f, {}), "unsupported cipher suite 0xc02f"},
      {"no compression", cut(2 + 32 + 1 + 32 + 2), "ServerHello parse: no extensions length"},
      {"no extensions length", cut(2 + 32 + 1 + 32 + 2 + 1), "ServerHello parse: no extensions length"},
      {"extensions overflow", overflowing_ext, "ServerHello parse: extensions overflow"},
      {"extension overflow", overflowing_ext_body, "ServerHello parse: extension data overflow"},
      {"no supported_versions", hello(0x1301, {{0x0033, key_share(0x001d, 32)}}),
       "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"TLS 1.2 version", hello(0x1301, {{0x002b, support::hex("0303")}, {0x0033, key_share(0x001d, 32)}}),
       "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"no key_share", hello(0x1301, {{0x002b, tls13}}), "ServerHello parse: key_share too short"},
      {"key_share of 3", hello(0x1301, {{0x002b, tls13}, {0x0033, support::hex("001d00")}}),
       "ServerHello parse: key_share too short"},
      {"P-256 share", hello(0x1301, {{0x002b, tls13}, {0x0033, key_share(0x0017, 65)}}),
       "unsupported named group 0x0017"},
      {"31-byte key", hello(0x1301, {{0x002b, tls13}, {0x0033, key_share(0x001d, 31)}}),
       "ServerHello parse: X25519 key not 32 bytes"},
      {"key length past the share", hello(0x1301, {{0x002b, tls13}, {0x0033, support::hex("001d 0020 0102")}}),
       "ServerHello parse: X25519 key not 32 bytes"},
      {"retry with a TLS 1.2 suite", retry(0x00ff, {{0x002b, tls13}, {0x0033, support::hex("001d0000")}}),
       "ServerHello parse: HelloRetryRequest cipher 0x00ff not supported"},
      {"retry without versions", retry(0x1301, {{0x0033, support::hex("001d0000")}}),
       "ServerHello parse: HelloRetryRequest missing TLS 1.3 supported_versions"},
      {"retry without key_share", retry(0x1301, {{0x002b, tls13}}),
       "ServerHello parse: HelloRetryRequest missing key_share"},
      {"retry with the 2-byte form", retry(0x1301, {{0x002b, tls13}, {0x0033, support::hex("001d")}}),
       "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"},
      {"retry for P-256", retry(0x1301, {{0x002b, tls13}, {0x0033, support::hex("00170000")}}),
       "unsupported named group 0x0017"},
      {"retry with a key length", retry(0x1301, {{0x002b, tls13}, {0x0033, support::hex("001d0020")}}),
       "ServerHello parse: HelloRetryRequest key_share must have zero-length exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sh = parse_server_hello(c.input);
    // The error may be read only after this check, since a successful result holds none. A case
    // that parses ends the whole test, while a wrong text lets the later cases run.
    ASSERT_FALSE(sh);
    EXPECT_EQ(sh.error().to_string(), c.text);
  }
}

TEST(ServerHello, RetryRequestKeepsItsCookie) {
  // The cookie extension carries its own two-byte length, 0003, which must be stripped: the
  // expected value is abcdef alone.
  const Bytes msg =
      retry(0x1302, {{0x002b, tls13}, {0x002c, support::hex("0003 abcdef")}, {0x0033, support::hex("001d0000")}});
  auto sh = parse_server_hello(msg);
  ASSERT_TRUE(sh) << sh.error().to_string();
  EXPECT_TRUE(sh->retry_request);
  ASSERT_TRUE(sh->cookie);
  EXPECT_EQ(support::to_hex(*sh->cookie), "abcdef");
}

}  // namespace
