/*
 * Plays both ends of a TLS handshake in one process by passing byte buffers between a
 * ClientHandshake and a ServerHandshake, with no sockets. The server's reply is cut into records,
 * offered to the rewrite hook, joined again and fed to the client, whose answer becomes the
 * server's next input. Once the client's flight is complete, its last records go to the server and
 * both results land in the Outcome. The message builders let a test make a server reply without a
 * server.
 */
#include "handshake_harness.hpp"

#include "vrax-cloak/tls/client_hello.hpp"

namespace tls_test {

using namespace vrax;
using namespace vrax::tls;

std::vector<RecordView> split_records(ByteSpan stream) {
  std::vector<RecordView> out;
  while (stream.size() >= 5) {
    const std::size_t len = load_be16(stream, 3);
    // An incomplete last record ends the loop, and its bytes are dropped without an error.
    if (stream.size() < 5 + len) break;
    out.push_back({stream[0], Bytes(stream.begin(), stream.begin() + 5),
                   Bytes(stream.begin() + 5, stream.begin() + 5 + static_cast<std::ptrdiff_t>(len))});
    stream = stream.subspan(5 + len);
  }
  return out;
}

Bytes join(const std::vector<RecordView>& records) {
  Bytes out;
  for (const auto& r : records) {
    Bytes header = r.header;
    // The length comes from the body, so a hook may resize a body without touching the header. The
    // other header bytes go out as they are: to change a record's type, a hook must change
    // header[0], because the type field is not read here.
    header[3] = static_cast<std::uint8_t>(r.body.size() >> 8);
    header[4] = static_cast<std::uint8_t>(r.body.size());
    append(out, header);
    append(out, r.body);
  }
  return out;
}

std::expected<Bytes, HandshakeError> feed_client(ClientHandshake& client, ByteSpan stream) {
  Bytes sent;
  while (!stream.empty() && !client.flight_complete()) {
    // The stream must consist of whole records, since first(5) and the body copy do no length
    // check of their own.
    auto len = client.on_header(stream.first(5));
    if (!len) return std::unexpected(len.error());
    Bytes body(stream.begin() + 5, stream.begin() + 5 + static_cast<std::ptrdiff_t>(*len));
    stream = stream.subspan(5 + *len);
    auto out = client.on_body(body);
    if (!out) return std::unexpected(out.error());
    append(sent, *out);
  }
  return sent;
}

Outcome run_handshake(ServerOptions server_opts, HandshakeSettings settings, RewriteFn rewrite) {
  Outcome result;
  ServerHandshake server(std::move(server_opts));
  ClientHandshake client(std::move(settings), std::time(nullptr));
  Bytes to_server = client.start();
  // A plain handshake takes one round and a HelloRetryRequest takes two, so the bound only stops a
  // client that never finishes.
  for (int round = 0; round < 3 && !client.flight_complete(); ++round) {
    auto hello = split_records(to_server);
    if (hello.empty() || hello[0].type != content_handshake) break;
    ++result.client_hellos;
    result.client_hello_messages.push_back(hello[0].body);
    auto reply = server.on_client_hello(hello[0].body);
    if (!reply) break;
    auto records = split_records(*reply);
    if (rewrite) rewrite(records);
    auto sent = feed_client(client, join(records));
    if (!sent) {
      result.client = std::unexpected(sent.error());
      return result;
    }
    to_server = *sent;
  }
  // A server refusal or a stalled client ends up here, so the test gets an error text and not an
  // empty result.
  if (!client.flight_complete()) {
    result.client = std::unexpected(HandshakeError::parse("harness: handshake did not finish"));
    return result;
  }
  for (auto& r : split_records(to_server)) {
    if (server.on_client_record(r.header, r.body)) result.server_done = server.done();
  }
  result.client = client.complete();
  if (result.client) result.result = client.result();
  return result;
}

Bytes server_hello_message(ByteSpan random, ByteSpan session_id, std::uint16_t suite,
                           const std::vector<Extension>& extensions) {
  Bytes body{0x03, 0x03};
  append(body, random);
  body.push_back(static_cast<std::uint8_t>(session_id.size()));
  append(body, session_id);
  append_be16(body, suite);
  body.push_back(0);
  Bytes ext;
  for (const auto& e : extensions) {
    append_be16(ext, e.type);
    append_be16(ext, static_cast<std::uint16_t>(e.body.size()));
    append(ext, e.body);
  }
  append_be16(body, static_cast<std::uint16_t>(ext.size()));
  append(body, ext);
  // The message length has three bytes and the first is fixed at 0, so a body must stay below
  // 65536 bytes.
  Bytes msg{2, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  append(msg, body);
  return msg;
}

Bytes hello_retry_random() {
  return {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
          0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
}

}  // namespace tls_test
