#include "relay_attacker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "vrax-cloak/tls/connection.hpp"
#include "vrax-cloak/tls/server_hello.hpp"
#include "vrax-cloak/transport/auth_record.hpp"
#include "vrax-cloak/transport/protocol_constants.hpp"

namespace transport_test {

namespace {

using namespace vrax;
using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Record {
  std::array<std::uint8_t, tls::record_header_len> header{};
  Bytes body;

  Bytes wire() const {
    Bytes out(header.begin(), header.end());
    append(out, body);
    return out;
  }
};

asio::awaitable<std::optional<Record>> read_record(tcp::socket& socket) {
  Record r;
  auto [header_error, header_len] = co_await asio::async_read(socket, asio::buffer(r.header), nothrow);
  if (header_error) co_return std::nullopt;
  r.body.resize(load_be16(r.header, 3));
  auto [body_error, body_len] = co_await asio::async_read(socket, asio::buffer(r.body), nothrow);
  if (body_error) co_return std::nullopt;
  co_return r;
}

// genuine_server_hello sends the client's ClientHello to the genuine server
// and returns the ServerHello message it answers with.
asio::awaitable<std::expected<Bytes, std::string>> genuine_server_hello(const Record& client_hello,
                                                                        std::uint16_t genuine_port) {
  tcp::socket genuine(co_await asio::this_coro::executor);
  auto [connect_error] = co_await genuine.async_connect({asio::ip::address_v4::loopback(), genuine_port}, nothrow);
  if (connect_error) co_return std::unexpected("connect to the genuine server: " + connect_error.message());
  auto [write_error, written] = co_await asio::async_write(genuine, asio::buffer(client_hello.wire()), nothrow);
  if (write_error) co_return std::unexpected("write to the genuine server: " + write_error.message());
  auto reply = co_await read_record(genuine);
  if (!reply) co_return std::unexpected(std::string("no ServerHello from the genuine server"));
  co_return reply->body;
}

}  // namespace

asio::awaitable<RelayOutcome> relay_once(tcp::acceptor& acceptor, std::uint16_t genuine_port) {
  RelayOutcome out;
  auto [accept_error, client] = co_await acceptor.async_accept(nothrow);
  if (accept_error) {
    out.error = "accept: " + accept_error.message();
    co_return out;
  }
  auto hello = co_await read_record(client);
  if (!hello) {
    out.error = "no ClientHello";
    co_return out;
  }
  auto genuine_hello = co_await genuine_server_hello(*hello, genuine_port);
  if (!genuine_hello) {
    out.error = genuine_hello.error();
    co_return out;
  }
  auto sh = tls::parse_server_hello(*genuine_hello);
  if (!sh || sh->retry_request) {
    out.error = "the genuine server's first answer is no ServerHello";
    co_return out;
  }

  tls::ServerOptions opts;
  // Any static key: it makes the relay hash the ServerHello as the client
  // does; the signal it would compute is replaced by the genuine one.
  opts.reality_private_key = crypto::x25519_generate().private_key;
  opts.session_id_override = Bytes(sh->session_id.begin(), sh->session_id.end());
  opts.random_override.emplace();
  std::copy(sh->random.begin(), sh->random.end(), opts.random_override->begin());
  tls::ServerHandshake relay(std::move(opts));
  auto flight = relay.on_client_hello(hello->body);
  if (!flight) {
    out.error = "ClientHello: " + flight.error();
    co_return out;
  }
  auto [write_error, written] = co_await asio::async_write(client, asio::buffer(*flight), nothrow);
  if (write_error) {
    out.error = "write to the client: " + write_error.message();
    co_return out;
  }
  while (!relay.done()) {
    auto record = co_await read_record(client);
    if (!record) {
      out.error = "the client left before its Finished";
      co_return out;
    }
    if (auto ok = relay.on_client_record(record->header, record->body); !ok) {
      out.error = ok.error();
      co_return out;
    }
  }
  out.handshake_done = true;

  const auto& secrets = relay.secrets();
  tls::TlsConnection stolen(std::move(client),
                            tls::ConnectionKeys{relay.suite(), secrets.client_application_traffic,
                                                secrets.server_application_traffic, secrets.exporter_master});
  transport::AuthRecordBytes record{};
  if (!co_await stolen.read_exact(record)) {
    out.error = "the client sent no authentication record";
    co_return out;
  }
  const Bytes mask = stolen.export_keying_material(
      transport::identity_mask_label, as_bytes(transport::identity_mask_context), transport::identity_mask_len);
  transport::apply_mask(record, mask);
  auto parsed = transport::parse_auth_record(record);
  if (!parsed) {
    out.error = "authentication record: " + parsed.error().to_string();
    co_return out;
  }
  out.identity = parsed->id;
  stolen.close();
  co_return out;
}

}  // namespace transport_test
