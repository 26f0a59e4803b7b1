#include "platform/tun_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/virtio_net_header.hpp"

namespace vrax::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == ':' || c == '\0' || c == ' ' || c == '\t' || c == '\n') return false;
  }
  return true;
}

class LinuxTunDevice final : public TunDevice {
 public:
  // With `framed` every packet each way has a virtio-net header in front;
  // `offload` says the system accepted segmentation offload too.
  LinuxTunDevice(std::string name, int tun_fd, int wake_fd, bool framed, bool offload)
      : name_(std::move(name)), tun_fd_(tun_fd), wake_fd_(wake_fd), framed_(framed), offload_(offload) {}
  ~LinuxTunDevice() override {
    ::close(tun_fd_);
    ::close(wake_fd_);
  }
  LinuxTunDevice(const LinuxTunDevice&) = delete;
  LinuxTunDevice& operator=(const LinuxTunDevice&) = delete;

  const std::string& name() const override { return name_; }

  std::expected<std::size_t, TunIoError> read_packet(std::span<std::byte> buffer) override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return std::unexpected(TunIoError::Closed);
      // The descriptor is non-blocking: a busy device is drained without a
      // wait per packet, and an idle one sleeps in poll beside the wake event.
      const auto n = receive(buffer);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(errno == EBADFD ? TunIoError::Closed : TunIoError::Failed);
      pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(TunIoError::Failed);
      if (fds[1].revents != 0) return std::unexpected(TunIoError::Closed);
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return std::unexpected(TunIoError::Closed);
    }
  }

  std::expected<void, TunIoError> write_packet(std::span<const std::byte> packet) override {
    return send(packet, VirtioNetHeader{});
  }

  bool takes_super_segments() const override { return offload_; }

  std::expected<void, TunIoError> write_super_segment(std::span<const std::byte> packet,
                                                      std::uint16_t segment_size) override {
    const auto header = tcp_super_segment_header(packet, segment_size);
    if (!offload_ || !header) return std::unexpected(TunIoError::Failed);
    return send(packet, *header);
  }

  void shutdown() override {
    closed_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  // receive reads one packet without its virtio-net header, which only says
  // how the system would cut or checksum it: a large TCP packet or a partial
  // checksum is taken as it is, as nothing here checks transport checksums.
  ssize_t receive(std::span<std::byte> buffer) {
    if (!framed_) return ::read(tun_fd_, buffer.data(), buffer.size());
    std::array<std::byte, virtio_net_header_len> header;
    iovec parts[2] = {{header.data(), header.size()}, {buffer.data(), buffer.size()}};
    const auto n = ::readv(tun_fd_, parts, 2);
    if (n < 0) return n;
    return n < static_cast<ssize_t>(header.size()) ? 0 : n - static_cast<ssize_t>(header.size());
  }

  std::expected<void, TunIoError> send(std::span<const std::byte> packet, const VirtioNetHeader& header) {
    auto encoded = encode(header);
    // The system only reads the buffers.
    iovec parts[2] = {{encoded.data(), encoded.size()}, {const_cast<std::byte*>(packet.data()), packet.size()}};
    for (;;) {
      const auto n = framed_ ? ::writev(tun_fd_, parts, 2) : ::write(tun_fd_, packet.data(), packet.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) return std::unexpected(TunIoError::WouldBlock);
      return std::unexpected(errno == EBADFD || errno == EIO ? TunIoError::Closed : TunIoError::Failed);
    }
  }

  std::string name_;
  int tun_fd_;
  int wake_fd_;
  const bool framed_;
  const bool offload_;
  std::atomic<bool> closed_{false};
};

// set_mtu gives the interface `request` names its MTU; the request goes
// through an ordinary socket, as the TUN descriptor does not take it.
std::expected<void, std::error_code> set_mtu(ifreq request, std::uint32_t mtu) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return std::unexpected(last_error());
  request.ifr_mtu = static_cast<int>(mtu);
  const bool ok = ::ioctl(control, SIOCSIFMTU, &request) == 0;
  const auto error = last_error();
  ::close(control);
  if (!ok) return std::unexpected(error);
  return {};
}

// enable_offload: with virtio-net headers on the descriptor one write may
// carry a TCP packet that the system cuts into segments. The system may then
// hand over large TCP packets and partial checksums too (TSO4, CSUM), which
// saves it the segmenting and summing on the way in. False when it refuses.
bool enable_offload(int tun_fd) {
  const int header_len = static_cast<int>(virtio_net_header_len);
  if (::ioctl(tun_fd, TUNSETVNETHDRSZ, &header_len) != 0) return false;
  return ::ioctl(tun_fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) == 0;
}

}  // namespace

std::expected<std::unique_ptr<TunDevice>, TunOpenError> open_tun_device(std::string_view interface_name,
                                                                        std::optional<std::uint32_t> mtu) {
  if (!valid_interface_name(interface_name)) return std::unexpected(TunOpenError{TunOpenStep::InvalidName, {}});
  const int tun_fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun_fd < 0) return std::unexpected(TunOpenError{TunOpenStep::OpenControl, last_error()});
  ifreq request{};
  std::memcpy(request.ifr_name, interface_name.data(), interface_name.size());
  // An existing interface of this name is attached to, not created again.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool vnet_header = ::ioctl(tun_fd, TUNSETIFF, &request) == 0;
  if (!vnet_header) {
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(tun_fd, TUNSETIFF, &request) != 0) {
      const auto error = last_error();
      ::close(tun_fd);
      return std::unexpected(TunOpenError{TunOpenStep::SetInterface, error});
    }
  }
  const bool offload = vnet_header && enable_offload(tun_fd);
  if (mtu) {
    if (auto set = set_mtu(request, *mtu); !set) {
      ::close(tun_fd);
      return std::unexpected(TunOpenError{TunOpenStep::SetMtu, set.error()});
    }
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const auto error = last_error();
    ::close(tun_fd);
    return std::unexpected(TunOpenError{TunOpenStep::CreateWakeEvent, error});
  }
  return std::make_unique<LinuxTunDevice>(std::string(interface_name), tun_fd, wake_fd, vnet_header, offload);
}

}  // namespace vrax::platform
