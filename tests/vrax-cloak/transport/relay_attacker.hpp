// An attacker on the path of a reality upstream, for the client's tests: it
// forwards the ClientHello to the genuine server, copies the session id (the
// signal) and the random of its ServerHello, and completes the handshake with
// the client itself, with its own key share. A client that accepts hands it
// every traffic key, and so its identity.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "vrax-crypto/uuid.hpp"

namespace transport_test {

struct RelayOutcome {
  bool handshake_done = false;                 // the client's Finished arrived and checked
  std::optional<vrax::crypto::Uuid> identity;  // unmasked from the authentication record
  std::string error;                           // why the relay stopped, when it did
};

// relay_once serves one client connection from `acceptor`, relaying its
// ClientHello to the genuine server on loopback port `genuine_port`.
asio::awaitable<RelayOutcome> relay_once(asio::ip::tcp::acceptor& acceptor, std::uint16_t genuine_port);

}  // namespace transport_test
