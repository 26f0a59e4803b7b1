// The TUN device that captures the machine's IPv4 traffic: whole IP packets
// in and out, no link header. On Linux it is `/dev/net/tun`; the reads and
// writes block, so the dedicated receive and send threads call them, never
// the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vrax::platform {

// The step of opening the device that failed; its text names the real call.
enum class TunOpenStep {
  InvalidName,      // empty, too long for an interface name, or with a '/', ':' or space
  OpenControl,      // opening /dev/net/tun
  SetInterface,     // the TUNSETIFF request that creates or attaches the interface
  CreateWakeEvent,  // the event that wakes a blocked reader at shutdown
  SetMtu,           // the SIOCSIFMTU request that gives the interface its MTU
};

struct TunOpenError {
  TunOpenStep step = TunOpenStep::OpenControl;
  std::error_code code;  // empty for InvalidName
};

// to_string: "opening /dev/net/tun failed: No such file or directory (os error 2)".
std::string to_string(const TunOpenError& error);

// tun_open_failure_line: the one standard-error line of a failed start, with
// the configured interface name.
std::string tun_open_failure_line(std::string_view interface_name, const TunOpenError& error);

// Why a read or write on an open device ended.
enum class TunIoError {
  Closed,      // shutdown() was called, or the interface went away
  WouldBlock,  // a write found no room; the packet is dropped
  Failed,      // any other error of the device
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // name: the kernel's name of the interface (the configured one).
  virtual const std::string& name() const = 0;
  // read_packet waits for the next packet and copies it into `buffer`, which
  // should hold 65535 bytes; a longer packet is cut to the buffer's size.
  virtual std::expected<std::size_t, TunIoError> read_packet(std::span<std::byte> buffer) = 0;
  // write_packet hands one whole IP packet to the system without waiting.
  virtual std::expected<void, TunIoError> write_packet(std::span<const std::byte> packet) = 0;
  // takes_super_segments: the system cuts a large TCP packet into segments
  // itself, so one write_super_segment replaces a write per segment.
  virtual bool takes_super_segments() const { return false; }
  // write_super_segment hands over one IPv4 TCP packet whose payload the
  // system cuts into segments of `segment_size` bytes; its TCP checksum field
  // holds the pseudo-header's sum only, and the system completes each
  // segment's. Only for a device that takes_super_segments().
  virtual std::expected<void, TunIoError> write_super_segment(std::span<const std::byte> /*packet*/,
                                                              std::uint16_t /*segment_size*/) {
    return std::unexpected(TunIoError::Failed);
  }
  // shutdown wakes a reader blocked in read_packet; every later read is Closed.
  // Safe to call from any thread, more than once.
  virtual void shutdown() = 0;
};

// open_tun_device creates the interface named `interface_name`, or attaches
// to it when it already exists (left by an earlier run, or made persistent
// by the administrator). With `mtu` the interface gets that MTU, so that the
// applications' segments match the sizes the TCP endpoint derives from it.
std::expected<std::unique_ptr<TunDevice>, TunOpenError> open_tun_device(std::string_view interface_name,
                                                                        std::optional<std::uint32_t> mtu = {});

}  // namespace vrax::platform
