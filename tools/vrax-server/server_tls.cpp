#include "server_tls.hpp"

#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vrax-cloak/tls/connection.hpp"
#include "vrax-cloak/transport/protocol_constants.hpp"

namespace vrax::server {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// --- reality mode: our own handshake and records ---

// A NewSessionTicket the client has no use for; it must skip it.
Bytes session_ticket_message() {
  Bytes body;
  append_be32(body, 7200);        // lifetime
  append_be32(body, 0x01020304);  // age add
  body.push_back(8);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<std::uint8_t>(i));
  append_be16(body, 16);
  for (int i = 0; i < 16; ++i) body.push_back(static_cast<std::uint8_t>(0xa0 + i));
  append_be16(body, 0);  // extensions
  Bytes message{4, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  append(message, body);
  return message;
}

class RealityAcceptor final : public TlsAcceptor {
 public:
  explicit RealityAcceptor(const ServerConfig& config) : config_(config) {}

  asio::awaitable<std::expected<AcceptedTls, std::string>> accept(asio::ip::tcp::socket socket) override {
    tls::ServerOptions options;
    options.reality_private_key = config_.reality_private_key;
    options.hello_retry = config_.faults.hello_retry;
    auto connection = co_await tls::accept_handshake(std::move(socket), std::move(options));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    if (config_.faults.send_session_ticket)
      if (auto ok = co_await (*connection)->write_handshake_message(session_ticket_message()); !ok)
        co_return std::unexpected(ok.error().to_string());
    Bytes mask = (*connection)
                     ->export_keying_material(transport::identity_mask_label,
                                              as_bytes(transport::identity_mask_context), transport::identity_mask_len);
    co_return AcceptedTls{std::move(*connection), std::move(mask)};
  }

 private:
  const ServerConfig& config_;
};

// --- standard mode: OpenSSL ---

class OpensslStream final : public cloak::ByteStream {
 public:
  explicit OpensslStream(asio::ssl::stream<asio::ip::tcp::socket> s) : s_(std::move(s)) {}

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await asio::async_read(s_, asio::buffer(into.data(), into.size()), nothrow);
    if (ec) co_return std::unexpected(io_error(ec, ec == asio::error::eof ? "early eof" : ""));
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), nothrow);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, IoError>{};
  }
  void close() override {
    asio::error_code ignored;
    s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  Bytes export_keying_material(std::string_view label, ByteSpan context, std::size_t length) {
    Bytes out(length);
    if (SSL_export_keying_material(s_.native_handle(), out.data(), out.size(), label.data(), label.size(),
                                   context.data(), context.size(), 1) != 1)
      return {};
    return out;
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> s_;
};

class OpensslAcceptor final : public TlsAcceptor {
 public:
  explicit OpensslAcceptor(asio::ssl::context ctx) : ctx_(std::move(ctx)) {}

  asio::awaitable<std::expected<AcceptedTls, std::string>> accept(asio::ip::tcp::socket socket) override {
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(socket), ctx_);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) co_return std::unexpected(ec.message());
    auto stream = std::make_unique<OpensslStream>(std::move(s));
    Bytes mask = stream->export_keying_material(
        transport::identity_mask_label, as_bytes(transport::identity_mask_context), transport::identity_mask_len);
    co_return AcceptedTls{std::move(stream), std::move(mask)};
  }

 private:
  asio::ssl::context ctx_;
};

}  // namespace

std::expected<std::unique_ptr<TlsAcceptor>, std::string> TlsAcceptor::create(const ServerConfig& config) {
  if (config.mode == ServerMode::Reality) return std::make_unique<RealityAcceptor>(config);
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  // Tickets only when a test asks for one: our client never resumes.
  SSL_CTX_set_num_tickets(native, config.faults.send_session_ticket ? 1 : 0);
  asio::error_code ec;
  ctx.use_certificate_chain_file(config.certificate_path, ec);
  if (ec) return std::unexpected("certificate `" + config.certificate_path + "`: " + ec.message());
  ctx.use_private_key_file(config.private_key_path, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("private key `" + config.private_key_path + "`: " + ec.message());
  return std::make_unique<OpensslAcceptor>(std::move(ctx));
}

}  // namespace vrax::server
