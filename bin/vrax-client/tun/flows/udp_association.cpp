#include "bin/vrax-client/tun/flows/udp_association.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <optional>
#include <utility>

#include "bin/vrax-client/direct/assoc_ready.hpp"
#include "bin/vrax-client/direct/connection_io.hpp"
#include "bin/vrax-client/tun/flows/flow_reply.hpp"
#include "bin/vrax-client/tun/flows/idle_deadline.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/control_frame.hpp"
#include "vrax-cloak/frame/datagram.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"
#include "vrax-routing/lib/route_decision.hpp"

namespace vrax::client::tun {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using inbound::AssocReadyFailure;
using inbound::OpenResult;

// open_stream: a realtime flow gets a connection of its own, so that it does
// not queue behind bulk streams; the rest share the pool.
asio::awaitable<OpenResult> open_stream(const AssociationPlan& plan, inbound::TunnelOpener& tunnels, Bytes request) {
  if (plan.dedicated)
    co_return co_await tunnels.open_dedicated_stream("tun-udp: open dedicated UDP_ASSOCIATE stream", plan.upstream,
                                                     std::move(request));
  co_return co_await tunnels.open_stream("tun-udp: open UDP_ASSOCIATE stream", plan.upstream, std::move(request));
}

// open_association writes the flow's failure line itself. The request names
// the flow's target, so a name the codec refuses fails here, before any
// datagram.
asio::awaitable<std::optional<inbound::OpenedStream>> open_association(const AssociationPlan& plan,
                                                                       const std::string& target,
                                                                       inbound::TunnelOpener& tunnels) {
  const auto failed = [&](const std::string& why) {
    if (plan.dedicated)
      write_stderr_line("tun-udp: dedicated stream failed for " + target + " (" + why +
                        "); refusing shared-pool fallback for realtime UDP");
    else write_stderr_line("tun-udp: UDP_ASSOCIATE stream failed for " + target + ": " + why);
  };
  auto request = frame::encode_open_request(frame::Command::UdpAssociate, plan.target, plan.port, 0, {});
  if (!request) {
    failed(request.error().to_string());
    co_return std::nullopt;
  }
  auto opened = co_await open_stream(plan, tunnels, std::move(*request));
  if (!opened) {
    failed(opened.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*opened);
}

std::string ready_failure_line(const AssocReadyFailure& failure, const std::string& target) {
  using Kind = AssocReadyFailure::Kind;
  switch (failure.kind) {
    case Kind::StreamClosed: return "tun-udp: stream closed before UdpAssocReady (target=" + target + ")";
    case Kind::Undecodable:
      return "tun-udp: failed to decode UdpAssocReady (target=" + target + "): " + failure.decode_error.debug_string();
    case Kind::UnexpectedControl: break;
  }
  return "tun-udp: unexpected control frame waiting for UdpAssocReady (target=" + target +
         "): " + frame::debug_control(failure.control, frame::StatsBody::Length);
}

// await_ready waits for the association id and writes the failure line.
asio::awaitable<std::optional<std::uint32_t>> await_ready(mux::Stream& stream, Clock::duration timeout,
                                                          const std::string& target) {
  auto raced = co_await (inbound::read_assoc_ready(stream) || inbound::sleep_for(timeout));
  if (raced.index() == 1) {
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    write_stderr_line("tun-udp: timed out waiting for UdpAssocReady after " + std::to_string(whole_seconds) +
                      "s (target=" + target + ") — server may not support UDP_ASSOCIATE or outbound UDP is blocked");
    co_return std::nullopt;
  }
  auto& ready = std::get<0>(raced);
  if (!ready) {
    write_stderr_line(ready_failure_line(ready.error(), target));
    co_return std::nullopt;
  }
  co_return *ready;
}

struct Association {
  const AssociationPlan& plan;
  const UdpFlowContext& context;
  mux::Stream& stream;
  std::uint32_t assoc_id;
  vrax::tun::FlowKey reply_key;
  IdleDeadline idle;
};

// send_upstream: false once the stream can take no more.
asio::awaitable<bool> send_upstream(Association& a, ByteSpan payload) {
  auto record = frame::encode_datagram(a.assoc_id, a.plan.target, a.plan.port, payload);
  // A record must travel in one frame, or the server would read its halves
  // as two records; one that does not fit is dropped like an oversized one.
  if (!record || record->size() > frame::max_record_payload) co_return true;
  if (!co_await a.stream.write(*record)) co_return false;
  increment(Counter::DataBytesSent, payload.size());
  co_return true;
}

asio::awaitable<void> app_to_tunnel(Association& a, Bytes first, FlowQueue& queue) {
  if (!co_await send_upstream(a, first)) co_return;
  for (;;) {
    auto datagram = co_await queue.receive();
    if (!datagram) co_return;
    a.idle.touch();
    if (!co_await send_upstream(a, datagram->payload)) co_return;
  }
}

asio::awaitable<void> tunnel_to_app(Association& a) {
  for (;;) {
    auto item = co_await a.stream.read();
    if (item.kind != mux::StreamRead::Kind::Data) co_return;
    auto datagram = frame::decode_datagram(item.data);
    if (!datagram) continue;  // one bad record costs only itself
    a.idle.touch();
    if (co_await submit_reply(*a.context.outbound, a.reply_key, datagram->payload) == ReplyOutcome::Dropped) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_udp_association(AssociationPlan plan, vrax::tun::IngressDatagram first, FlowQueue& queue,
                                          const UdpFlowContext& context) {
  const auto target = routing::render_target(plan.target, plan.port);
  // The stream is dropped, not shut down, when this returns: the RESET
  // tears the server's association down at once, where a FIN would only
  // half-close it.
  auto opened = co_await open_association(plan, target, *context.egress.tunnels);
  if (!opened) co_return;
  auto assoc_id = co_await await_ready(opened->stream, plan.ready_timeout, target);
  if (!assoc_id) co_return;

  Association association{
      plan, context, opened->stream, *assoc_id, reply_key(first.flow), IdleDeadline(plan.idle_timeout)};
  co_await (app_to_tunnel(association, std::move(first.payload), queue) || tunnel_to_app(association) ||
            until_idle(association.idle));
}

}  // namespace vrax::client::tun
