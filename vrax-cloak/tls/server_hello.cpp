#include "vrax-cloak/tls/server_hello.hpp"

#include <algorithm>
#include <array>

namespace vrax::tls {

namespace {

// SHA-256("HelloRetryRequest"), RFC 8446 section 4.1.3.
constexpr std::array<std::uint8_t, 32> retry_random = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                       0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                       0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

constexpr std::uint16_t ext_supported_versions = 0x002b;
constexpr std::uint16_t ext_key_share = 0x0033;
constexpr std::uint16_t ext_cookie = 0x002c;
constexpr std::uint16_t group_x25519 = 0x001d;

std::unexpected<HandshakeError> fail(std::string text) {
  return std::unexpected(HandshakeError::parse(std::move(text)));
}

bool is_tls13(ByteSpan body) { return body.size() == 2 && body[0] == 0x03 && body[1] == 0x04; }

struct Extensions {
  std::optional<ByteSpan> supported_versions, key_share, cookie;
};

}  // namespace

std::expected<ServerHello, HandshakeError> parse_server_hello(ByteSpan fragment) {
  if (fragment.size() < 4) return fail("handshake too short");
  if (fragment[0] != 2) return fail("expected ServerHello (2), got " + std::to_string(fragment[0]));
  const std::size_t len = (std::size_t{fragment[1]} << 16) | (std::size_t{fragment[2]} << 8) | fragment[3];
  if (fragment.size() - 4 < len) return fail("ServerHello truncated");
  if (len < 34) return fail("ServerHello body too short");

  ServerHello out;
  out.message = fragment.first(4 + len);
  ByteReader r(out.message.subspan(4));
  r.skip(2);  // legacy_version
  out.random = *r.take(32);
  out.retry_request = std::equal(out.random.begin(), out.random.end(), retry_random.begin());

  auto sid_len = r.u8();
  if (!sid_len) return fail("no session_id");
  auto sid = r.take(*sid_len);
  if (!sid) return fail("session_id overflow");
  out.session_id = *sid;
  auto suite = r.u16();
  if (!suite) return fail("no cipher suite");
  out.cipher_suite = *suite;
  if (*suite < 0x1301 || *suite > 0x1303) {
    if (out.retry_request) return fail("HelloRetryRequest cipher 0x" + hex4(*suite) + " not supported");
    return std::unexpected(HandshakeError::of(HandshakeError::Kind::UnsupportedCipherSuite, *suite));
  }
  // A missing compression byte leaves no room for the extensions either.
  if (!r.u8()) return fail("no extensions length");
  auto ext_len = r.u16();
  if (!ext_len) return fail("no extensions length");
  auto ext_block = r.take(*ext_len);
  if (!ext_block) return fail("extensions overflow");

  Extensions ext;
  ByteReader er(*ext_block);
  while (!er.empty()) {
    auto type = er.u16();
    auto body = type ? er.prefixed16() : std::nullopt;
    if (!body) return fail("extension data overflow");
    if (*type == ext_supported_versions) ext.supported_versions = *body;
    if (*type == ext_key_share) ext.key_share = *body;
    if (*type == ext_cookie) ext.cookie = *body;
  }

  if (out.retry_request) {
    if (!ext.supported_versions || !is_tls13(*ext.supported_versions))
      return fail("HelloRetryRequest missing TLS 1.3 supported_versions");
    if (ext.cookie) {
      ByteReader cr(*ext.cookie);
      auto cookie = cr.prefixed16();
      if (!cookie || !cr.empty()) return fail("extension data overflow");
      out.cookie = *cookie;
    }
    if (!ext.key_share) return fail("HelloRetryRequest missing key_share");
    if (ext.key_share->size() != 4) return fail("HelloRetryRequest key_share must be 4 bytes");
    const auto group = load_be16(*ext.key_share, 0);
    if (group != group_x25519)
      return std::unexpected(HandshakeError::of(HandshakeError::Kind::UnsupportedGroup, group));
    if (load_be16(*ext.key_share, 2) != 0) return fail("HelloRetryRequest key_share must have zero-length exchange");
    return out;
  }

  if (!ext.supported_versions || !is_tls13(*ext.supported_versions))
    return fail("no supported_versions extension confirming TLS 1.3");
  if (!ext.key_share || ext.key_share->size() < 4) return fail("key_share too short");
  const auto group = load_be16(*ext.key_share, 0);
  if (group != group_x25519) return std::unexpected(HandshakeError::of(HandshakeError::Kind::UnsupportedGroup, group));
  ByteReader kr(ext.key_share->subspan(2));
  auto key = kr.prefixed16();
  if (!key || key->size() != 32 || !kr.empty()) return fail("X25519 key not 32 bytes");
  out.x25519_key = *key;
  return out;
}

}  // namespace vrax::tls
