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

struct HandshakeSettings {
  std::string server_name;
  CertPolicy certificate{CertCheck::None, {}};
  std::optional<crypto::X25519Key> reality_public_key;  // reality mode when set
  // Refuse a signal whose second half does not bind the ServerHello's key share.
  bool reality_require_binding = false;
};

enum class CertificateResult { NotChecked, Verified };
enum class SignalResult { NotUsed, Valid };

struct HandshakeResult {
  CipherSuite suite;
  Bytes client_application_secret;
  Bytes server_application_secret;
  Bytes exporter_master_secret;
  CertificateResult certificate = CertificateResult::NotChecked;
  SignalResult signal = SignalResult::NotUsed;
  bool key_share_bound = false;  // a valid signal that also binds the key share
};

class ClientHandshake {
 public:
  // `now` is the time certificates are checked at.
  ClientHandshake(HandshakeSettings settings, std::time_t now);

  // start returns the first ClientHello, as one plaintext record.
  Bytes start();

  // on_header checks a record header and returns the body length to read.
  std::expected<std::size_t, HandshakeError> on_header(ByteSpan header);
  // on_body processes the record whose header on_header accepted; the body
  // is decrypted in place. Returns the bytes to send (possibly none).
  std::expected<Bytes, HandshakeError> on_body(std::span<std::uint8_t> body);

  bool flight_complete() const { return state_ == State::ClientFinished; }
  std::expected<void, HandshakeError> complete();
  bool done() const { return state_ == State::Done; }
  const HandshakeResult& result() const { return *result_; }

 private:
  enum class State { Start, WaitServerHello, WaitEncrypted, ClientFinished, Done };

  std::expected<Bytes, HandshakeError> on_server_hello(ByteSpan fragment);
  std::expected<Bytes, HandshakeError> on_encrypted(std::span<std::uint8_t> body);
  std::expected<Bytes, HandshakeError> finish();
  Bytes next_client_hello(ByteSpan cookie, bool send_cookie);

  HandshakeSettings settings_;
  std::time_t now_;
  State state_ = State::Start;
  std::array<std::uint8_t, 32> random_{};
  std::array<std::uint8_t, 32> session_id_{};
  crypto::X25519Keypair key_{};
  Bytes last_client_hello_;
  bool retried_ = false;
  Bytes transcript_;
  Bytes server_session_id_copy_;
  Bytes server_random_;
  Bytes server_key_share_;

  std::optional<CipherSuite> suite_;
  HandshakeSecrets hs_;
  std::optional<RecordProtection> read_;
  std::array<std::uint8_t, record_header_len> header_{};

  Bytes certificate_body_;
  bool have_certificate_ = false;
  Bytes certificate_verify_body_;
  Bytes certificate_verify_hash_;
  bool have_certificate_verify_ = false;
  Bytes finished_verify_data_;
  Bytes finished_hash_;

  ApplicationSecrets app_;
  std::optional<HandshakeResult> result_;
  CertificateResult certificate_ = CertificateResult::NotChecked;
};

}  // namespace vrax::tls
