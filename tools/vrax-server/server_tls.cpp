#include "server_tls.hpp"

#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vrax-cloak/tls/app_records.hpp"
#include "vrax-cloak/tls/server_handshake.hpp"

namespace vrax::server {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<std::expected<void, IoError>> read_full(Stream& s, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(into.data(), into.size()), nothrow);
  if (ec) co_return std::unexpected(io_error(ec, ec == asio::error::eof ? "early eof" : ""));
  co_return std::expected<void, IoError>{};
}

template <class Stream>
asio::awaitable<std::expected<void, IoError>> write_full(Stream& s, ByteSpan data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), nothrow);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, IoError>{};
}

// --- reality mode: our own engine ---

class RealityStream final : public ServerStream {
 public:
  RealityStream(asio::ip::tcp::socket socket, const tls::ServerHandshake& hs)
      : socket_(std::move(socket)),
        suite_(hs.suite()),
        exporter_master_(hs.secrets().exporter_master),
        reader_(hs.suite(), hs.secrets().client_application_traffic),
        writer_(hs.suite(), crypto::Aead::Direction::Seal, hs.secrets().server_application_traffic) {}

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) override {
    while (!into.empty()) {
      if (unread_.empty()) {
        std::array<std::uint8_t, tls::record_header_len> header{};
        if (auto ok = co_await read_full(socket_, header); !ok) co_return ok;
        auto len = reader_.on_header(header);
        if (!len) co_return std::unexpected(len.error());
        record_.resize(*len);
        if (auto ok = co_await read_full(socket_, record_); !ok) co_return ok;
        auto rec = reader_.on_body(record_);
        if (!rec) co_return std::unexpected(rec.error());
        unread_ = rec->data;
        continue;
      }
      const std::size_t n = std::min(into.size(), unread_.size());
      std::copy_n(unread_.begin(), n, into.begin());
      into = into.subspan(n);
      unread_ = unread_.subspan(n);
    }
    co_return std::expected<void, IoError>{};
  }

  asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) override {
    sealed_.clear();
    for (std::size_t at = 0; at < data.size(); at += tls::max_plaintext_len)
      writer_.seal_record(sealed_, tls::content_application_data,
                          data.subspan(at, std::min(tls::max_plaintext_len, data.size() - at)));
    co_return co_await write_full(socket_, sealed_);
  }

  void close() override {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  Bytes export_keying_material(std::string_view label, ByteSpan context, std::size_t length) override {
    return tls::export_keying_material(suite_, exporter_master_, label, context, length);
  }

  // A NewSessionTicket the client has no use for; it must skip it.
  asio::awaitable<std::expected<void, IoError>> send_session_ticket() {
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
    Bytes out;
    writer_.seal_record(out, tls::content_handshake, message);
    co_return co_await write_full(socket_, out);
  }

 private:
  asio::ip::tcp::socket socket_;
  tls::CipherSuite suite_;
  Bytes exporter_master_;
  tls::AppRecordReader reader_;
  Bytes record_;
  std::span<std::uint8_t> unread_;
  tls::RecordProtection writer_;
  Bytes sealed_;
};

class RealityAcceptor final : public TlsAcceptor {
 public:
  explicit RealityAcceptor(const ServerConfig& config) : config_(config) {}

  asio::awaitable<std::expected<std::unique_ptr<ServerStream>, std::string>> accept(
      asio::ip::tcp::socket socket) override {
    using Result = std::expected<std::unique_ptr<ServerStream>, std::string>;
    tls::ServerOptions options;
    options.reality_private_key = config_.reality_private_key;
    options.hello_retry = config_.faults.hello_retry;
    tls::ServerHandshake hs(std::move(options));
    std::array<std::uint8_t, tls::record_header_len> header{};
    Bytes body;
    auto read_record = [&]() -> asio::awaitable<std::expected<void, std::string>> {
      if (auto ok = co_await read_full(socket, header); !ok) co_return std::unexpected(ok.error().to_string());
      const std::size_t len = load_be16(header, 3);
      if (len > tls::max_ciphertext_len) co_return std::unexpected(std::string("record too large"));
      body.resize(len);
      if (auto ok = co_await read_full(socket, body); !ok) co_return std::unexpected(ok.error().to_string());
      co_return std::expected<void, std::string>{};
    };
    // Our client offers X25519, which is all we take: a second ClientHello
    // comes only when the hello_retry fault asked for it.
    while (!hs.done()) {
      if (auto ok = co_await read_record(); !ok) co_return Result(std::unexpected(ok.error()));
      if (!hs.awaiting_client_hello()) {
        if (auto ok = hs.on_client_record(header, body); !ok) co_return Result(std::unexpected(ok.error()));
        continue;
      }
      if (header[0] == tls::content_change_cipher_spec) continue;
      if (header[0] != tls::content_handshake) co_return Result(std::unexpected(std::string("expected a ClientHello")));
      auto reply = hs.on_client_hello(body);
      if (!reply) co_return Result(std::unexpected(reply.error()));
      if (auto ok = co_await write_full(socket, *reply); !ok) co_return Result(std::unexpected(ok.error().to_string()));
    }
    auto stream = std::make_unique<RealityStream>(std::move(socket), hs);
    if (config_.faults.send_session_ticket)
      if (auto ok = co_await stream->send_session_ticket(); !ok)
        co_return Result(std::unexpected(ok.error().to_string()));
    co_return Result(std::move(stream));
  }

 private:
  const ServerConfig& config_;
};

// --- standard mode: OpenSSL ---

class OpensslStream final : public ServerStream {
 public:
  explicit OpensslStream(asio::ssl::stream<asio::ip::tcp::socket> s) : s_(std::move(s)) {}

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) override {
    co_return co_await read_full(s_, into);
  }
  asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) override {
    co_return co_await write_full(s_, data);
  }
  void close() override {
    asio::error_code ignored;
    s_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  Bytes export_keying_material(std::string_view label, ByteSpan context, std::size_t length) override {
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

  asio::awaitable<std::expected<std::unique_ptr<ServerStream>, std::string>> accept(
      asio::ip::tcp::socket socket) override {
    using Result = std::expected<std::unique_ptr<ServerStream>, std::string>;
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(socket), ctx_);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) co_return Result(std::unexpected(ec.message()));
    co_return Result(std::make_unique<OpensslStream>(std::move(s)));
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
