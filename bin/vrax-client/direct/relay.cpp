#include "bin/vrax-client/direct/relay.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>

#include "vrax-core/counters.hpp"

namespace vrax::inbound {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A direction's buffer starts small and grows while reads fill it, so bulk
// transfers take few system calls and quiet connections hold little.
constexpr std::size_t small_buffer = 8'192;
constexpr std::size_t large_buffer = 262'144;

// Both directions run on the caller's strand, so the count needs no lock.
struct JoinState {
  int running = 2;
};

asio::awaitable<RelayResult> until_both(asio::awaitable<RelayResult> direction, JoinState& join) {
  auto result = co_await std::move(direction);
  if (!result || --join.running == 0) co_return result;
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(nothrow);  // the race cancels this once the other direction ends
  co_return result;
}

void shutdown_send(tcp::socket& socket) {
  asio::error_code ignored;  // the peer may be gone already; the read side reports that
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// relay_buffer holds nothing until the first readable moment. A read that
// fills it doubles it up to large_buffer; a read that would have fitted the
// small size brings it back there.
class RelayBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  bool allocated() const { return data_ != nullptr; }
  void allocate(std::size_t size) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    size_ = size;
  }
  void after_read(std::size_t n) {
    if (n == size_ && size_ < large_buffer) allocate(std::min(size_ * 2, large_buffer));
    else if (n <= small_buffer && size_ > small_buffer) allocate(small_buffer);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

asio::awaitable<std::expected<ByteSpan, asio::error_code>> read_some(tcp::socket& from, RelayBuffer& buffer) {
  if (!buffer.allocated()) {
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
    if (ec) co_return std::unexpected(ec);
    buffer.allocate(small_buffer);
  }
  auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()), nothrow);
  if (ec) co_return std::unexpected(ec);
  co_return ByteSpan(buffer.data(), n);
}

asio::awaitable<RelayResult> write_all(tcp::socket& to, ByteSpan data) {
  auto [ec, n] = co_await asio::async_write(to, asio::buffer(data.data(), data.size()), nothrow);
  if (ec) co_return std::unexpected(InboundError::io(ec));
  co_return RelayResult{};
}

asio::awaitable<RelayResult> pump_socket(tcp::socket& from, tcp::socket& to, std::uint64_t& copied) {
  RelayBuffer buffer;
  for (;;) {
    auto got = co_await read_some(from, buffer);
    if (!got) {
      if (got.error() == asio::error::eof) {
        shutdown_send(to);
        co_return RelayResult{};
      }
      co_return std::unexpected(InboundError::io(got.error()));
    }
    if (auto ok = co_await write_all(to, *got); !ok) co_return ok;
    copied += got->size();
    buffer.after_read(got->size());
  }
}

asio::awaitable<RelayResult> client_to_stream(tcp::socket& client, mux::Stream& stream) {
  RelayBuffer buffer;
  for (;;) {
    auto got = co_await read_some(client, buffer);
    if (!got) {
      if (got.error() != asio::error::eof) co_return std::unexpected(InboundError::io(got.error()));
      if (auto fin = co_await stream.shutdown(); !fin) co_return std::unexpected(stream_error(fin.error()));
      co_return RelayResult{};
    }
    if (auto sent = co_await stream.write(*got); !sent) co_return std::unexpected(stream_error(sent.error()));
    increment(Counter::DataBytesSent, got->size());
    buffer.after_read(got->size());
  }
}

asio::awaitable<RelayResult> stream_to_client(mux::Stream& stream, tcp::socket& client) {
  for (;;) {
    auto item = co_await stream.read();
    switch (item.kind) {
      case mux::StreamRead::Kind::Data:
        if (auto ok = co_await write_all(client, item.data); !ok) co_return ok;
        increment(Counter::DataBytesReceived, item.data.size());
        break;
      case mux::StreamRead::Kind::End: shutdown_send(client); co_return RelayResult{};
      case mux::StreamRead::Kind::Reset:
        co_return std::unexpected(
            InboundError::make(InboundErrc::StreamReset, {}, std::make_error_code(std::errc::connection_reset)));
      case mux::StreamRead::Kind::Closed: co_return std::unexpected(stream_error(mux::MuxError::closed()));
    }
  }
}

}  // namespace

asio::awaitable<RelayResult> join_directions(asio::awaitable<RelayResult> a, asio::awaitable<RelayResult> b) {
  JoinState join;
  auto done = co_await (until_both(std::move(a), join) || until_both(std::move(b), join));
  co_return done.index() == 0 ? std::get<0>(std::move(done)) : std::get<1>(std::move(done));
}

InboundError stream_error(const mux::MuxError& error) {
  const auto kind = error.kind == mux::MuxError::Kind::Closed ? InboundErrc::TunnelGone : InboundErrc::Tunnel;
  return InboundError::make(kind, error.to_string(), error.transport_code);
}

asio::awaitable<RelayResult> direct_relay(tcp::socket& client, tcp::socket& destination, ByteSpan initial) {
  if (!initial.empty()) {
    if (auto ok = co_await write_all(destination, initial); !ok) co_return ok;
    increment(Counter::DataBytesSent, initial.size());
  }
  std::uint64_t sent = 0, received = 0;
  auto result =
      co_await join_directions(pump_socket(client, destination, sent), pump_socket(destination, client, received));
  increment(Counter::DataBytesSent, sent);
  increment(Counter::DataBytesReceived, received);
  co_return result;
}

asio::awaitable<RelayResult> tunnel_relay(tcp::socket& client, mux::Stream& stream, ByteSpan received) {
  if (!received.empty()) {
    if (auto ok = co_await write_all(client, received); !ok) co_return ok;
    increment(Counter::DataBytesReceived, received.size());
  }
  co_return co_await join_directions(client_to_stream(client, stream), stream_to_client(stream, client));
}

}  // namespace vrax::inbound
