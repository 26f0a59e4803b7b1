#include "bin/vrax-client/http_connect/http_server.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "bin/vrax-client/direct/relay.hpp"
#include "bin/vrax-client/proxy_codec/http_head.hpp"
#include "bin/vrax-client/proxy_codec/socks5_codec.hpp"
#include "vrax-cloak/frame/open_request.hpp"
#include "vrax-routing/lib/route_log.hpp"

namespace vrax::inbound {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto head_deadline = 5s;
constexpr auto confirm_wait_long = 10s;
constexpr auto confirm_wait_short = 250ms;
constexpr std::string_view connect_label = "open HTTP CONNECT stream";
constexpr std::string_view plain_label = "open HTTP proxy stream";

struct Head {
  Bytes buffer;
  std::size_t head_len = 0;
};

using HeadResult = std::expected<Head, InboundError>;

// after_read takes one read's outcome into the head; nothing returned means
// more must be read.
std::optional<HeadResult> after_read(Head& head, std::size_t used, const asio::error_code& ec, std::size_t n) {
  if (ec && ec != asio::error::eof) return std::unexpected(InboundError::io(ec));
  head.buffer.resize(used + n);
  const auto scan = http::scan_head(head.buffer);
  if (scan.kind == http::HeadScan::Kind::TooLarge)
    return std::unexpected(InboundError::make(InboundErrc::HttpHeadTooLarge));
  if (n == 0) return std::unexpected(InboundError::make(InboundErrc::HttpHeadEof));
  if (scan.kind != http::HeadScan::Kind::Complete) return std::nullopt;
  head.head_len = scan.head_len;
  return std::move(head);
}

// read_head_now reads what has already arrived without waiting: a client
// usually sends its whole head at once, and then no deadline is armed.
std::optional<HeadResult> read_head_now(tcp::socket& client, Head& head) {
  asio::error_code ec;
  if (!client.non_blocking()) client.non_blocking(true, ec);
  if (ec) return std::nullopt;
  head.buffer.resize(http::head_read_chunk);
  const std::size_t n = client.read_some(asio::buffer(head.buffer.data(), http::head_read_chunk), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    head.buffer.clear();
    return std::nullopt;
  }
  return after_read(head, 0, ec, n);
}

asio::awaitable<HeadResult> read_head(tcp::socket& client, Head head) {
  for (;;) {
    const std::size_t used = head.buffer.size();
    head.buffer.resize(used + http::head_read_chunk);
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(head.buffer.data() + used, http::head_read_chunk), nothrow);
    if (auto done = after_read(head, used, ec, n)) co_return std::move(*done);
  }
}

enum class Confirm { Confirmed, TimedOut, Closed };
struct Confirmation {
  Confirm kind;
  Bytes received;
};

asio::awaitable<Confirmation> await_confirmation(mux::Stream& stream, bool confirms_connect) {
  auto first = co_await await_first_reply(stream, confirms_connect ? confirm_wait_long : confirm_wait_short);
  if (!first) co_return Confirmation{confirms_connect ? Confirm::TimedOut : Confirm::Confirmed, {}};
  if (first->kind == mux::StreamRead::Kind::Data) co_return Confirmation{Confirm::Confirmed, std::move(first->data)};
  co_return Confirmation{Confirm::Closed, {}};
}

InboundError not_confirmed(std::string_view which, const std::string& upstream) {
  static_assert(confirm_wait_long == 10s, "the error text names the wait");
  return InboundError::make(InboundErrc::NotConfirmed, std::string(which) + "(" + upstream + ")");
}

InboundError closed_during_setup(std::string_view which, const std::string& upstream) {
  return InboundError::make(InboundErrc::ClosedDuringSetup, std::string(which) + "(" + upstream + ")");
}

// open_confirmed opens the CONNECT stream and waits for the upstream to
// confirm it, retrying once on the fallback upstream when the first tunnel
// closes during the wait.
asio::awaitable<std::expected<std::pair<OpenedStream, Bytes>, InboundError>> open_confirmed(
    const InboundContext& context, const std::string& upstream, const Bytes& request) {
  auto opened = co_await context.tunnels->open_stream(std::string(connect_label), upstream, request);
  if (!opened) co_return std::unexpected(std::move(opened.error()).with_context("open stream failed: "));
  const std::string used = opened->upstream_id.empty() ? upstream : opened->upstream_id;
  auto confirmation = co_await await_confirmation(opened->stream, opened->connect_confirmation);
  if (confirmation.kind == Confirm::Confirmed)
    co_return std::pair{std::move(*opened), std::move(confirmation.received)};
  co_await context.tunnels->record_failure(used);
  if (confirmation.kind == Confirm::TimedOut) co_return std::unexpected(not_confirmed("tunnel", used));

  const auto& fallback = context.config->fallback_upstream;
  if (!fallback || *fallback == used || !context.tunnels->has_pool(*fallback))
    co_return std::unexpected(closed_during_setup("tunnel", used));
  routing::route_log_warning("warn: " + std::string(connect_label) + ": tunnel(" + used +
                             ") closed during HTTP CONNECT setup; retrying fallback tunnel(" + *fallback + ")");
  auto retry = co_await context.tunnels->open_stream(std::string(connect_label), *fallback, request);
  if (!retry) co_return std::unexpected(std::move(retry.error()).with_context("open stream failed: "));
  auto second = co_await await_confirmation(retry->stream, retry->connect_confirmation);
  if (second.kind == Confirm::Confirmed) co_return std::pair{std::move(*retry), std::move(second.received)};
  if (second.kind == Confirm::TimedOut) co_return std::unexpected(not_confirmed("fallback tunnel", *fallback));
  co_return std::unexpected(closed_during_setup("fallback tunnel", *fallback));
}

asio::awaitable<HandlerResult> serve_tunnel(tcp::socket& client, const InboundContext& context,
                                            const http::HttpRequest& request, const TargetAddress& target,
                                            const std::string& upstream) {
  const bool is_connect = request.mode == http::HttpRequest::Mode::Connect;
  const std::size_t first = std::min(request.initial.size(), frame::max_initial_data);
  const ByteSpan initial = ByteSpan(request.initial).first(first);
  const ByteSpan held_back = ByteSpan(request.initial).subspan(first);
  auto open_request = frame::encode_open_request(frame::Command::Connect, target, request.port,
                                                 initial.empty() ? 0 : frame::open_flag_initial_data, initial);
  if (!open_request)
    co_return std::unexpected(InboundError::make(InboundErrc::OpenRequest, open_request.error().to_string())
                                  .with_context("open stream failed: "));

  if (!is_connect) {
    auto opened = co_await context.tunnels->open_stream(std::string(plain_label), upstream, std::move(*open_request));
    if (!opened) co_return std::unexpected(std::move(opened.error()).with_context("open stream failed: "));
    if (!held_back.empty()) {
      if (auto sent = co_await opened->stream.write(held_back); !sent)
        co_return std::unexpected(stream_error(sent.error()));
    }
    co_return co_await tunnel_relay(client, opened->stream);
  }

  auto confirmed = co_await open_confirmed(context, upstream, *open_request);
  if (!confirmed) co_return std::unexpected(confirmed.error());
  auto& [opened, received] = *confirmed;
  if (!held_back.empty()) {
    if (auto sent = co_await opened.stream.write(held_back); !sent)
      co_return std::unexpected(stream_error(sent.error()));
  }
  if (auto ok = co_await write_all(client, http::response_200); !ok) co_return ok;
  co_return co_await tunnel_relay(client, opened.stream, received);
}

}  // namespace

asio::awaitable<std::optional<mux::StreamRead>> await_first_reply(mux::Stream& stream,
                                                                  std::chrono::steady_clock::duration wait) {
  auto raced = co_await (stream.read() || sleep_for(wait));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<HandlerResult> serve_http(tcp::socket& client, const InboundContext& context) {
  const auto deadline = std::chrono::steady_clock::now() + head_deadline;
  Head partial;
  auto head = read_head_now(client, partial);
  if (!head) {
    auto raced = co_await (read_head(client, std::move(partial)) || sleep_until(deadline));
    head = raced.index() == 0 ? std::move(std::get<0>(raced))
                              : std::unexpected(InboundError::make(InboundErrc::HttpHeadTimeout));
  }
  if (!*head) {
    if (auto ok = co_await write_all(client, http::response_408); !ok) co_return ok;
    co_return std::unexpected(head->error());
  }
  const ByteSpan buffer((*head)->buffer);
  auto request = http::parse_request(buffer.first((*head)->head_len), buffer.subspan((*head)->head_len));
  if (!request) co_return co_await write_all(client, http::response_400);

  TargetAddress target = request->target;
  if (std::holds_alternative<Ipv6>(target)) co_return co_await write_all(client, http::response_502);
  if (const auto* v4 = std::get_if<Ipv4>(&target); v4 && socks::is_fake_ip(*v4)) {
    auto name = context.name_for_fake_ip(*v4);
    if (!name) co_return co_await write_all(client, http::response_502);
    target = Domain{std::move(*name)};
  }

  const auto decision = context.decide(target, request->port);
  using Kind = routing::RouteDecision::Kind;
  if (decision.kind == Kind::Block) co_return co_await write_all(client, http::response_403);
  if (decision.kind == Kind::Direct) {
    if (request->mode == http::HttpRequest::Mode::Connect) {
      if (auto ok = co_await write_all(client, http::response_200); !ok) co_return ok;
    }
    auto destination = co_await direct_connect(target, request->port, context.direct_lookup.get(), context.proxy_port);
    if (!destination) co_return std::unexpected(destination.error());
    co_return co_await direct_relay(client, *destination, request->initial);
  }
  co_return co_await serve_tunnel(client, context, *request, target, decision.upstream);
}

}  // namespace vrax::inbound
