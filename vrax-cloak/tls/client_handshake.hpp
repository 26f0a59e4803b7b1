// client_handshake: the TLS 1.3 client handshake as a sans-I/O state machine.
// The driver sends start()'s bytes, then feeds each server record: first its
// 5-byte header (on_header says how many body bytes to read), then the body
// (on_body returns bytes to send). Once the client Finished has been handed
// out (flight_complete()), the driver sends it and calls complete(), which
// runs the checks that come after it; then result() holds the application
// secrets. Not thread-safe; one per connection attempt.
//
// Read first: RFC 8446 sections 4 and 7. Two deliberate departures, shared
// with the server: after a HelloRetryRequest the transcript is the plain
// concatenation of every message (no message_hash), and the HRR key_share
// carries the group and a zero length.
#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <string>

#include "vrax-cloak/tls/certificate.hpp"
#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-cloak/tls/key_schedule.hpp"
#include "vrax-cloak/tls/reality.hpp"
#include "vrax-cloak/tls/record_protection.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::tls {

struct handshake_settings {
  std::string server_name;
  cert_policy certificate{cert_check::none, {}};
  std::optional<crypto::x25519_key> reality_public_key;  // reality mode when set
};

enum class certificate_result { not_checked, verified };
enum class signal_result { not_used, valid };

struct handshake_result {
  cipher_suite suite;
  bytes client_application_secret;
  bytes server_application_secret;
  bytes exporter_master_secret;
  certificate_result certificate = certificate_result::not_checked;
  signal_result signal = signal_result::not_used;
};

class client_handshake {
 public:
  // `now` is the time certificates are checked at.
  client_handshake(handshake_settings settings, std::time_t now);

  // start returns the first ClientHello, as one plaintext record.
  bytes start();

  // on_header checks a record header and returns the body length to read.
  std::expected<std::size_t, HandshakeError> on_header(byte_span header);
  // on_body processes the record whose header on_header accepted; the body
  // is decrypted in place. Returns the bytes to send (possibly none).
  std::expected<bytes, HandshakeError> on_body(std::span<std::uint8_t> body);

  bool flight_complete() const { return state_ == state::client_finished; }
  std::expected<void, HandshakeError> complete();
  bool done() const { return state_ == state::done; }
  const handshake_result& result() const { return *result_; }

 private:
  enum class state { start, wait_server_hello, wait_encrypted, client_finished, done };

  std::expected<bytes, HandshakeError> on_server_hello(byte_span fragment);
  std::expected<bytes, HandshakeError> on_encrypted(std::span<std::uint8_t> body);
  std::expected<bytes, HandshakeError> finish();
  bytes next_client_hello(byte_span cookie, bool send_cookie);

  handshake_settings settings_;
  std::time_t now_;
  state state_ = state::start;
  std::array<std::uint8_t, 32> random_{};
  std::array<std::uint8_t, 32> session_id_{};
  crypto::x25519_keypair key_{};
  bytes last_client_hello_;
  bool retried_ = false;
  bytes transcript_;
  bytes server_session_id_copy_;

  std::optional<cipher_suite> suite_;
  handshake_secrets hs_;
  std::optional<record_protection> read_;
  std::array<std::uint8_t, record_header_len> header_{};

  bytes certificate_body_;
  bool have_certificate_ = false;
  bytes certificate_verify_body_;
  bytes certificate_verify_hash_;
  bool have_certificate_verify_ = false;
  bytes finished_verify_data_;
  bytes finished_hash_;

  application_secrets app_;
  std::optional<handshake_result> result_;
  certificate_result certificate_ = certificate_result::not_checked;
};

}  // namespace vrax::tls
