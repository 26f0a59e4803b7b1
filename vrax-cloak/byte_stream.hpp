// byte_stream: an ordered, reliable byte stream that the tunnel layers stack
// on. The TLS client's application-data layer implements it; the cloak record
// reader and writer, and so the multiplexer, only see this interface.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>

#include "vrax-core/bytes.hpp"
#include "vrax-core/io_error.hpp"

namespace vrax::cloak {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // read_exact fills `into` completely, or fails (a short stream is an error).
  virtual asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) = 0;
  // read_bytes reads exactly n bytes into a new buffer. Streams that hold
  // received data can build it without clearing it first.
  virtual asio::awaitable<std::expected<Bytes, IoError>> read_bytes(std::size_t n) {
    Bytes out(n);
    auto got = co_await read_exact(out);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return out;
  }
  // write_all writes every byte and flushes. Callers serialise their writes.
  virtual asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) = 0;
  // close ends the stream at once; pending operations complete with errors.
  virtual void close() = 0;
};

}  // namespace vrax::cloak
