// The Asio side of the TLS client: TCP connect with the socket options, the
// handshake driver, and the established connection as a byte_stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "vrax-cloak/byte_stream.hpp"
#include "vrax-cloak/tls/app_records.hpp"
#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-cloak/tls/server_handshake.hpp"

namespace vrax::tls {

inline constexpr std::chrono::seconds keepalive_idle{25};

// connect_tcp connects and sets TCP_NODELAY (its failure fails the connect)
// and keep-alive (best effort). A non-empty `bind_device` binds the socket to
// that interface before it connects; failing to bind fails the connect, since
// an unbound tunnel socket in TUN mode would be routed into the tunnel itself.
asio::awaitable<std::expected<asio::ip::tcp::socket, IoError>> connect_tcp(asio::ip::tcp::endpoint endpoint,
                                                                           std::string bind_device = {});

// connection_keys: one end's view of the application traffic secrets.
struct ConnectionKeys {
  CipherSuite suite;
  Bytes read_secret;
  Bytes write_secret;
  Bytes exporter_master;
};

// tls_connection: an established TLS 1.3 connection, either end. read_exact and
// write_all may run at the same time (one reader, one writer); callers
// serialise their writes, and their reads.
class TlsConnection final : public cloak::ByteStream {
 public:
  TlsConnection(asio::ip::tcp::socket socket, const HandshakeResult& result);  // the client end
  TlsConnection(asio::ip::tcp::socket socket, const ConnectionKeys& keys,
                CertificateResult certificate = CertificateResult::NotChecked,
                SignalResult signal = SignalResult::NotUsed);

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) override;
  asio::awaitable<std::expected<Bytes, IoError>> read_bytes(std::size_t n) override;
  asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) override;
  void close() override;
  // write_handshake_message sends one post-handshake message (the server's
  // NewSessionTicket) in its own record. Not beside a running write_all.
  asio::awaitable<std::expected<void, IoError>> write_handshake_message(ByteSpan message);

  // export_keying_material: the RFC 8446 exporter of this connection.
  Bytes export_keying_material(std::string_view label, ByteSpan context, std::size_t length) const;

  const CipherSuite& suite() const { return suite_; }
  CertificateResult certificate() const { return certificate_; }
  SignalResult signal() const { return signal_; }
  bool key_share_bound() const { return key_share_bound_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::awaitable<std::expected<void, IoError>> read_record();
  // fill makes `need` bytes available from inbox_begin_, reading whatever the
  // socket has beyond that too (one receive usually brings several records).
  asio::awaitable<std::expected<void, IoError>> fill(std::size_t need, const char* at_boundary, const char* inside);

  asio::ip::tcp::socket socket_;
  CipherSuite suite_;
  Bytes exporter_master_;
  CertificateResult certificate_;
  SignalResult signal_;
  bool key_share_bound_ = false;

  AppRecordReader reader_;
  // Received bytes; records are opened in place here. Only while a read
  // has something to work on.
  std::unique_ptr<std::uint8_t[]> inbox_;
  std::size_t inbox_begin_ = 0;     // first byte not yet parsed
  std::size_t inbox_end_ = 0;       // end of the received bytes
  std::span<std::uint8_t> unread_;  // application data of the last record not yet handed out

  AppRecordWriter writer_;
  std::unique_ptr<std::uint8_t[]> sealed_;
  std::size_t sealed_capacity_ = 0;
  // Set by the reader when the server asks for a KeyUpdate; the writer sends
  // ours before its next data, which keeps our writes in one place.
  std::atomic<bool> key_update_due_{false};
  std::atomic<bool> closed_{false};
};

// handshake runs the client handshake on a connected socket.
asio::awaitable<std::expected<std::unique_ptr<TlsConnection>, HandshakeError>> handshake(asio::ip::tcp::socket socket,
                                                                                         HandshakeSettings settings);

// accept_handshake runs our server handshake on an accepted socket. The error
// is a one-line description for the server's log.
asio::awaitable<std::expected<std::unique_ptr<TlsConnection>, std::string>> accept_handshake(
    asio::ip::tcp::socket socket, ServerOptions options);

}  // namespace vrax::tls
