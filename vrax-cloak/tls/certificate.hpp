// The server's Certificate and CertificateVerify messages (RFC 8446 section
// 4.4.2-4.4.3): layout checks as pure functions, chain and signature checks
// through libcrypto's X509 verifier.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <vector>

#include "vrax-core/bytes.hpp"

namespace vrax::tls {

// parse_certificate_message returns the DER certificates, end-entity first.
std::expected<std::vector<byte_span>, std::string> parse_certificate_message(byte_span body);

struct certificate_verify {
  std::uint16_t scheme;
  byte_span signature;
};
std::expected<certificate_verify, std::string> parse_certificate_verify(byte_span body);

enum class cert_check { none, system_roots, trusted_certificate };

struct cert_policy {
  cert_check check = cert_check::system_roots;
  bytes trusted_der;  // the only anchor, for trusted_certificate
};

// verify_chain checks the chain for `server_name` (a host name or an IP
// address) at `now`. The system roots are read at their first use in the
// process (SSL_CERT_FILE and SSL_CERT_DIR apply then) and kept.
// The error is the verifier's text.
std::expected<void, std::string> verify_chain(const std::vector<byte_span>& chain, const cert_policy& policy,
                                              std::string_view server_name, std::time_t now);

// verify_server_signature checks a server CertificateVerify over the
// transcript hash with the end-entity certificate's key.
std::expected<void, std::string> verify_server_signature(byte_span leaf_der, const certificate_verify& cv,
                                                         byte_span transcript_hash);

// server_signature_content: what a server signs (64 spaces, context string, 0, hash).
bytes server_signature_content(byte_span transcript_hash);

}  // namespace vrax::tls
