#include "vrax-cloak/tls/client_hello.hpp"

namespace vrax::tls {

namespace {

constexpr std::uint16_t cipher_suites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                           0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x00ff};
constexpr std::uint16_t supported_groups[] = {0x001d, 0x0017, 0x0018};

void append_u24(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void extension(Bytes& out, std::uint16_t type, ByteSpan body) {
  append_be16(out, type);
  append_be16(out, static_cast<std::uint16_t>(body.size()));
  append(out, body);
}

void extension(Bytes& out, std::uint16_t type, std::initializer_list<std::uint8_t> body) {
  extension(out, type, ByteSpan(body.begin(), body.size()));
}

Bytes server_name_body(std::string_view name) {
  Bytes b;
  append_be16(b, static_cast<std::uint16_t>(name.size() + 3));
  b.push_back(0);
  append_be16(b, static_cast<std::uint16_t>(name.size()));
  append(b, as_bytes(name));
  return b;
}

Bytes groups_body() {
  Bytes b;
  append_be16(b, sizeof supported_groups);
  for (auto g : supported_groups) append_be16(b, g);
  return b;
}

Bytes signature_algorithms_body() {
  Bytes b;
  append_be16(b, static_cast<std::uint16_t>(offered_signature_schemes.size() * 2));
  for (auto s : offered_signature_schemes) append_be16(b, s);
  return b;
}

Bytes alpn_body() {
  Bytes list;
  for (std::string_view proto : {std::string_view("h2"), std::string_view("http/1.1")}) {
    list.push_back(static_cast<std::uint8_t>(proto.size()));
    append(list, as_bytes(proto));
  }
  Bytes b;
  append_be16(b, static_cast<std::uint16_t>(list.size()));
  append(b, list);
  return b;
}

Bytes key_share_body(const std::array<std::uint8_t, 32>& pub) {
  Bytes b;
  append_be16(b, 36);
  append_be16(b, 0x001d);
  append_be16(b, 32);
  append(b, pub);
  return b;
}

Bytes cookie_body(ByteSpan cookie) {
  Bytes b;
  append_be16(b, static_cast<std::uint16_t>(cookie.size()));
  append(b, cookie);
  return b;
}

}  // namespace

Bytes build_client_hello(const ClientHelloParams& p) {
  Bytes ext;
  extension(ext, 0x0000, server_name_body(p.server_name));
  extension(ext, 0x0017, {});
  extension(ext, 0xff01, {0x00});
  extension(ext, 0x000a, groups_body());
  extension(ext, 0x000b, {0x01, 0x00});
  extension(ext, 0x0023, {});
  extension(ext, 0x0010, alpn_body());
  extension(ext, 0x0005, {0x01, 0x00, 0x00, 0x00, 0x00});
  extension(ext, 0x000d, signature_algorithms_body());
  extension(ext, 0x0012, {});
  if (p.send_cookie) extension(ext, 0x002c, cookie_body(p.cookie));
  extension(ext, 0x0033, key_share_body(p.x25519_public));
  extension(ext, 0x002d, {0x01, 0x01});
  extension(ext, 0x002b, {0x02, 0x03, 0x04});
  extension(ext, 0x001b, {0x04, 0x00, 0x02, 0x00, 0x01});
  extension(ext, 0x4469, {0x00, 0x02, 0x68, 0x32});
  extension(ext, 0x0015, {0x00});

  Bytes body;
  body.push_back(0x03);
  body.push_back(0x03);
  append(body, p.random);
  body.push_back(32);
  append(body, p.session_id);
  append_be16(body, sizeof cipher_suites);
  for (auto s : cipher_suites) append_be16(body, s);
  body.push_back(0x01);
  body.push_back(0x00);
  append_be16(body, static_cast<std::uint16_t>(ext.size()));
  append(body, ext);

  Bytes msg;
  msg.reserve(4 + body.size());
  msg.push_back(0x01);
  append_u24(msg, body.size());
  append(msg, body);
  return msg;
}

Bytes plaintext_record(std::uint8_t type, ByteSpan fragment) {
  Bytes rec;
  rec.reserve(5 + fragment.size());
  rec.push_back(type);
  rec.push_back(0x03);
  rec.push_back(0x01);
  append_be16(rec, static_cast<std::uint16_t>(fragment.size()));
  append(rec, fragment);
  return rec;
}

}  // namespace vrax::tls
