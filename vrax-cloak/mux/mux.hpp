// The stream multiplexer: many byte streams and one control channel over one
// tunnel connection. The protocol lives in the Engine (engine.hpp); this is
// its driver. Reader, writer and keep-alive coroutines on one strand move
// bytes between the byte stream and the engine; handles call the engine under
// one lock and wait on their own signals, so any task on any thread may use
// any stream.
//
// Frames go out in queue order, one cloak record each. While a receive window
// is full the reader waits until a read or a drop makes room.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vrax-cloak/byte_stream.hpp"
#include "vrax-cloak/frame/frame_error.hpp"
#include "vrax-cloak/mux/engine.hpp"
#include "vrax-core/bytes.hpp"

namespace vrax::mux {

using frame::MuxError;

namespace detail {
struct ConnectionState;
struct StreamEntry;
struct UserToken;
}  // namespace detail

// Stream: one multiplexed stream. Move-only; destroying it drops the stream
// (a RESET unless shutdown() ran, queued data discarded).
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  std::uint32_t id() const;
  // read yields Data, then End or Reset once the peer is done; Closed when
  // the connection is gone and everything queued has been read. A cancelled
  // read yields Closed and leaves what is queued for the next read.
  asio::awaitable<StreamRead> read();
  // write splits `data` into as many DATA frames as it takes.
  asio::awaitable<std::expected<void, MuxError>> write(ByteSpan data);
  // shutdown sends FIN once; later calls do nothing.
  asio::awaitable<std::expected<void, MuxError>> shutdown();
  StreamBacklog backlog() const;

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::UserToken> owner, std::shared_ptr<detail::StreamEntry> entry);
  void drop();

  std::shared_ptr<detail::UserToken> owner_;
  std::shared_ptr<detail::StreamEntry> entry_;
};

struct AcceptedStream {
  Stream stream;
  Bytes open_payload;  // the peer's OpenRequest, undecoded
};

// Connection: a shared handle. The dispatcher stops on any transport or
// framing error, on close(), or when no Connection or Stream handle is left.
class Connection {
 public:
  static Connection start(const asio::any_io_executor& ex, std::unique_ptr<cloak::ByteStream> transport,
                          MuxSettings settings);

  // open registers the next stream id and queues OPEN with `request` as
  // payload; it does not wait for the peer.
  asio::awaitable<std::expected<Stream, MuxError>> open(ByteSpan request);
  // send_control queues one encoded ControlFrame on stream 0.
  asio::awaitable<std::expected<void, MuxError>> send_control(ByteSpan frame);
  // recv_control yields the next control payload; nothing once stopped.
  asio::awaitable<std::optional<Bytes>> recv_control();
  // accept yields the next stream the peer opened; nothing once stopped.
  asio::awaitable<std::optional<AcceptedStream>> accept();

  bool alive() const;
  std::uint32_t active_streams() const;
  // stop_reason: why the dispatcher stopped (empty while it runs).
  std::optional<MuxError> stop_reason() const;
  void close();

 private:
  explicit Connection(std::shared_ptr<detail::UserToken> owner) : owner_(std::move(owner)) {}
  detail::ConnectionState& state() const;

  std::shared_ptr<detail::UserToken> owner_;
};

}  // namespace vrax::mux
