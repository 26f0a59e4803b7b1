#include "bin/vrax-client/tun/direct_udp/direct_udp_once.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "bin/vrax-client/tun/direct_udp/direct_udp_socket.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_targets.hpp"
#include "bin/vrax-client/tun/flows/flow_reply.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"

namespace vrax::client::tun {

namespace {

using asio::ip::udp;
using vrax::tun::FlowKey;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// pump_replies owns everything it uses: it outlives the native flow's call.
asio::awaitable<void> pump_replies(DirectUdpSocket opened, Ipv4Endpoint remote, FlowKey reply,
                                   std::shared_ptr<vrax::tun::OutboundPacketQueue> outbound,
                                   std::chrono::steady_clock::duration idle) {
  auto& socket = opened.socket;
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return;
  std::vector<std::uint8_t> buffer(direct_udp_receive_buffer_size);
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    timer.expires_after(idle);
    // The operations are named: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto wait_readable = socket.async_wait(udp::socket::wait_read, asio::experimental::deferred);
    auto wait_idle = timer.async_wait(asio::experimental::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(wait_readable), std::move(wait_idle));
    auto [order, readable, expired] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)expired;
    if (readable) co_return;  // silent for `idle`, or the socket failed
    udp::endpoint sender;
    const auto size = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec || sender != udp::endpoint(asio::ip::address_v4(remote.address.octets), remote.port)) continue;
    if (co_await submit_reply(*outbound, reply, ByteSpan(buffer.data(), size)) == ReplyOutcome::Dropped) co_return;
  }
}

}  // namespace

asio::awaitable<DirectUdpResult> send_direct_once(vrax::tun::IngressDatagram datagram, TargetAddress target,
                                                  const UdpFlowContext& context,
                                                  std::chrono::steady_clock::duration reply_idle,
                                                  std::chrono::steady_clock::duration lease_linger) {
  const auto resolved = co_await resolve_direct_udp_target(target, context.egress.direct_names.get());
  if (!resolved) co_return std::unexpected(resolved.error());
  const Ipv4Endpoint remote{*resolved, datagram.flow.dst_port};
  if (!is_safe_direct_udp_target(remote.address, remote.port)) {
    write_stderr_line(unsafe_target_line(remote));
    co_return DirectUdpResult{};
  }
  auto opened =
      co_await open_direct_udp_socket(datagram.flow.src_port, remote.address, *context.services, lease_linger);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto [ec, sent] = co_await opened->socket.async_send_to(
      asio::buffer(datagram.payload), udp::endpoint(asio::ip::address_v4(remote.address.octets), remote.port), nothrow);
  if (ec) co_return std::unexpected(DirectUdpError{DirectUdpErrc::Socket, ec.message()});
  increment(Counter::DataBytesSent, sent);
  auto executor = opened->socket.get_executor();
  asio::co_spawn(std::move(executor),
                 pump_replies(std::move(*opened), remote, datagram.flow.reversed(), context.outbound, reply_idle),
                 asio::detached);
  co_return DirectUdpResult{};
}

}  // namespace vrax::client::tun
