#include "bin/vrax-client/tun/captured_relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "vrax-core/counters.hpp"

namespace vrax::client::tun {

namespace {

using asio::ip::tcp;
using inbound::InboundErrc;
using inbound::InboundError;
using inbound::RelayResult;
using vrax::tun::CapturedTcpStream;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// One read from a direct socket; the captured stream copies it on into its
// own send queue, so the buffer is reused at once.
constexpr std::size_t socket_chunk = 65'536;

asio::awaitable<RelayResult> application_to_tunnel(CapturedTcpStream& application, mux::Stream& stream) {
  for (;;) {
    auto chunk = co_await application.read();
    if (!chunk) co_return std::unexpected(captured_error(chunk.error()));
    if (chunk->empty()) {
      if (auto fin = co_await stream.shutdown(); !fin) co_return std::unexpected(inbound::stream_error(fin.error()));
      co_return RelayResult{};
    }
    if (auto sent = co_await stream.write(*chunk); !sent)
      co_return std::unexpected(inbound::stream_error(sent.error()));
    increment(Counter::DataBytesSent, chunk->size());
  }
}

asio::awaitable<RelayResult> tunnel_to_application(mux::Stream& stream, CapturedTcpStream& application) {
  for (;;) {
    auto item = co_await stream.read();
    switch (item.kind) {
      case mux::StreamRead::Kind::Data:
        if (auto ok = co_await application.write(item.data); !ok) co_return std::unexpected(captured_error(ok.error()));
        increment(Counter::DataBytesReceived, item.data.size());
        break;
      case mux::StreamRead::Kind::End: application.shutdown_write(); co_return RelayResult{};
      case mux::StreamRead::Kind::Reset:
        co_return std::unexpected(
            InboundError::make(InboundErrc::StreamReset, {}, std::make_error_code(std::errc::connection_reset)));
      case mux::StreamRead::Kind::Closed: co_return std::unexpected(inbound::stream_error(mux::MuxError::closed()));
    }
  }
}

asio::awaitable<RelayResult> application_to_socket(CapturedTcpStream& application, tcp::socket& remote) {
  for (;;) {
    auto chunk = co_await application.read();
    if (!chunk) co_return std::unexpected(captured_error(chunk.error()));
    if (chunk->empty()) {
      asio::error_code ignored;  // the remote may be gone already; its read side reports that
      remote.shutdown(tcp::socket::shutdown_send, ignored);
      co_return RelayResult{};
    }
    auto [ec, n] = co_await asio::async_write(remote, asio::buffer(*chunk), nothrow);
    if (ec) co_return std::unexpected(InboundError::io(ec));
    increment(Counter::DataBytesSent, n);
  }
}

asio::awaitable<RelayResult> socket_to_application(tcp::socket& remote, CapturedTcpStream& application) {
  // Allocated at the first readable moment: idle connections hold nothing.
  std::unique_ptr<std::uint8_t[]> buffer;
  for (;;) {
    if (!buffer) {
      auto [ec] = co_await remote.async_wait(tcp::socket::wait_read, nothrow);
      if (ec) co_return std::unexpected(InboundError::io(ec));
      buffer = std::make_unique_for_overwrite<std::uint8_t[]>(socket_chunk);
    }
    auto [ec, n] = co_await remote.async_read_some(asio::buffer(buffer.get(), socket_chunk), nothrow);
    if (ec == asio::error::eof) {
      application.shutdown_write();
      co_return RelayResult{};
    }
    if (ec) co_return std::unexpected(InboundError::io(ec));
    if (auto ok = co_await application.write(ByteSpan(buffer.get(), n)); !ok)
      co_return std::unexpected(captured_error(ok.error()));
    increment(Counter::DataBytesReceived, n);
  }
}

}  // namespace

InboundError captured_error(vrax::tun::CapturedStreamError error) {
  return InboundError::make(error == vrax::tun::CapturedStreamError::Reset ? InboundErrc::ApplicationReset
                                                                           : InboundErrc::PacketPathGone);
}

asio::awaitable<RelayResult> relay_with_tunnel(CapturedTcpStream& application, mux::Stream& stream) {
  co_return co_await inbound::join_directions(application_to_tunnel(application, stream),
                                              tunnel_to_application(stream, application));
}

asio::awaitable<RelayResult> relay_with_socket(CapturedTcpStream& application, tcp::socket& remote) {
  co_return co_await inbound::join_directions(application_to_socket(application, remote),
                                              socket_to_application(remote, application));
}

}  // namespace vrax::client::tun
