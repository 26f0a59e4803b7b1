#include "vrax-cloak/tls/client_hello_parser.hpp"

namespace vrax::tls {

std::expected<ClientHelloView, std::string> parse_client_hello(ByteSpan fragment) {
  ByteReader r(fragment);
  auto type = r.u8();
  auto body = type ? r.prefixed24() : std::nullopt;
  if (!body || *type != 1) return std::unexpected("not a ClientHello");
  ClientHelloView out;
  out.message = fragment.first(4 + body->size());
  ByteReader b(*body);
  auto version = b.u16();
  auto random = version ? b.take(32) : std::nullopt;
  auto session_id = random ? b.prefixed8() : std::nullopt;
  auto suites = session_id ? b.prefixed16() : std::nullopt;
  auto compression = suites ? b.prefixed8() : std::nullopt;
  auto extensions = compression ? b.prefixed16() : std::nullopt;
  if (!extensions || suites->size() % 2 != 0) return std::unexpected("ClientHello malformed");
  out.random = *random;
  out.session_id = *session_id;
  for (std::size_t i = 0; i < suites->size(); i += 2) out.cipher_suites.push_back(load_be16(*suites, i));

  ByteReader e(*extensions);
  while (!e.empty()) {
    auto ext_type = e.u16();
    auto ext = ext_type ? e.prefixed16() : std::nullopt;
    if (!ext) return std::unexpected("ClientHello extension malformed");
    ByteReader x(*ext);
    switch (*ext_type) {
      case 0x0000: {
        auto list = x.prefixed16();
        ByteReader l(list.value_or(ByteSpan{}));
        auto name_type = l.u8();
        auto name = name_type ? l.prefixed16() : std::nullopt;
        if (name) out.server_name.assign(name->begin(), name->end());
        break;
      }
      case 0x002b: {
        auto versions = x.prefixed8();
        for (std::size_t i = 0; versions && i + 1 < versions->size(); i += 2)
          if (load_be16(*versions, i) == 0x0304) out.offers_tls13 = true;
        break;
      }
      case 0x002c: out.cookie = x.prefixed16(); break;
      case 0x0033: {
        auto shares = x.prefixed16();
        ByteReader s(shares.value_or(ByteSpan{}));
        while (!s.empty()) {
          auto group = s.u16();
          auto key = group ? s.prefixed16() : std::nullopt;
          if (!key) break;
          if (*group == 0x001d && key->size() == 32) out.x25519_key = *key;
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

}  // namespace vrax::tls
