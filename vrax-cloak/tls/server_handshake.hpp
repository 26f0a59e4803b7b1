// server_handshake: the server side of our TLS 1.3 handshake, sans-I/O. It
// answers exactly the client in client_handshake.hpp (X25519 only, the same
// transcript rules, optional reality signal), one flight, no client
// certificates, no resumption. Not thread-safe; one per connection.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vrax-cloak/tls/key_schedule.hpp"
#include "vrax-cloak/tls/record_protection.hpp"
#include "vrax-crypto/x25519.hpp"

namespace vrax::tls {

struct ServerKey;  // a private key held by libcrypto

struct ServerCredentials {
  std::vector<Bytes> chain;              // DER, end-entity first
  std::shared_ptr<const ServerKey> key;  // none: no CertificateVerify is sent
};

// load_server_credentials reads a PEM certificate chain and a PEM private key
// (RSA or ECDSA P-256/P-384).
std::expected<ServerCredentials, std::string> load_server_credentials(const std::string& chain_pem_path,
                                                                      const std::string& key_pem_path);

struct ServerOptions {
  std::uint16_t suite = suite_aes128_gcm_sha256;
  std::optional<ServerCredentials> credentials;  // none: no Certificate/CertificateVerify
  std::optional<crypto::X25519Key> reality_private_key;
  bool hello_retry = false;  // ask for a second ClientHello first
  Bytes hello_retry_cookie;  // sent in the HelloRetryRequest when not empty

  // Faults, for tests of the client.
  std::optional<Bytes> session_id_override;                     // sent instead of the computed session id
  std::optional<std::array<std::uint8_t, 32>> random_override;  // the ServerHello random
  bool corrupt_finished = false;
  // One protected record with this inner type and content instead of the flight.
  std::optional<std::pair<std::uint8_t, Bytes>> flight_override;
};

class ServerHandshake {
 public:
  explicit ServerHandshake(ServerOptions options);

  // on_client_hello takes a plaintext handshake fragment and returns the
  // records to send: a HelloRetryRequest, or the whole server flight.
  std::expected<Bytes, std::string> on_client_hello(ByteSpan fragment);
  // on_client_record takes each protected record until the client Finished.
  std::expected<void, std::string> on_client_record(ByteSpan header, std::span<std::uint8_t> body);

  // awaiting_client_hello: true until the ClientHello that gets the flight has come.
  bool awaiting_client_hello() const { return !read_; }
  bool done() const { return done_; }
  const CipherSuite& suite() const { return *suite_; }
  const ApplicationSecrets& secrets() const { return app_; }

 private:
  Bytes flight(ByteSpan client_hello_message, ByteSpan client_key, ByteSpan client_random, ByteSpan client_session_id);

  ServerOptions options_;
  std::optional<CipherSuite> suite_;
  Bytes transcript_;
  bool retried_ = false;
  HandshakeSecrets hs_;
  Bytes client_finished_hash_;
  std::optional<RecordProtection> read_;
  ApplicationSecrets app_;
  bool done_ = false;
};

}  // namespace vrax::tls
