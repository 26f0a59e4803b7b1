#include "vrax-cloak/transport/establish.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "vrax-cloak/transport/auth_record.hpp"
#include "vrax-cloak/transport/protocol_constants.hpp"

namespace vrax::transport {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(nothrow);
}

std::string address_text(const asio::ip::tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

std::string whole_seconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

asio::awaitable<AttemptResult> connect_and_authenticate(asio::ip::tcp::endpoint address,
                                                        const UpstreamSettings& upstream, crypto::Uuid id,
                                                        std::string bind_device) {
  auto socket = co_await tls::connect_tcp(address, std::move(bind_device));
  if (!socket) co_return std::unexpected(EstablishError::transport(TransportError::io(socket.error())));
  auto tls = co_await tls::handshake(std::move(*socket), upstream.handshake());
  if (!tls) co_return std::unexpected(EstablishError::transport(TransportError::tls(tls.error())));
  if (auto sent = co_await send_auth_record(**tls, id, unix_now()); !sent) co_return std::unexpected(sent.error());
  co_return std::move(*tls);
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<std::expected<void, EstablishError>> send_auth_record(tls::TlsConnection& tls, const crypto::Uuid& id,
                                                                      std::uint64_t now) {
  const Bytes mask =
      tls.export_keying_material(identity_mask_label, as_bytes(identity_mask_context), identity_mask_len);
  if (mask.empty())
    co_return std::unexpected(
        EstablishError::of(EstablishError::Kind::MissingKeyingMaterial, "missing exported keying material"));
  if (mask.size() != identity_mask_len)
    co_return std::unexpected(EstablishError::of(EstablishError::Kind::KeyingMaterialLength,
                                                 "exported keying material must be exactly 32 bytes"));
  auto record = build_auth_record(id, now);
  apply_mask(record, mask);
  // Well under one TLS record's capacity, so it goes out as exactly one.
  if (auto ok = co_await tls.write_all(record); !ok)
    co_return std::unexpected(EstablishError::transport(TransportError::io(ok.error())));
  co_return std::expected<void, EstablishError>{};
}

asio::awaitable<AttemptResult> attempt(asio::ip::tcp::endpoint address, const UpstreamSettings& upstream,
                                       const EstablishSettings& settings) {
  auto id = crypto::parse_uuid(upstream.uuid);
  if (!id)
    co_return std::unexpected(
        EstablishError::of(EstablishError::Kind::InvalidUuid, std::string(id.error().to_string())));
  auto outcome = co_await (connect_and_authenticate(address, upstream, *id, settings.bind_device) ||
                           sleep_for(settings.attempt_bound));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(
      EstablishError::of(EstablishError::Kind::TimedOut,
                         address_text(address) + ": timed out after " + whole_seconds(settings.attempt_bound) + " s"));
}

asio::awaitable<std::expected<TunnelConnection, EstablishError>> finish(std::unique_ptr<tls::TlsConnection> tls,
                                                                        const EstablishSettings& settings) {
  using Result = std::expected<TunnelConnection, EstablishError>;
  mux::MuxSettings mux_settings;
  mux_settings.role = mux::Role::Client;
  mux_settings.stream_limit = settings.max_streams_per_conn;
  mux_settings.accept_peer_streams = false;
  mux_settings.keepalive_interval = settings.keepalive_interval;
  mux::Connection connection = mux::Connection::start(co_await asio::this_coro::executor, std::move(tls), mux_settings);
  auto fail = [&](EstablishError::Kind kind, std::string text) {
    connection.close();
    return Result(std::unexpected(EstablishError::of(kind, std::move(text))));
  };

  auto first = co_await (connection.recv_control() || sleep_for(settings.caps_wait));
  if (first.index() == 1)
    co_return fail(EstablishError::Kind::CapsTimeout,
                   "no CAPS from the server within " + whole_seconds(settings.caps_wait) + " s");
  auto& payload = std::get<0>(first);
  if (!payload) co_return fail(EstablishError::Kind::ClosedBeforeCaps, "connection closed before CAPS");
  auto frame = frame::decode_control(*payload);
  if (!frame) co_return fail(EstablishError::Kind::ControlDecode, frame.error().to_string());
  const auto* server = std::get_if<frame::Caps>(&*frame);
  if (!server) co_return fail(EstablishError::Kind::ExpectedCaps, "expected CAPS, got " + frame::debug_control(*frame));
  if (auto ok = check_server_caps(*server); !ok) co_return fail(EstablishError::Kind::CapsViolation, ok.error());

  auto ours = frame::encode_control(client_caps);
  if (!ours) co_return fail(EstablishError::Kind::Send, ours.error().to_string());
  if (auto sent = co_await connection.send_control(*ours); !sent)
    co_return fail(EstablishError::Kind::Send, sent.error().to_string());
  co_return TunnelConnection{std::move(connection), negotiate(client_caps, *server)};
}

}  // namespace vrax::transport
