// server_handshake: the server side of our TLS 1.3 handshake, sans-I/O. It
// answers exactly the client in client_handshake.hpp (X25519 only, the same
// transcript rules, optional reality signal), one flight, no client
// certificates, no resumption. Not thread-safe; one per connection.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vrax-cloak/tls/key_schedule.hpp"
#include "vrax-cloak/tls/record_protection.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::tls {

struct server_key;  // a private key held by libcrypto

struct server_credentials {
  std::vector<bytes> chain;  // DER, end-entity first
  std::shared_ptr<const server_key> key;  // none: no CertificateVerify is sent
};

// load_server_credentials reads a PEM certificate chain and a PEM private key
// (RSA or ECDSA P-256/P-384).
std::expected<server_credentials, std::string> load_server_credentials(const std::string& chain_pem_path,
                                                                       const std::string& key_pem_path);

struct server_options {
  std::uint16_t suite = suite_aes128_gcm_sha256;
  std::optional<server_credentials> credentials;  // none: no Certificate/CertificateVerify
  std::optional<crypto::x25519_key> reality_private_key;
  bool hello_retry = false;  // ask for a second ClientHello first
  bytes hello_retry_cookie;  // sent in the HelloRetryRequest when not empty

  // Faults, for tests of the client.
  std::optional<bytes> session_id_override;  // sent instead of the computed session id
  bool corrupt_finished = false;
  // One protected record with this inner type and content instead of the flight.
  std::optional<std::pair<std::uint8_t, bytes>> flight_override;
};

class server_handshake {
 public:
  explicit server_handshake(server_options options);

  // on_client_hello takes a plaintext handshake fragment and returns the
  // records to send: a HelloRetryRequest, or the whole server flight.
  std::expected<bytes, std::string> on_client_hello(byte_span fragment);
  // on_client_record takes each protected record until the client Finished.
  std::expected<void, std::string> on_client_record(byte_span header, std::span<std::uint8_t> body);

  // awaiting_client_hello: true until the ClientHello that gets the flight has come.
  bool awaiting_client_hello() const { return !read_; }
  bool done() const { return done_; }
  const cipher_suite& suite() const { return *suite_; }
  const application_secrets& secrets() const { return app_; }

 private:
  bytes flight(byte_span client_hello_message, byte_span client_key, byte_span client_random,
               byte_span client_session_id);

  server_options options_;
  std::optional<cipher_suite> suite_;
  bytes transcript_;
  bool retried_ = false;
  handshake_secrets hs_;
  bytes client_finished_hash_;
  std::optional<record_protection> read_;
  application_secrets app_;
  bool done_ = false;
};

}  // namespace vrax::tls
