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
std::expected<std::vector<ByteSpan>, std::string> parse_certificate_message(ByteSpan body);

struct CertificateVerify {
  std::uint16_t scheme;
  ByteSpan signature;
};
std::expected<CertificateVerify, std::string> parse_certificate_verify(ByteSpan body);

enum class CertCheck { None, SystemRoots, TrustedCertificate };

struct CertPolicy {
  CertCheck check = CertCheck::SystemRoots;
  Bytes trusted_der;  // the only anchor, for trusted_certificate
};

// verify_chain checks the chain for `server_name` (a host name or an IP
// address) at `now`. The system roots are read at their first use in the
// process (SSL_CERT_FILE and SSL_CERT_DIR apply then) and kept.
// The error is the verifier's text.
std::expected<void, std::string> verify_chain(const std::vector<ByteSpan>& chain, const CertPolicy& policy,
                                              std::string_view server_name, std::time_t now);

// verify_server_signature checks a server CertificateVerify over the
// transcript hash with the end-entity certificate's key.
std::expected<void, std::string> verify_server_signature(ByteSpan leaf_der, const CertificateVerify& cv,
                                                         ByteSpan transcript_hash);

// server_signature_content: what a server signs (64 spaces, context string, 0, hash).
Bytes server_signature_content(ByteSpan transcript_hash);

}  // namespace vrax::tls
