// Runs our client engine against our server engine in memory, with a hook
// to rewrite what the server sends.
#pragma once

#include <functional>

#include "vrax-cloak/tls/client_handshake.hpp"
#include "vrax-cloak/tls/server_handshake.hpp"

namespace tls_test {

struct RecordView {
  std::uint8_t type;
  vrax::Bytes header;
  vrax::Bytes body;
};

// split_records cuts a byte stream into whole records.
std::vector<RecordView> split_records(vrax::ByteSpan stream);
vrax::Bytes join(const std::vector<RecordView>& records);

struct Outcome {
  std::expected<void, vrax::tls::HandshakeError> client = {};
  std::optional<vrax::tls::HandshakeResult> result;
  bool server_done = false;
  int client_hellos = 0;
  std::vector<vrax::Bytes> client_hello_messages;
};

using RewriteFn = std::function<void(std::vector<RecordView>&)>;

Outcome run_handshake(vrax::tls::ServerOptions server, vrax::tls::HandshakeSettings client, RewriteFn rewrite = {});

// feed_client hands `stream` to the client record by record and returns what it sends.
std::expected<vrax::Bytes, vrax::tls::HandshakeError> feed_client(vrax::tls::ClientHandshake& client,
                                                                  vrax::ByteSpan stream);

// hello_body builds a ServerHello or HelloRetryRequest message from parts.
struct Extension {
  std::uint16_t type;
  vrax::Bytes body;
};
vrax::Bytes server_hello_message(vrax::ByteSpan random, vrax::ByteSpan session_id, std::uint16_t suite,
                                 const std::vector<Extension>& extensions);
vrax::Bytes hello_retry_random();

}  // namespace tls_test
