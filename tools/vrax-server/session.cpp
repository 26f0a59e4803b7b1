#include "session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "auth_check.hpp"
#include "relay.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/transport/caps.hpp"
#include "vrax-cloak/transport/establish.hpp"
#include "vrax-cloak/transport/protocol_constants.hpp"
#include "vrax-core/output.hpp"

namespace vrax::server {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto handshake_limit = std::chrono::seconds(10);
constexpr auto caps_limit = std::chrono::seconds(10);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

// padding_stream adds padding to every cloak record written through it. The
// multiplexer hands over whole records, one or several per write.
class PaddingStream final : public cloak::ByteStream {
 public:
  explicit PaddingStream(std::unique_ptr<cloak::ByteStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) override {
    co_return co_await inner_->read_exact(into);
  }
  asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan records) override {
    padded_.clear();
    while (!records.empty()) {
      auto header = frame::parse_cloak_header(records);
      if (!header) co_return std::unexpected(io_error(make_error_code(IoErrc::WriteZero), "not a cloak record"));
      const std::size_t length = frame::cloak_header_len + header->frame_len + header->padding_len;
      if (length > records.size())
        co_return std::unexpected(io_error(make_error_code(IoErrc::WriteZero), "cut cloak record"));
      const std::size_t pad = std::min<std::size_t>(100, 0xffff - header->frame_len - header->padding_len);
      const std::size_t start = padded_.size();
      padded_.insert(padded_.end(), records.begin(), records.begin() + static_cast<std::ptrdiff_t>(length));
      const std::size_t total_pad = header->padding_len + pad;
      padded_[start + 2] = static_cast<std::uint8_t>(total_pad);
      padded_[start + 3] = static_cast<std::uint8_t>(total_pad >> 8);
      padded_.resize(padded_.size() + pad, 0xee);
      records = records.subspan(length);
    }
    co_return co_await inner_->write_all(padded_);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<cloak::ByteStream> inner_;
  Bytes padded_;
};

std::string peer_text(const asio::ip::tcp::socket& s) {
  asio::error_code ec;
  auto e = s.remote_endpoint(ec);
  return ec ? "?" : e.address().to_string() + ":" + std::to_string(e.port());
}

asio::awaitable<void> drain_until_closed(asio::ip::tcp::socket& s) {
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), nothrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> drain_until_closed(cloak::ByteStream& s) {
  std::array<std::uint8_t, 1> sink{};
  while (co_await s.read_exact(sink)) {
  }
}

asio::awaitable<std::expected<transport::AuthRecord, std::string>> authenticate(AcceptedTls& tls,
                                                                                const ServerConfig& config) {
  cloak::ByteStream& stream = *tls.stream;
  transport::AuthRecordBytes wire{};
  auto got = co_await (stream.read_exact(wire) || sleep_for(handshake_limit));
  if (got.index() == 1) co_return std::unexpected(std::string("no authentication record"));
  if (auto& read = std::get<0>(got); !read) co_return std::unexpected(read.error().to_string());
  auto record =
      check_auth_record(wire, tls.identity_mask, config.users, transport::unix_now(), config.time_window_secs);
  if (!record) co_return record;
  Bytes padding(record->padding_len);
  if (!padding.empty())
    if (auto read = co_await stream.read_exact(padding); !read) co_return std::unexpected(read.error().to_string());
  co_return record;
}

asio::awaitable<void> answer_pings(mux::Connection connection) {
  while (auto payload = co_await connection.recv_control()) {
    auto frame = frame::decode_control(*payload);
    if (!frame) continue;
    if (const auto* ping = std::get_if<frame::HeartbeatPing>(&*frame)) {
      auto pong = frame::encode_control(frame::HeartbeatPong{ping->nonce});
      if (!pong || !co_await connection.send_control(*pong)) co_return;
    }
  }
}

asio::awaitable<bool> exchange_caps(mux::Connection& connection, const ServerConfig& config, frame::Caps& client) {
  if (config.faults.ping_before_caps) {
    auto ping = frame::encode_control(frame::HeartbeatPing{{0, 0, 0, 1}});
    if (!co_await connection.send_control(*ping)) co_return false;
  }
  frame::Caps ours = config.caps;
  if (config.faults.bad_caps_version) ours.version = 1;
  auto caps = frame::encode_control(ours);
  if (!caps || !co_await connection.send_control(*caps)) co_return false;
  auto reply = co_await (connection.recv_control() || sleep_for(caps_limit));
  if (reply.index() == 1 || !std::get<0>(reply)) co_return false;
  auto frame = frame::decode_control(*std::get<0>(reply));
  if (!frame || !std::holds_alternative<frame::Caps>(*frame)) co_return false;
  client = std::get<frame::Caps>(*frame);
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const ServerConfig& config, TlsAcceptor& acceptor,
                                       Admission::Ticket admission) {
  const std::string peer = peer_text(socket);
  if (config.faults.silent_after_client_hello) {
    co_await drain_until_closed(socket);
    co_return;
  }
  auto accepted = co_await (acceptor.accept(std::move(socket)) || sleep_for(handshake_limit));
  if (accepted.index() == 1) {
    write_stderr_line("vrax-server: " + peer + ": TLS handshake timed out");
    co_return;
  }
  auto& tls = std::get<0>(accepted);
  if (!tls) {
    write_stderr_line("vrax-server: " + peer + ": TLS handshake failed: " + tls.error());
    co_return;
  }
  auto auth = co_await authenticate(*tls, config);
  if (!auth) {
    write_stderr_line("vrax-server: " + peer + ": authentication failed: " + auth.error());
    tls->stream->close();
    co_return;
  }
  admission.release();
  if (config.faults.close_after_auth) {
    tls->stream->close();
    co_return;
  }
  if (config.faults.silent_after_auth) {
    co_await drain_until_closed(*tls->stream);
    co_return;
  }

  std::unique_ptr<cloak::ByteStream> transport = std::move(tls->stream);
  if (config.faults.pad_records) transport = std::make_unique<PaddingStream>(std::move(transport));
  mux::MuxSettings settings;
  settings.role = mux::Role::Server;
  settings.stream_limit = config.max_streams;
  mux::Connection connection =
      mux::Connection::start(co_await asio::this_coro::executor, std::move(transport), settings);

  frame::Caps client{};
  if (!co_await exchange_caps(connection, config, client)) {
    connection.close();
    co_return;
  }
  auto context = std::make_shared<RelayContext>();
  context->policy = config.allow_targets;
  context->confirm_connect = (client.flags & config.caps.flags & transport::caps_flag_connect_confirmation) != 0;
  context->reset_every_open = config.faults.reset_every_open;
  context->silent_udp_associate = config.faults.silent_udp_associate;

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, answer_pings(connection), asio::detached);
  while (auto stream = co_await connection.accept())
    asio::co_spawn(executor, serve_stream(std::move(*stream), context), asio::detached);
}

}  // namespace vrax::server
