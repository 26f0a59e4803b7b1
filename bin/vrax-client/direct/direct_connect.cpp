#include "bin/vrax-client/direct/direct_connect.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/socket_options.hpp"

namespace vrax::inbound {

namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

using ConnectResult = std::expected<tcp::socket, InboundError>;

using OwnListener = std::optional<tcp::endpoint>;

// reached_own_listener: the connection to `remote` ends at the proxy port
// itself. For a listener on every address, a destination on this host shows
// as a local address equal to the remote one.
bool reached_own_listener(const tcp::socket& socket, const tcp::endpoint& remote, const OwnListener& own) {
  if (!own || remote.port() != own->port()) return false;
  if (!own->address().is_unspecified()) return remote.address() == own->address();
  if (remote.address().is_loopback()) return true;
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  return !ec && local.address() == remote.address();
}

asio::awaitable<ConnectResult> connect_one(const asio::ip::address_v4& address, std::uint16_t port,
                                           const OwnListener& own) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint remote(address, port);
  auto [ec] = co_await socket.async_connect(remote, nothrow);
  if (ec) co_return std::unexpected(InboundError::io(ec));
  if (reached_own_listener(socket, remote, own))
    co_return std::unexpected(
        InboundError::make(InboundErrc::OwnProxyPort, address.to_string() + ":" + std::to_string(port)));
  if (auto ok = platform::set_tcp_nodelay(socket.native_handle()); !ok)
    co_return std::unexpected(InboundError::io(ok.error()));
  co_return std::move(socket);
}

// connect_first tries the addresses in order; the last failure is kept.
asio::awaitable<ConnectResult> connect_first(const std::vector<asio::ip::address_v4>& addresses, std::uint16_t port,
                                             InboundErrc none, const OwnListener& own) {
  ConnectResult last = std::unexpected(InboundError::make(none));
  if (addresses.empty()) co_return last;
  for (const auto& address : addresses) {
    last = co_await connect_one(address, port, own);
    if (last) co_return last;
  }
  co_return last;
}

}  // namespace

asio::awaitable<ConnectResult> direct_connect(const TargetAddress& target, std::uint16_t port, DirectNameLookup* lookup,
                                              OwnListener proxy_port) {
  if (std::holds_alternative<Ipv6>(target)) co_return std::unexpected(InboundError::make(InboundErrc::Ipv6Direct));
  if (const auto* v4 = std::get_if<Ipv4>(&target))
    co_return co_await connect_one(asio::ip::address_v4(v4->octets), port, proxy_port);

  const std::string& name = std::get<Domain>(target).name;
  std::vector<asio::ip::address_v4> addresses;
  if (lookup) {
    auto answer = co_await lookup->lookup(name);
    if (!answer) co_return std::unexpected(InboundError::make(InboundErrc::DirectLookup, answer.error()));
    if (answer->empty()) co_return std::unexpected(InboundError::make(InboundErrc::NoAddress, name));
    for (const auto& ip : *answer)
      if (ip.is_v4()) addresses.emplace_back(ip.v4().octets);
    co_return co_await connect_first(addresses, port, InboundErrc::NoIpv4Resolved, proxy_port);
  }
  // Asio runs getaddrinfo on its resolver's own thread, off the event loop.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name, std::to_string(port), nothrow);
  if (ec) co_return std::unexpected(InboundError::io(ec));
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) addresses.push_back(entry.endpoint().address().to_v4());
  co_return co_await connect_first(addresses, port, InboundErrc::NoIpv4AddressesResolved, proxy_port);
}

}  // namespace vrax::inbound
