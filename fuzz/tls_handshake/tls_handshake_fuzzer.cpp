// The client handshake fed a record stream, and the Certificate,
// CertificateVerify and ClientHello parsers fed the same bytes.
#include <cstddef>
#include <cstdint>

#include "vrax-cloak/tls/certificate.hpp"
#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-cloak/tls/client_hello_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vrax::ByteSpan in(data, size);
  (void)vrax::tls::parse_certificate_message(in);
  (void)vrax::tls::parse_certificate_verify(in);
  (void)vrax::tls::parse_client_hello(in);

  vrax::tls::ClientHandshake client({"fuzz.example", {vrax::tls::CertCheck::None, {}}, std::nullopt}, 0);
  (void)client.start();
  vrax::Bytes body;
  while (in.size() >= 5 && !client.flight_complete()) {
    auto len = client.on_header(in.first(5));
    if (!len || in.size() - 5 < *len) break;
    body.assign(in.begin() + 5, in.begin() + 5 + static_cast<std::ptrdiff_t>(*len));
    in = in.subspan(5 + *len);
    if (!client.on_body(body)) break;
  }
  return 0;
}
