#include "vrax-cloak/tls/client_handshake.hpp"

#include <algorithm>

#include "vrax-cloak/tls/client_hello.hpp"
#include "vrax-cloak/tls/server_hello.hpp"
#include "vrax-crypto/random.hpp"

namespace vrax::tls {

namespace {

constexpr std::uint8_t hs_certificate = 11;
constexpr std::uint8_t hs_certificate_verify = 15;
constexpr std::uint8_t hs_finished = 20;

std::unexpected<HandshakeError> parse_error(std::string text) {
  return std::unexpected(HandshakeError::parse(std::move(text)));
}

std::unexpected<HandshakeError> certificate_error(std::string text) {
  return std::unexpected(HandshakeError::certificate(std::move(text)));
}

}  // namespace

ClientHandshake::ClientHandshake(HandshakeSettings settings, std::time_t now)
    : settings_(std::move(settings)), now_(now) {}

Bytes ClientHandshake::next_client_hello(ByteSpan cookie, bool send_cookie) {
  key_ = crypto::x25519_generate();
  ClientHelloParams p{random_, session_id_, settings_.server_name, key_.public_key, cookie, send_cookie};
  last_client_hello_ = build_client_hello(p);
  return plaintext_record(content_handshake, last_client_hello_);
}

Bytes ClientHandshake::start() {
  crypto::random_bytes(random_);
  // In reality mode the session id stays zero: the server answers with its signal there.
  if (!settings_.reality_public_key) crypto::random_bytes(session_id_);
  state_ = State::WaitServerHello;
  return next_client_hello({}, false);
}

std::expected<std::size_t, HandshakeError> ClientHandshake::on_header(ByteSpan header) {
  std::copy_n(header.begin(), record_header_len, header_.begin());
  const std::uint8_t type = header[0];
  const std::size_t len = load_be16(header, 3);
  if (len > max_ciphertext_len) return parse_error("TLS record too large: " + std::to_string(len));
  if (type == content_change_cipher_spec || type == content_alert) return len;
  if (state_ == State::WaitServerHello && type != content_handshake)
    return parse_error("expected Handshake, got " + std::to_string(type));
  if (state_ == State::WaitEncrypted && type != content_application_data)
    return parse_error("expected app_data for encrypted HS, got " + std::to_string(type));
  return len;
}

std::expected<Bytes, HandshakeError> ClientHandshake::on_body(std::span<std::uint8_t> body) {
  switch (header_[0]) {
    case content_change_cipher_spec: return Bytes{};
    case content_alert:
      if (body.size() < 2) return std::unexpected(HandshakeError::alert(255, 255));
      return std::unexpected(HandshakeError::alert(body[0], body[1]));
    default: break;
  }
  if (state_ == State::WaitServerHello) return on_server_hello(body);
  return on_encrypted(body);
}

std::expected<Bytes, HandshakeError> ClientHandshake::on_server_hello(ByteSpan fragment) {
  auto sh = parse_server_hello(fragment);
  if (!sh) return std::unexpected(sh.error());

  if (sh->retry_request) {
    if (retried_) return parse_error("second HelloRetryRequest not allowed");
    retried_ = true;
    append(transcript_, last_client_hello_);
    append(transcript_, sh->message);
    const Bytes cookie = sh->cookie ? Bytes(sh->cookie->begin(), sh->cookie->end()) : Bytes{};
    Bytes record = next_client_hello(cookie, sh->cookie.has_value());
    append(transcript_, last_client_hello_);
    return record;
  }

  if (!retried_) append(transcript_, last_client_hello_);
  if (settings_.reality_public_key) {
    auto normalised = normalise_server_hello(sh->message, session_id_);
    if (!normalised) return std::unexpected(normalised.error());
    append(transcript_, *normalised);
  } else {
    append(transcript_, sh->message);
  }
  server_session_id_copy_.assign(sh->session_id.begin(), sh->session_id.end());
  server_random_.assign(sh->random.begin(), sh->random.end());
  server_key_share_.assign(sh->x25519_key.begin(), sh->x25519_key.end());

  suite_ = find_suite(sh->cipher_suite);
  auto shared = crypto::x25519_shared(key_.private_key, sh->x25519_key);
  if (!shared) return parse_error("X25519 shared secret is zero");
  hs_ = derive_handshake_secrets(*suite_, *shared, crypto::digest(suite_->hash, transcript_));
  read_.emplace(*suite_, crypto::Aead::Direction::Open, hs_.server_handshake_traffic);
  state_ = State::WaitEncrypted;
  return Bytes{};
}

std::expected<Bytes, HandshakeError> ClientHandshake::on_encrypted(std::span<std::uint8_t> body) {
  auto inner = read_->open_record(header_, body);
  if (!inner) return std::unexpected(HandshakeError::of(HandshakeError::Kind::AeadDecrypt));
  if (inner->type == 0) return parse_error("empty inner plaintext");
  if (inner->type != content_handshake) return parse_error("expected Handshake, got " + std::to_string(inner->type));

  ByteReader r(inner->content);
  while (!r.empty()) {
    if (r.remaining() < 4) return parse_error("truncated HS message header in encrypted record");
    const ByteSpan rest = r.rest();
    const std::uint8_t type = rest[0];
    const std::size_t len = (std::size_t{rest[1]} << 16) | (std::size_t{rest[2]} << 8) | rest[3];
    if (rest.size() - 4 < len) return parse_error("HS message length overflows record payload");
    const ByteSpan message = *r.take(4 + len);
    const ByteSpan msg_body = message.subspan(4);

    if (type == hs_certificate) {
      certificate_body_.assign(msg_body.begin(), msg_body.end());
      have_certificate_ = true;
    } else if (type == hs_certificate_verify) {
      certificate_verify_body_.assign(msg_body.begin(), msg_body.end());
      certificate_verify_hash_ = crypto::digest(suite_->hash, transcript_);
      have_certificate_verify_ = true;
    } else if (type == hs_finished) {
      finished_hash_ = crypto::digest(suite_->hash, transcript_);
      finished_verify_data_.assign(msg_body.begin(), msg_body.end());
      append(transcript_, message);
      return finish();
    }
    append(transcript_, message);
  }
  return Bytes{};
}

std::expected<Bytes, HandshakeError> ClientHandshake::finish() {
  const CipherSuite& suite = *suite_;
  if (settings_.certificate.check != CertCheck::None && !settings_.reality_public_key) {
    if (!have_certificate_) return certificate_error("missing Certificate message in TLS handshake");
    auto chain = parse_certificate_message(certificate_body_);
    if (!chain) return certificate_error(chain.error());
    if (auto ok = verify_chain(*chain, settings_.certificate, settings_.server_name, now_); !ok)
      return certificate_error(ok.error());
    if (!have_certificate_verify_) return certificate_error("missing CertificateVerify message in TLS handshake");
    auto cv = parse_certificate_verify(certificate_verify_body_);
    if (!cv) return certificate_error(cv.error());
    if (auto ok = verify_server_signature(chain->front(), *cv, certificate_verify_hash_); !ok)
      return certificate_error(ok.error());
    certificate_ = CertificateResult::Verified;
  }

  const Bytes expected = finished_verify_data(suite, hs_.server_handshake_traffic, finished_hash_);
  if (!crypto::equal_constant_time(expected, finished_verify_data_))
    return std::unexpected(HandshakeError::of(HandshakeError::Kind::FinishedMacInvalid));

  const Bytes server_finished_hash = crypto::digest(suite.hash, transcript_);
  app_ = derive_application_secrets(suite, hs_.handshake_secret, server_finished_hash);

  const Bytes verify_data = finished_verify_data(suite, hs_.client_handshake_traffic, server_finished_hash);
  Bytes message{hs_finished, 0, 0, static_cast<std::uint8_t>(verify_data.size())};
  append(message, verify_data);
  RecordProtection write(suite, crypto::Aead::Direction::Seal, hs_.client_handshake_traffic);
  Bytes record;
  write.seal_record(record, content_handshake, message);
  state_ = State::ClientFinished;
  return record;
}

std::expected<void, HandshakeError> ClientHandshake::complete() {
  if (state_ != State::ClientFinished) return parse_error("handshake not finished");
  SignalResult signal = SignalResult::NotUsed;
  bool bound = false;
  if (settings_.reality_public_key) {
    auto key = derive_signal_key(key_.private_key, *settings_.reality_public_key, random_);
    if (!key) return std::unexpected(HandshakeError::of(HandshakeError::Kind::RealitySignalInvalid));
    if (auto ok = check_signal(*key, server_session_id_copy_); !ok) return std::unexpected(ok.error());
    signal = SignalResult::Valid;
    // Without the binding, a relay can pair the genuine server's signal with its own key share.
    bound = binds_key_share(server_session_id_copy_, server_random_, server_key_share_);
    if (!bound && settings_.reality_require_binding)
      return std::unexpected(HandshakeError::of(HandshakeError::Kind::RealitySignalUnbound));
  }
  result_ = HandshakeResult{*suite_,
                            app_.client_application_traffic,
                            app_.server_application_traffic,
                            app_.exporter_master,
                            certificate_,
                            signal,
                            bound};
  state_ = State::Done;
  return {};
}

}  // namespace vrax::tls
