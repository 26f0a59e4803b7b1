#include "vrax-cloak/tls/reality.hpp"

#include <algorithm>

#include "vrax-crypto/hash.hpp"

namespace vrax::tls {

namespace {

constexpr std::size_t tag_len = 16;

bytes signal_tag(const signal_key& key, byte_span session_id) {
  bytes zeroed(session_id.begin(), session_id.end());
  std::fill_n(zeroed.begin(), tag_len, 0);
  return crypto::hmac(crypto::hash_alg::sha256, key, zeroed);
}

}  // namespace

std::optional<signal_key> derive_signal_key(const crypto::x25519_key& private_key, byte_span peer_public,
                                            byte_span client_random) {
  auto shared = crypto::x25519_shared(private_key, peer_public);
  if (!shared) return std::nullopt;
  const bytes prk = crypto::hkdf_extract(crypto::hash_alg::sha256, client_random, *shared);
  const bytes okm = crypto::hkdf_expand(crypto::hash_alg::sha256, prk, as_bytes(signal_label), 32);
  signal_key out;
  std::copy(okm.begin(), okm.end(), out.begin());
  return out;
}

std::expected<void, HandshakeError> check_signal(const signal_key& key, byte_span session_id) {
  if (session_id.size() < tag_len)
    return std::unexpected(HandshakeError::of(HandshakeError::Kind::RealitySignalMissing));
  const bytes tag = signal_tag(key, session_id);
  if (!crypto::equal_constant_time(byte_span(tag).first(tag_len), session_id.first(tag_len)))
    return std::unexpected(HandshakeError::of(HandshakeError::Kind::RealitySignalInvalid));
  return {};
}

void make_signal(const signal_key& key, std::span<std::uint8_t> session_id) {
  const bytes tag = signal_tag(key, session_id);
  std::copy_n(tag.begin(), tag_len, session_id.begin());
}

std::expected<bytes, HandshakeError> normalise_server_hello(byte_span message, byte_span client_session_id) {
  auto fail = [] { return std::unexpected(HandshakeError::parse("failed to normalize ServerHello session_id for transcript")); };
  if (message.size() < 4 || message[0] != 2 || client_session_id.size() != 32) return fail();
  const std::size_t len = (std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | message[3];
  if (len <= 66 || message.size() < len + 4 || message[38] != 32) return fail();
  bytes out(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(len + 4));
  std::copy(client_session_id.begin(), client_session_id.end(), out.begin() + 39);
  return out;
}

}  // namespace vrax::tls
