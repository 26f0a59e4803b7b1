// The server-authentication signal of reality mode: the server proves that it
// holds a static X25519 key by writing an HMAC tag into the first half of its
// ServerHello session id.
#pragma once

#include <expected>

#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::tls {

// signal_label: HKDF info shared with the server (21 bytes).
inline constexpr std::string_view signal_label = "vrax reality signal 1";

using signal_key = std::array<std::uint8_t, 32>;

// derive_signal_key: HKDF-SHA256(salt = client random, ikm = X25519(ours, theirs)).
// Nothing when the exchange yields the all-zero secret.
std::optional<signal_key> derive_signal_key(const crypto::x25519_key& private_key, byte_span peer_public,
                                            byte_span client_random);

// check_signal compares the tag in `session_id` with the one computed over it,
// in constant time.
std::expected<void, HandshakeError> check_signal(const signal_key& key, byte_span session_id);

// make_signal fills the first 16 bytes of `session_id` with the tag; the
// server side of check_signal.
void make_signal(const signal_key& key, std::span<std::uint8_t> session_id);

// normalise_server_hello returns the ServerHello message with its 32-byte
// session id replaced by ours, which is what both sides hash.
std::expected<bytes, HandshakeError> normalise_server_hello(byte_span message, byte_span client_session_id);

}  // namespace vrax::tls
