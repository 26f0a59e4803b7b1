// FakeTunDevice: a TUN device in memory. The test injects the packets the
// application would send and takes what the client writes back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tun_device.hpp"
#include "vrax-core/bytes.hpp"

namespace tun_test {

class FakeTunDevice final : public vrax::platform::TunDevice {
 public:
  const std::string& name() const override { return name_; }

  std::expected<std::size_t, vrax::platform::TunIoError> read_packet(std::span<std::byte> buffer) override {
    std::unique_lock lock(mutex_);
    incoming_ready_.wait(lock, [this] { return !incoming_.empty() || ended_; });
    if (incoming_.empty()) return std::unexpected(*ended_);
    const auto packet = std::move(incoming_.front());
    incoming_.pop_front();
    const auto n = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), n);
    return n;
  }
  std::expected<void, vrax::platform::TunIoError> write_packet(std::span<const std::byte> packet) override {
    std::lock_guard lock(mutex_);
    const auto* at = reinterpret_cast<const std::uint8_t*>(packet.data());
    written_.emplace_back(at, at + packet.size());
    written_ready_.notify_all();
    return {};
  }
  void shutdown() override { end(vrax::platform::TunIoError::Closed); }

  // end makes the reader stop with `why` once the injected packets are read.
  void end(vrax::platform::TunIoError why) {
    std::lock_guard lock(mutex_);
    if (!ended_) ended_ = why;
    incoming_ready_.notify_all();
  }
  void inject(vrax::Bytes packet) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(packet));
    incoming_ready_.notify_all();
  }
  // next_written waits for the next packet the client wrote.
  std::optional<vrax::Bytes> next_written(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!written_ready_.wait_for(lock, limit, [this] { return !written_.empty(); })) return std::nullopt;
    auto packet = std::move(written_.front());
    written_.pop_front();
    return packet;
  }

 private:
  std::string name_ = "fake0";
  std::mutex mutex_;
  std::condition_variable incoming_ready_;
  std::condition_variable written_ready_;
  std::deque<vrax::Bytes> incoming_;
  std::deque<vrax::Bytes> written_;
  std::optional<vrax::platform::TunIoError> ended_;
};

}  // namespace tun_test
