// Runs our client engine against our server engine in memory, with a hook
// to rewrite what the server sends.
#pragma once

#include <functional>

#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-cloak/tls/server_handshake.hpp"

namespace tls_test {

struct record_view {
  std::uint8_t type;
  vrax::bytes header;
  vrax::bytes body;
};

// split_records cuts a byte stream into whole records.
std::vector<record_view> split_records(vrax::byte_span stream);
vrax::bytes join(const std::vector<record_view>& records);

struct outcome {
  std::expected<void, vrax::tls::HandshakeError> client = {};
  std::optional<vrax::tls::handshake_result> result;
  bool server_done = false;
  int client_hellos = 0;
  std::vector<vrax::bytes> client_hello_messages;
};

using rewrite_fn = std::function<void(std::vector<record_view>&)>;

outcome run_handshake(vrax::tls::server_options server, vrax::tls::handshake_settings client,
                      rewrite_fn rewrite = {});

// feed_client hands `stream` to the client record by record and returns what it sends.
std::expected<vrax::bytes, vrax::tls::HandshakeError> feed_client(vrax::tls::client_handshake& client,
                                                                   vrax::byte_span stream);

// hello_body builds a ServerHello or HelloRetryRequest message from parts.
struct extension {
  std::uint16_t type;
  vrax::bytes body;
};
vrax::bytes server_hello_message(vrax::byte_span random, vrax::byte_span session_id, std::uint16_t suite,
                                 const std::vector<extension>& extensions);
vrax::bytes hello_retry_random();

}  // namespace tls_test
