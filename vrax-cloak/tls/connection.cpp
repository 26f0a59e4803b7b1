#include "vrax-cloak/tls/connection.hpp"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <ctime>

#include "platform/socket_options.hpp"

namespace vrax::tls {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Room for four full records: a receive takes up to about 64 KiB at once.
constexpr std::size_t inbox_size = 4 * (record_header_len + max_ciphertext_len);
// A write buffer up to this size stays for the next write; a larger one (bulk
// data) goes, so that an idle connection holds little.
constexpr std::size_t kept_write_buffer = 16 * 1024;

IoError eof_error(const char* text) { return io_error(make_error_code(IoErrc::UnexpectedEof), text); }

// read_full reads exactly `into`; a stream that ends first reports
// `at_boundary` when nothing at all was read, else `inside`.
asio::awaitable<std::expected<void, IoError>> read_full(asio::ip::tcp::socket& s, std::span<std::uint8_t> into,
                                                        const char* at_boundary, const char* inside) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(into.data(), into.size()), nothrow);
  if (!ec) co_return std::expected<void, IoError>{};
  if (ec == asio::error::eof) co_return std::unexpected(eof_error(n == 0 ? at_boundary : inside));
  co_return std::unexpected(io_error(ec));
}

asio::awaitable<std::expected<void, IoError>> write_full(asio::ip::tcp::socket& s, ByteSpan data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), nothrow);
  if (ec) co_return std::unexpected(io_error(ec));
  if (n != data.size()) co_return std::unexpected(io_error(make_error_code(IoErrc::WriteZero), "write zero bytes"));
  co_return std::expected<void, IoError>{};
}

}  // namespace

asio::awaitable<std::expected<asio::ip::tcp::socket, IoError>> connect_tcp(asio::ip::tcp::endpoint endpoint,
                                                                           std::string bind_device) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (!bind_device.empty()) {
    std::error_code open_ec;
    socket.open(endpoint.protocol(), open_ec);
    if (open_ec) co_return std::unexpected(io_error(open_ec));
    if (auto bound = platform::bind_to_device(socket.native_handle(), bind_device); !bound)
      co_return std::unexpected(io_error(bound.error()));
  }
  auto [ec] = co_await socket.async_connect(endpoint, nothrow);
  if (ec) co_return std::unexpected(io_error(ec));
  if (auto ok = platform::set_tcp_nodelay(socket.native_handle()); !ok) co_return std::unexpected(io_error(ok.error()));
  (void)platform::enable_keepalive(socket.native_handle(), keepalive_idle);
  co_return std::move(socket);
}

asio::awaitable<std::expected<std::unique_ptr<TlsConnection>, HandshakeError>> handshake(asio::ip::tcp::socket socket,
                                                                                         HandshakeSettings settings) {
  ClientHandshake hs(std::move(settings), std::time(nullptr));
  using Result = std::expected<std::unique_ptr<TlsConnection>, HandshakeError>;
  auto io_fail = [](IoError e) { return Result(std::unexpected(HandshakeError::io_failure(std::move(e)))); };

  if (auto ok = co_await write_full(socket, hs.start()); !ok) co_return io_fail(ok.error());
  std::array<std::uint8_t, record_header_len> header{};
  Bytes body;
  while (!hs.flight_complete()) {
    if (auto ok = co_await read_full(socket, header, "early eof", "TLS record truncated"); !ok)
      co_return io_fail(ok.error());
    auto len = hs.on_header(header);
    if (!len) co_return std::unexpected(len.error());
    body.resize(*len);
    if (auto ok = co_await read_full(socket, body, "TLS record truncated", "TLS record truncated"); !ok)
      co_return io_fail(ok.error());
    auto out = hs.on_body(body);
    if (!out) co_return std::unexpected(out.error());
    if (!out->empty())
      if (auto ok = co_await write_full(socket, *out); !ok) co_return io_fail(ok.error());
  }
  if (auto ok = hs.complete(); !ok) co_return std::unexpected(ok.error());
  co_return std::make_unique<TlsConnection>(std::move(socket), hs.result());
}

asio::awaitable<std::expected<std::unique_ptr<TlsConnection>, std::string>> accept_handshake(
    asio::ip::tcp::socket socket, ServerOptions options) {
  ServerHandshake server(std::move(options));
  std::array<std::uint8_t, record_header_len> header{};
  Bytes body(max_ciphertext_len);
  auto read = [&](std::span<std::uint8_t> into) -> asio::awaitable<std::expected<void, std::string>> {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), into.size()), nothrow);
    if (ec) co_return std::unexpected(io_error(ec, ec == asio::error::eof ? "early eof" : "").to_string());
    co_return std::expected<void, std::string>{};
  };
  // Our client offers X25519, which is all we take: a second ClientHello
  // comes only when the options ask for a HelloRetryRequest.
  while (!server.done()) {
    if (auto ok = co_await read(header); !ok) co_return std::unexpected(ok.error());
    const std::size_t len = load_be16(header, 3);
    if (len > max_ciphertext_len) co_return std::unexpected("record too large");
    const std::span<std::uint8_t> fragment(body.data(), len);
    if (auto ok = co_await read(fragment); !ok) co_return std::unexpected(ok.error());
    if (!server.awaiting_client_hello()) {
      if (auto ok = server.on_client_record(header, fragment); !ok) co_return std::unexpected(ok.error());
      continue;
    }
    if (header[0] == content_change_cipher_spec) continue;
    if (header[0] != content_handshake) co_return std::unexpected("expected a ClientHello");
    auto reply = server.on_client_hello(fragment);
    if (!reply) co_return std::unexpected(reply.error());
    if (auto ok = co_await write_full(socket, *reply); !ok) co_return std::unexpected(ok.error().to_string());
  }
  const ApplicationSecrets& secrets = server.secrets();
  co_return std::make_unique<TlsConnection>(
      std::move(socket), ConnectionKeys{server.suite(), secrets.client_application_traffic,
                                        secrets.server_application_traffic, secrets.exporter_master});
}

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, const HandshakeResult& result)
    : TlsConnection(std::move(socket),
                    ConnectionKeys{result.suite, result.server_application_secret, result.client_application_secret,
                                   result.exporter_master_secret},
                    result.certificate, result.signal) {
  key_share_bound_ = result.key_share_bound;
}

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, const ConnectionKeys& keys, CertificateResult certificate,
                             SignalResult signal)
    : socket_(std::move(socket)),
      suite_(keys.suite),
      exporter_master_(keys.exporter_master),
      certificate_(certificate),
      signal_(signal),
      reader_(keys.suite, keys.read_secret),
      writer_(keys.suite, keys.write_secret) {
  // Reads that find nothing give the inbox back before they wait.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<std::expected<void, IoError>> TlsConnection::fill(std::size_t need, const char* at_boundary,
                                                                  const char* inside) {
  while (inbox_end_ - inbox_begin_ < need) {
    if (!inbox_) inbox_ = std::make_unique_for_overwrite<std::uint8_t[]>(inbox_size);
    // Only consumed records lie before inbox_begin_ (read_record runs once
    // unread_ is empty), so moving the rest to the front loses nothing.
    if (inbox_size - inbox_begin_ < need) {
      std::copy(inbox_.get() + inbox_begin_, inbox_.get() + inbox_end_, inbox_.get());
      inbox_end_ -= inbox_begin_;
      inbox_begin_ = 0;
    }
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(inbox_.get() + inbox_end_, inbox_size - inbox_end_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // An idle connection holds no inbox.
      if (inbox_begin_ == inbox_end_) {
        inbox_.reset();
        inbox_begin_ = inbox_end_ = 0;
      }
      auto [wait_ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, nothrow);
      if (wait_ec) co_return std::unexpected(io_error(wait_ec));
      continue;
    }
    inbox_end_ += n;
    if (ec == asio::error::eof) co_return std::unexpected(eof_error(inbox_end_ == inbox_begin_ ? at_boundary : inside));
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> TlsConnection::read_record() {
  if (inbox_begin_ == inbox_end_) inbox_begin_ = inbox_end_ = 0;
  if (auto ok = co_await fill(record_header_len, "early eof", "TLS record truncated"); !ok) co_return ok;
  auto len = reader_.on_header(ByteSpan(inbox_.get() + inbox_begin_, record_header_len));
  if (!len) co_return std::unexpected(len.error());
  inbox_begin_ += record_header_len;
  if (auto ok = co_await fill(*len, "TLS record truncated", "TLS record truncated"); !ok) co_return ok;
  const std::span<std::uint8_t> body(inbox_.get() + inbox_begin_, *len);
  inbox_begin_ += *len;
  auto rec = reader_.on_body(body);
  if (!rec) co_return std::unexpected(rec.error());
  if (rec->key_update_requested) key_update_due_ = true;
  unread_ = rec->data;
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> TlsConnection::read_exact(std::span<std::uint8_t> into) {
  while (!into.empty()) {
    if (closed_) co_return std::unexpected(io_error(asio::error::operation_aborted));
    if (unread_.empty()) {
      if (auto ok = co_await read_record(); !ok) co_return ok;
      continue;
    }
    const std::size_t n = std::min(into.size(), unread_.size());
    std::copy_n(unread_.begin(), n, into.begin());
    into = into.subspan(n);
    unread_ = unread_.subspan(n);
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<Bytes, IoError>> TlsConnection::read_bytes(std::size_t n) {
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    if (closed_) co_return std::unexpected(io_error(asio::error::operation_aborted));
    if (unread_.empty()) {
      if (auto ok = co_await read_record(); !ok) co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    const std::size_t take = std::min(n - out.size(), unread_.size());
    out.insert(out.end(), unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(take));
    unread_ = unread_.subspan(take);
  }
  co_return out;
}

asio::awaitable<std::expected<void, IoError>> TlsConnection::write_all(ByteSpan data) {
  if (closed_) co_return std::unexpected(io_error(asio::error::operation_aborted));
  const bool key_update = key_update_due_.exchange(false);
  const std::size_t len =
      (key_update ? AppRecordWriter::key_update_size : 0) + AppRecordWriter::sealed_size(data.size());
  if (sealed_capacity_ < len) {
    sealed_ = std::make_unique_for_overwrite<std::uint8_t[]>(len);
    sealed_capacity_ = len;
  }
  std::span<std::uint8_t> out(sealed_.get(), len);
  if (key_update) {
    writer_.seal_key_update(out);
    out = out.subspan(AppRecordWriter::key_update_size);
  }
  writer_.seal(out, data);
  auto written = co_await write_full(socket_, ByteSpan(sealed_.get(), len));
  if (sealed_capacity_ > kept_write_buffer) {
    sealed_.reset();
    sealed_capacity_ = 0;
  }
  co_return written;
}

asio::awaitable<std::expected<void, IoError>> TlsConnection::write_handshake_message(ByteSpan message) {
  Bytes out;
  writer_.seal_handshake(out, message);
  co_return co_await write_full(socket_, out);
}

void TlsConnection::close() {
  // shutdown, not close: it is safe beside operations running on other
  // threads, and it ends them.
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

Bytes TlsConnection::export_keying_material(std::string_view label, ByteSpan context, std::size_t length) const {
  return tls::export_keying_material(suite_, exporter_master_, label, context, length);
}

}  // namespace vrax::tls
