#include "vrax-cloak/tls/server_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "vrax-cloak/tls/certificate.hpp"
#include "vrax-cloak/tls/client_hello.hpp"
#include "vrax-cloak/tls/client_hello_parser.hpp"
#include "vrax-cloak/tls/reality.hpp"
#include "vrax-crypto/random.hpp"

namespace vrax::tls {

struct ServerKey {
  EVP_PKEY* pkey;
  ~ServerKey() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr std::array<std::uint8_t, 32> retry_random = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                       0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                       0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

void append_u24(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes handshake_message(std::uint8_t type, ByteSpan body) {
  Bytes m{type};
  append_u24(m, body.size());
  append(m, body);
  return m;
}

void extension(Bytes& out, std::uint16_t type, ByteSpan body) {
  append_be16(out, type);
  append_be16(out, static_cast<std::uint16_t>(body.size()));
  append(out, body);
}

Bytes server_hello_message(ByteSpan random, ByteSpan session_id, std::uint16_t suite, Bytes key_share) {
  Bytes body{0x03, 0x03};
  append(body, random);
  body.push_back(static_cast<std::uint8_t>(session_id.size()));
  append(body, session_id);
  append_be16(body, suite);
  body.push_back(0);
  Bytes ext;
  const std::uint8_t tls13[] = {0x03, 0x04};
  extension(ext, 0x002b, tls13);
  extension(ext, 0x0033, key_share);
  append_be16(body, static_cast<std::uint16_t>(ext.size()));
  append(body, ext);
  return handshake_message(2, body);
}

std::expected<Bytes, std::string> sign(const ServerKey& key, ByteSpan content, std::uint16_t& scheme) {
  const bool rsa = EVP_PKEY_is_a(key.pkey, "RSA") == 1;
  const EVP_MD* md = EVP_sha256();
  scheme = rsa ? 0x0804 : 0x0403;
  if (!rsa && EVP_PKEY_get_bits(key.pkey) == 384) {
    md = EVP_sha384();
    scheme = 0x0503;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.pkey) != 1)
    return std::unexpected("cannot set up signing");
  if (rsa && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return std::unexpected("cannot set up signing");
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, content.data(), content.size()) != 1)
    return std::unexpected("cannot sign");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, content.data(), content.size()) != 1)
    return std::unexpected("cannot sign");
  sig.resize(len);
  return sig;
}

}  // namespace

std::expected<ServerCredentials, std::string> load_server_credentials(const std::string& chain_pem_path,
                                                                      const std::string& key_pem_path) {
  ServerCredentials out;
  FILE* f = std::fopen(chain_pem_path.c_str(), "r");
  if (!f) return std::unexpected("cannot open " + chain_pem_path);
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) out.chain.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
  }
  std::fclose(f);
  if (out.chain.empty()) return std::unexpected("no certificate in " + chain_pem_path);
  f = std::fopen(key_pem_path.c_str(), "r");
  if (!f) return std::unexpected("cannot open " + key_pem_path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) return std::unexpected("no private key in " + key_pem_path);
  out.key = std::make_shared<ServerKey>(ServerKey{pkey});
  return out;
}

ServerHandshake::ServerHandshake(ServerOptions options) : options_(std::move(options)) {}

std::expected<Bytes, std::string> ServerHandshake::on_client_hello(ByteSpan fragment) {
  if (read_) return std::unexpected("unexpected second ClientHello");
  auto ch = parse_client_hello(fragment);
  if (!ch) return std::unexpected(ch.error());
  if (!ch->offers_tls13 || !ch->x25519_key) return std::unexpected("client offers no TLS 1.3 with X25519");
  if (std::find(ch->cipher_suites.begin(), ch->cipher_suites.end(), options_.suite) == ch->cipher_suites.end())
    return std::unexpected("client does not offer the configured suite");
  suite_ = find_suite(options_.suite);
  if (!suite_) return std::unexpected("configured suite unknown");

  if (options_.hello_retry && !retried_) {
    retried_ = true;
    Bytes key_share;
    append_be16(key_share, 0x001d);
    append_be16(key_share, 0);
    Bytes body{0x03, 0x03};
    append(body, retry_random);
    body.push_back(static_cast<std::uint8_t>(ch->session_id.size()));
    append(body, ch->session_id);
    append_be16(body, options_.suite);
    body.push_back(0);
    Bytes ext;
    const std::uint8_t tls13[] = {0x03, 0x04};
    extension(ext, 0x002b, tls13);
    if (!options_.hello_retry_cookie.empty()) {
      Bytes cookie;
      append_be16(cookie, static_cast<std::uint16_t>(options_.hello_retry_cookie.size()));
      append(cookie, options_.hello_retry_cookie);
      extension(ext, 0x002c, cookie);
    }
    extension(ext, 0x0033, key_share);
    append_be16(body, static_cast<std::uint16_t>(ext.size()));
    append(body, ext);
    const Bytes hrr = handshake_message(2, body);
    append(transcript_, ch->message);
    append(transcript_, hrr);
    return plaintext_record(content_handshake, hrr);
  }
  if (retried_ && !options_.hello_retry_cookie.empty() &&
      (!ch->cookie || !std::equal(ch->cookie->begin(), ch->cookie->end(), options_.hello_retry_cookie.begin(),
                                  options_.hello_retry_cookie.end())))
    return std::unexpected("second ClientHello lacks the cookie");
  return flight(ch->message, *ch->x25519_key, ch->random, ch->session_id);
}

Bytes ServerHandshake::flight(ByteSpan client_hello_message, ByteSpan client_key, ByteSpan client_random,
                              ByteSpan client_session_id) {
  const CipherSuite& suite = *suite_;
  const crypto::X25519Keypair ephemeral = crypto::x25519_generate();
  std::array<std::uint8_t, 32> random{};
  crypto::random_bytes(random);
  if (options_.random_override) random = *options_.random_override;
  Bytes key_share;
  append_be16(key_share, 0x001d);
  append_be16(key_share, 32);
  append(key_share, ephemeral.public_key);

  // What both sides hash carries the client's own session id; what is sent
  // may carry the reality signal instead.
  Bytes sent_session_id(client_session_id.begin(), client_session_id.end());
  if (options_.reality_private_key) {
    sent_session_id.assign(32, 0);
    const KeyShareBinding binding = key_share_binding(random, ephemeral.public_key);
    std::copy(binding.begin(), binding.end(), sent_session_id.begin() + 16);
    if (auto key = derive_signal_key(*options_.reality_private_key, client_key, client_random))
      make_signal(*key, sent_session_id);
  }
  if (options_.session_id_override) sent_session_id = *options_.session_id_override;
  const Bytes hashed_hello = server_hello_message(random, client_session_id, suite.id, key_share);
  const Bytes sent_hello = server_hello_message(random, sent_session_id, suite.id, key_share);

  append(transcript_, client_hello_message);
  append(transcript_, options_.reality_private_key ? hashed_hello : sent_hello);
  const auto shared = crypto::x25519_shared(ephemeral.private_key, client_key);
  hs_ = derive_handshake_secrets(suite, shared.value_or(crypto::X25519Key{}), crypto::digest(suite.hash, transcript_));

  Bytes messages;
  auto add = [&](const Bytes& m) {
    append(transcript_, m);
    append(messages, m);
  };
  add(handshake_message(8, std::array<std::uint8_t, 2>{0, 0}));
  if (options_.credentials) {
    Bytes list;
    for (const Bytes& der : options_.credentials->chain) {
      append_u24(list, der.size());
      append(list, der);
      append_be16(list, 0);
    }
    Bytes body{0};
    append_u24(body, list.size());
    append(body, list);
    add(handshake_message(11, body));
  }
  if (options_.credentials && options_.credentials->key) {
    std::uint16_t scheme = 0;
    auto sig =
        sign(*options_.credentials->key, server_signature_content(crypto::digest(suite.hash, transcript_)), scheme);
    Bytes cv;
    append_be16(cv, scheme);
    append_be16(cv, static_cast<std::uint16_t>(sig.value_or(Bytes{}).size()));
    append(cv, sig.value_or(Bytes{}));
    add(handshake_message(15, cv));
  }
  Bytes verify = finished_verify_data(suite, hs_.server_handshake_traffic, crypto::digest(suite.hash, transcript_));
  if (options_.corrupt_finished) verify[0] ^= 0x01;
  add(handshake_message(20, verify));

  const Bytes server_finished_hash = crypto::digest(suite.hash, transcript_);
  app_ = derive_application_secrets(suite, hs_.handshake_secret, server_finished_hash);
  client_finished_hash_ = server_finished_hash;
  read_.emplace(suite, crypto::Aead::Direction::Open, hs_.client_handshake_traffic);

  Bytes out = plaintext_record(content_handshake, sent_hello);
  const std::uint8_t ccs[] = {1};
  append(out, plaintext_record(content_change_cipher_spec, ccs));
  RecordProtection write(suite, crypto::Aead::Direction::Seal, hs_.server_handshake_traffic);
  if (options_.flight_override) {
    write.seal_record(out, options_.flight_override->first, options_.flight_override->second);
    return out;
  }
  // Messages larger than a record are split across records, as any server may do.
  for (std::size_t at = 0; at < messages.size(); at += max_plaintext_len)
    write.seal_record(out, content_handshake,
                      ByteSpan(messages).subspan(at, std::min(max_plaintext_len, messages.size() - at)));
  return out;
}

std::expected<void, std::string> ServerHandshake::on_client_record(ByteSpan header, std::span<std::uint8_t> body) {
  if (!read_) return std::unexpected("no ClientHello yet");
  if (header[0] == content_change_cipher_spec) return {};
  if (header[0] != content_application_data) return std::unexpected("unexpected record type");
  auto inner = read_->open_record(header, body);
  if (!inner || inner->type != content_handshake) return std::unexpected("client Finished does not decrypt");
  const Bytes expected_data = finished_verify_data(*suite_, hs_.client_handshake_traffic, client_finished_hash_);
  Bytes expected_message = handshake_message(20, expected_data);
  if (!std::equal(inner->content.begin(), inner->content.end(), expected_message.begin(), expected_message.end()))
    return std::unexpected("client Finished invalid");
  done_ = true;
  return {};
}

}  // namespace vrax::tls
