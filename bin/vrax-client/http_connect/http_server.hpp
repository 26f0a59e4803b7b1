// The HTTP side of the proxy port: CONNECT tunnels and plain forward
// proxying (absolute-form requests rewritten to origin form), routed direct
// or through a tunnel stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>

#include "bin/vrax-client/direct/connection_io.hpp"
#include "bin/vrax-client/direct/inbound_context.hpp"
#include "vrax-cloak/mux/mux.hpp"

namespace vrax::inbound {

// serve_http runs one classified connection to its end; run it on the
// connection's strand.
asio::awaitable<HandlerResult> serve_http(asio::ip::tcp::socket& client, const InboundContext& context);

// await_first_reply: the stream's first item, or nothing when `wait` passes first.
asio::awaitable<std::optional<mux::StreamRead>> await_first_reply(mux::Stream& stream,
                                                                  std::chrono::steady_clock::duration wait);

}  // namespace vrax::inbound
