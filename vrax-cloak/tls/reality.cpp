#include "vrax-cloak/tls/reality.hpp"

#include <algorithm>

#include "vrax-crypto/hash.hpp"

namespace vrax::tls {

namespace {

constexpr std::size_t tag_len = 16;

Bytes signal_tag(const SignalKey& key, ByteSpan session_id) {
  Bytes zeroed(session_id.begin(), session_id.end());
  std::fill_n(zeroed.begin(), tag_len, 0);
  return crypto::hmac(crypto::HashAlg::Sha256, key, zeroed);
}

}  // namespace

std::optional<SignalKey> derive_signal_key(const crypto::X25519Key& private_key, ByteSpan peer_public,
                                           ByteSpan client_random) {
  auto shared = crypto::x25519_shared(private_key, peer_public);
  if (!shared) return std::nullopt;
  const Bytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, client_random, *shared);
  const Bytes okm = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, as_bytes(signal_label), 32);
  SignalKey out{};
  std::copy(okm.begin(), okm.end(), out.begin());
  return out;
}

std::expected<void, HandshakeError> check_signal(const SignalKey& key, ByteSpan session_id) {
  if (session_id.size() < tag_len)
    return std::unexpected(HandshakeError::of(HandshakeError::Kind::RealitySignalMissing));
  const Bytes tag = signal_tag(key, session_id);
  if (!crypto::equal_constant_time(ByteSpan(tag).first(tag_len), session_id.first(tag_len)))
    return std::unexpected(HandshakeError::of(HandshakeError::Kind::RealitySignalInvalid));
  return {};
}

void make_signal(const SignalKey& key, std::span<std::uint8_t> session_id) {
  const Bytes tag = signal_tag(key, session_id);
  std::copy_n(tag.begin(), tag_len, session_id.begin());
}

KeyShareBinding key_share_binding(ByteSpan server_random, ByteSpan server_key_share) {
  Bytes input(binding_label.begin(), binding_label.end());
  append(input, server_random);
  append(input, server_key_share);
  const Bytes hash = crypto::digest(crypto::HashAlg::Sha256, input);
  KeyShareBinding out;
  std::copy_n(hash.begin(), out.size(), out.begin());
  return out;
}

bool binds_key_share(ByteSpan session_id, ByteSpan server_random, ByteSpan server_key_share) {
  if (session_id.size() != 32) return false;
  const KeyShareBinding expected = key_share_binding(server_random, server_key_share);
  return crypto::equal_constant_time(expected, session_id.subspan(16));
}

std::expected<Bytes, HandshakeError> normalise_server_hello(ByteSpan message, ByteSpan client_session_id) {
  auto fail = [] {
    return std::unexpected(HandshakeError::parse("failed to normalize ServerHello session_id for transcript"));
  };
  if (message.size() < 4 || message[0] != 2 || client_session_id.size() != 32) return fail();
  const std::size_t len = (std::size_t{message[1]} << 16) | (std::size_t{message[2]} << 8) | message[3];
  if (len <= 66 || message.size() < len + 4 || message[38] != 32) return fail();
  Bytes out(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(len + 4));
  std::copy(client_session_id.begin(), client_session_id.end(), out.begin() + 39);
  return out;
}

}  // namespace vrax::tls
