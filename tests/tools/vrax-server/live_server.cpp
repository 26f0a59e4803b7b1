#include "live_server.hpp"

#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-crypto/hex.hpp"
#include "vrax-crypto/x25519.hpp"

namespace server_test {

namespace {

using namespace vrax;
constexpr const char* user = "00010203-0405-0607-0809-0a0b0c0d0e0f";

const crypto::X25519Keypair& keys() {
  static const auto pair = crypto::x25519_generate();
  return pair;
}

}  // namespace

std::string server_toml(const std::string& extra) {
  return "listen = \"127.0.0.1:0\"\nusers = [\"" + std::string(user) + "\"]\nmode = \"reality\"\n" +
         "reality_private_key = \"" + crypto::encode_hex(keys().private_key) + "\"\n" + extra;
}

asio::awaitable<Tunnel> establish(std::uint16_t port) {
  transport::UpstreamSettings upstream;
  upstream.id = "test";
  upstream.uuid = user;
  upstream.mode = transport::UpstreamMode::Reality;
  upstream.server_name = "www.example.com";
  upstream.reality_public_key = keys().public_key;
  transport::EstablishSettings settings;
  auto tls = co_await transport::attempt({asio::ip::address_v4::loopback(), port}, upstream, settings);
  if (!tls) co_return std::unexpected(tls.error());
  co_return co_await transport::finish(std::move(*tls), settings);
}

asio::awaitable<std::expected<Association, std::string>> open_association(mux::Connection& mux) {
  auto stream =
      co_await mux.open(*frame::encode_open_request(frame::Command::UdpAssociate, TargetAddress{Ipv4{}}, 0, 0, {}));
  if (!stream) co_return std::unexpected(stream.error().to_string());
  auto ready = co_await stream->read();
  auto control = frame::decode_control(ready.data);
  if (!control || !std::holds_alternative<frame::UdpAssocReady>(*control))
    co_return std::unexpected(std::string("no UdpAssocReady"));
  co_return Association{std::move(*stream), std::get<frame::UdpAssocReady>(*control).assoc_id};
}

}  // namespace server_test
