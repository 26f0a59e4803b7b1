/*
 * Runs each UDP flow as a coroutine of its own, from its first datagram to the closing of its
 * queue. The dispatcher calls the starter for a new key; the flow then passes through the planning
 * stages, writes the plan's notes and runs the path that the plan names. The queue is the link
 * between the two: the dispatcher offers later datagrams into it, the path takes them out, and
 * closing it tells the dispatcher that the key is free again. The flows share one read-only
 * context.
 */
#include "bin/vrax-client/tun/flows/udp_flows.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <exception>
#include <string>
#include <utility>

#include "bin/vrax-client/tun/captured_flow.hpp"
#include "bin/vrax-client/tun/direct_udp/direct_udp_relay.hpp"
#include "bin/vrax-client/tun/flows/idle_deadline.hpp"
#include "bin/vrax-client/tun/flows/udp_association.hpp"
#include "bin/vrax-client/tun/flows/udp_dispatcher.hpp"
#include "bin/vrax-client/tun/flows/udp_flow_plan.hpp"
#include "vrax-control/status/status_report.hpp"
#include "vrax-core/counters.hpp"
#include "vrax-core/output.hpp"

namespace vrax::client::tun {

namespace {

using namespace asio::experimental::awaitable_operators;
using vrax::tun::FlowKey;
using vrax::tun::IngressDatagram;

// Writes the notes in the plan's order. `facts` is null for plans made before the flow's process
// is known; plain and rate-limited lines do not need it.
void write_notes(const FlowPlan& plan, const UdpFlowFacts* facts, const UdpFlowContext& context) {
  for (const auto& note : plan.notes) {
    if (const auto* line = std::get_if<PlainLine>(&note)) {
      write_stderr_line(line->text);
    } else if (const auto* limited = std::get_if<RateLimitedLine>(&note)) {
      context.drop_log->write(limited->reason, limited->text);
    } else if (const auto* policy = std::get_if<GamePolicyLine>(&note)) {
      // Only plans made after the attribution carry these.
      if (!facts) continue;
      context.game_log->write(facts->process.value_or(""), routing::render_target(facts->target, facts->port),
                              policy->policy, context.game.realtime_enabled);
    } else if (const auto* refusal = std::get_if<CountedRefusal>(&note)) {
      // Without facts the refusal is skipped whole, so it is not counted either.
      if (!facts) continue;
      // Relaxed order is enough for a bare count that publishes no other data.
      control::game_udp_refusals.fetch_add(1, std::memory_order_relaxed);
      write_stderr_line(
          game::tanquil_unavailable_line(routing::render_target(facts->target, facts->port), refusal->reason));
    }
  }
}

asio::awaitable<void> drop_each(FlowQueue& queue, IdleDeadline& idle, const UdpFlowContext& context) {
  for (;;) {
    auto datagram = co_await queue.receive();
    if (!datagram) co_return;
    // Each datagram puts the idle end off, so a sender that keeps trying stays with this one flow.
    idle.touch();
    context.drop_log->write(drop_reason::generic_udp443, generic_udp443_drop_line);
  }
}

// swallow: the flow stays, so that its datagrams do not start a new flow
// each, and drops them until it falls idle or its queue closes.
asio::awaitable<void> swallow(FlowQueue& queue, const UdpFlowContext& context) {
  IdleDeadline idle(udp_flow_idle_timeout);
  // Whichever side finishes first cancels the other, and the operator waits for both, so `idle`
  // outlives the two coroutines that refer to it.
  co_await (drop_each(queue, idle, context) || until_idle(idle));
}

asio::awaitable<void> run_direct(const UdpFlowFacts& facts, IngressDatagram first, FlowQueue& queue,
                                 const UdpFlowContext& context) {
  auto result =
      co_await run_direct_udp_relay(DirectUdpFlow{facts.target, facts.process}, std::move(first), queue, context);
  // A relay that ended without an error leaves no line; only a failure is reported, worded by
  // is_game_flow.
  if (result) co_return;
  const std::string kind = is_game_flow(facts) ? "direct game UDP" : "direct UDP";
  write_stderr_line("tun-udp: " + kind + " egress failed for " + routing::render_target(facts.target, facts.port) +
                    ": " + result.error().to_string());
}

asio::awaitable<void> carry(const FlowPlan& plan, const UdpFlowFacts& facts, IngressDatagram first, FlowQueue& queue,
                            const UdpFlowContext& context) {
  switch (plan.path) {
    case FlowPath::End: co_return;
    case FlowPath::Swallow: co_await swallow(queue, context); co_return;
    case FlowPath::Direct: co_await run_direct(facts, std::move(first), queue, context); co_return;
    case FlowPath::Association: {
      // ready_timeout keeps its default. No result is checked after the call, since
      // run_udp_association writes its own failure line.
      AssociationPlan association;
      association.upstream = plan.upstream;
      association.target = facts.target;
      association.port = facts.port;
      association.dedicated = plan.dedicated;
      association.idle_timeout = plan.idle_timeout;
      co_await run_udp_association(std::move(association), std::move(first), queue, context);
      co_return;
    }
    case FlowPath::Native:
      // A Native plan ends with the notes of its failure, after the plan's own notes, which
      // run_flow has already written. The first datagram is not sent, and the key's next one goes
      // through the planning again.
      write_notes(native_unavailable_plan(facts, native_side_channel_missing), &facts, context);
      co_return;
  }
}

asio::awaitable<void> run_flow(IngressDatagram first, std::shared_ptr<FlowQueue> queue, bool game_p2p,
                               std::shared_ptr<const UdpFlowContext> context) {
  const auto& services = *context->services;
  const FlowKey key = first.flow;
  // Checked before the counter, so discovery and broadcast packets do not count as opened flows.
  if (auto discovery = plan_discovery(key)) {
    write_notes(*discovery, nullptr, *context);
    co_return;
  }
  increment(Counter::TunUdpFlowsOpened);
  auto target = captured_target(key, services.fake_ips.get());
  // A flow without a target ends here with no line, though it has been counted as opened.
  if (!target) co_return;

  const auto settings = UdpFlowSettings::from_config(*services.config, context->game);
  // Deciding this before owning_process spares a blocked flow the process lookup. The first
  // datagram is dropped by not being passed on; the plan's note stands for it.
  if (auto dropped = plan_generic_udp443(*target, key.dst_port, first.payload, settings)) {
    write_notes(*dropped, nullptr, *context);
    co_await swallow(*queue, *context);
    co_return;
  }
  // While this waits, the dispatcher goes on putting the flow's later datagrams into its queue.
  auto process = co_await owning_process(services, key);
  const auto facts =
      flow_facts(std::move(*target), key.dst_port, first.payload, std::move(process), game_p2p, settings);
  if (auto refused = plan_before_route(facts, settings)) {
    write_notes(*refused, &facts, *context);
    co_return;
  }
  const routing::RouteQuery query{facts.target, facts.port, facts.process, nullptr, facts.flags.game_process};
  const auto decision = routing::decide(*services.router, query, *services.config, *context->egress.health);
  const auto plan = plan_after_route(facts, settings, decision);
  write_notes(plan, &facts, *context);
  // `first` is moved only now, because facts.payload was made from its payload and
  // plan_after_route reads it.
  co_await carry(plan, facts, std::move(first), *queue, *context);
}

// Rethrowing is the way to reach the exception's text. `failure` must not be null, which both
// callers check.
void report_failure(std::string_view task, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    write_stderr_line("tun-udp: " + std::string(task) + " failed: " + e.what());
  } catch (...) {
    write_stderr_line("tun-udp: " + std::string(task) + " failed");
  }
}

// run_guarded_flow: whatever ends the flow, even a failure, closes its
// queue, so that the key's next datagram starts a new flow.
asio::awaitable<void> run_guarded_flow(IngressDatagram first, std::shared_ptr<FlowQueue> queue, bool game_p2p,
                                       std::shared_ptr<const UdpFlowContext> context) {
  std::exception_ptr failure;
  try {
    // `queue` is copied into run_flow, not moved, because it is still needed for the close below.
    co_await run_flow(std::move(first), queue, game_p2p, std::move(context));
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing comes after the handler, so it happens on both ways out, and before the report, so
  // trouble in writing the line cannot leave the queue open.
  queue->close();
  if (failure) report_failure("flow task", failure);
}

}  // namespace

void start_udp_flow(asio::any_io_executor executor, IngressDatagram first, std::shared_ptr<FlowQueue> queue,
                    bool game_p2p, std::shared_ptr<const UdpFlowContext> context) {
  // Each flow gets a strand of its own, so flows can run in parallel while the parts of one flow
  // do not overlap. The coroutine takes its arguments by value and so does not depend on the
  // caller's frame.
  asio::co_spawn(asio::make_strand(executor),
                 run_guarded_flow(std::move(first), std::move(queue), game_p2p, std::move(context)), asio::detached);
}

void start_udp_flows(asio::any_io_executor executor, std::shared_ptr<vrax::tun::UdpIngressQueue> ingress,
                     std::shared_ptr<const UdpFlowContext> context) {
  // The lambda holds copies of executor and context because it lives on in the dispatcher after
  // this function returns.
  auto start = [executor, context](IngressDatagram first, std::shared_ptr<FlowQueue> queue, bool game_p2p) {
    start_udp_flow(executor, std::move(first), std::move(queue), game_p2p, context);
  };
  // With NoP2pClassifier, game_p2p is false for every flow started from here, and each flow is
  // keyed by both ends.
  auto dispatcher =
      run_udp_dispatcher(std::move(ingress), std::move(start), context->drop_log, std::make_shared<NoP2pClassifier>());
  // The dispatcher's timer and datagram loop share its table without a lock, so it must run on a
  // strand. A normal end, when the ingress queue closes, passes a null failure and writes nothing.
  asio::co_spawn(asio::make_strand(executor), std::move(dispatcher), [](std::exception_ptr failure) {
    if (failure) report_failure("dispatcher", failure);
  });
}

}  // namespace vrax::client::tun
