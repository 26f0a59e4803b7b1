// The server-authentication signal of reality mode: the server proves that it
// holds a static X25519 key by writing an HMAC tag into the first half of its
// ServerHello session id. The second half, which the tag covers, is our
// extension: it binds the signal to the ServerHello's random and key share, so
// that a relay cannot reuse the genuine server's signal with its own key share.
#pragma once

#include <expected>

#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-core/bytes.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::tls {

// signal_label: HKDF info shared with the server (21 bytes).
inline constexpr std::string_view signal_label = "vrax reality signal 1";

// binding_label: prefix of the key-share binding hash (19 bytes).
inline constexpr std::string_view binding_label = "vrax reality bind 1";

using SignalKey = std::array<std::uint8_t, 32>;
using KeyShareBinding = std::array<std::uint8_t, 16>;

// derive_signal_key: HKDF-SHA256(salt = client random, ikm = X25519(ours, theirs)).
// Nothing when the exchange yields the all-zero secret.
std::optional<SignalKey> derive_signal_key(const crypto::X25519Key& private_key, ByteSpan peer_public,
                                           ByteSpan client_random);

// check_signal compares the tag in `session_id` with the one computed over it,
// in constant time.
std::expected<void, HandshakeError> check_signal(const SignalKey& key, ByteSpan session_id);

// make_signal fills the first 16 bytes of `session_id` with the tag; the
// server side of check_signal.
void make_signal(const SignalKey& key, std::span<std::uint8_t> session_id);

// key_share_binding: the first 16 bytes of SHA-256(binding_label ‖ server
// random ‖ server X25519 key share), written to session id bytes 16..32.
KeyShareBinding key_share_binding(ByteSpan server_random, ByteSpan server_key_share);

// binds_key_share tells, in constant time, whether bytes 16..32 of a 32-byte
// `session_id` hold the binding of that random and key share.
bool binds_key_share(ByteSpan session_id, ByteSpan server_random, ByteSpan server_key_share);

// normalise_server_hello returns the ServerHello message with its 32-byte
// session id replaced by ours, which is what both sides hash.
std::expected<Bytes, HandshakeError> normalise_server_hello(ByteSpan message, ByteSpan client_session_id);

}  // namespace vrax::tls
