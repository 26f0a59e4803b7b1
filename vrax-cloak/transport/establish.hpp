// Session establishment: one attempt turns an address into an authenticated
// TLS connection; finish turns the winning attempt into a tunnel connection
// (multiplexer running, capabilities agreed). Which addresses to try, and the
// race between them, belong to the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "vrax-cloak/mux/mux.hpp"
#include "vrax-cloak/tls/connection.hpp"
#include "vrax-cloak/transport/caps.hpp"
#include "vrax-cloak/transport/transport_error.hpp"
#include "vrax-cloak/transport/upstream_settings.hpp"
#include "vrax-crypto/uuid.hpp"

namespace vrax::transport {

struct EstablishSettings {
  // Bounds connect, handshake and the authentication record of one attempt.
  std::chrono::steady_clock::duration attempt_bound = std::chrono::seconds(4);
  // A server that stays silent after the authentication record would
  // otherwise hold the establishment forever.
  std::chrono::steady_clock::duration caps_wait = std::chrono::seconds(10);
  std::uint32_t max_streams_per_conn = 8;  // pool_max_streams_per_conn
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(15);
  // The interface the connection must leave through (TUN mode: the physical
  // one); empty: wherever the routes send it.
  std::string bind_device;
};

using AttemptResult = std::expected<std::unique_ptr<tls::TlsConnection>, EstablishError>;

// attempt connects, runs the handshake and sends the masked authentication
// record, all within attempt_bound. The caller's race staggers attempts.
asio::awaitable<AttemptResult> attempt(asio::ip::tcp::endpoint address, const UpstreamSettings& upstream,
                                       const EstablishSettings& settings);

// send_auth_record derives the identity mask and sends the record as one TLS
// record. `now` is Unix seconds.
asio::awaitable<std::expected<void, EstablishError>> send_auth_record(tls::TlsConnection& tls, const crypto::Uuid& id,
                                                                      std::uint64_t now);

struct TunnelConnection {
  mux::Connection mux;
  NegotiatedCaps caps;
};

// finish starts the multiplexer on the connection and exchanges Caps.
asio::awaitable<std::expected<TunnelConnection, EstablishError>> finish(std::unique_ptr<tls::TlsConnection> tls,
                                                                        const EstablishSettings& settings);

// unix_now: whole seconds since 1970, 0 before it.
std::uint64_t unix_now();

}  // namespace vrax::transport
