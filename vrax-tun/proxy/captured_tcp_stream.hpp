// CapturedTcpStream: one TCP connection that the TUN endpoint terminated, seen
// by its relay as a byte stream. The application is the local program that
// opened the connection; it never receives a RST from us.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/packet/flow_key.hpp"

namespace vrax::tun {

enum class CapturedStreamError {
  Reset,  // the application reset the connection, or it was replaced or evicted
  Gone,   // the packet path ended (the TUN device closed)
};

std::string_view to_string(CapturedStreamError error);

class CapturedTcpStream {
 public:
  virtual ~CapturedTcpStream() = default;

  // flow: source = the local application, destination = where it connected.
  virtual const FlowKey& flow() const = 0;
  // read waits for the next bytes the application sent; an empty result is
  // the end of its stream (FIN).
  virtual asio::awaitable<std::expected<Bytes, CapturedStreamError>> read() = 0;
  // write waits until every byte is queued for the application.
  virtual asio::awaitable<std::expected<void, CapturedStreamError>> write(ByteSpan data) = 0;
  // shutdown_write sends a FIN after the bytes already written.
  virtual void shutdown_write() = 0;
  // close ends the connection from our side: FIN after what was written, and
  // whatever the application still sends is acknowledged and dropped.
  virtual void close() = 0;
};

}  // namespace vrax::tun
