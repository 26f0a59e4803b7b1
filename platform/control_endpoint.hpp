// The control endpoint: a local, owner-only channel for the front-end. On
// Linux a Unix stream socket; on Windows the named pipe.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "vrax-core/bytes.hpp"
#include "vrax-core/io_error.hpp"

namespace vrax::platform {

// control_connection carries one request and one response.
class ControlConnection {
 public:
  virtual ~ControlConnection() = default;
  virtual asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> into) = 0;
  virtual asio::awaitable<std::expected<void, IoError>> write_all(ByteSpan data) = 0;
};

// control_listener is one server instance: it yields connected clients of
// the owning user only.
class ControlListener {
 public:
  virtual ~ControlListener() = default;
  virtual asio::awaitable<std::expected<std::unique_ptr<ControlConnection>, IoError>> accept() = 0;
};

// control_endpoint_path: $VRAX_CONTROL_PATH, else the per-user default.
std::string control_endpoint_path();

// open_control_listener creates the endpoint at `path`. A stale endpoint of
// the same user is replaced; anything else at that path is left alone.
std::expected<std::unique_ptr<ControlListener>, IoError> open_control_listener(asio::any_io_executor executor,
                                                                               const std::string& path);

// connect_control opens a client connection (used by vrax-ctl and tests). It
// refuses, before anything is sent, an endpoint that another user could have
// made: the per-user default's directory must be private and ours, and the
// listening process must be of this user.
asio::awaitable<std::expected<std::unique_ptr<ControlConnection>, IoError>> connect_control(const std::string& path);

}  // namespace vrax::platform
