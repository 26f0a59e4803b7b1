// FakeCapturedStream: a captured TCP connection in memory. The test plays the
// application from its own thread (send, send_fin, send_reset) and looks at
// what the relay did to it (received, fin_received, closed). A pending read
// honours cancellation, as the relay's race of two directions needs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "vrax-tun/proxy/captured_tcp_stream.hpp"

namespace tun_relay_test {

class FakeCapturedStream final : public vrax::tun::CapturedTcpStream {
 public:
  FakeCapturedStream(asio::any_io_executor executor, vrax::tun::FlowKey flow);

  const vrax::tun::FlowKey& flow() const override { return flow_; }
  asio::awaitable<std::expected<vrax::Bytes, vrax::tun::CapturedStreamError>> read() override;
  asio::awaitable<std::expected<void, vrax::tun::CapturedStreamError>> write(vrax::ByteSpan data) override;
  void shutdown_write() override;
  void close() override;

  // The application's side, in the order called.
  void send(std::string_view data);
  void send_fin();
  void send_reset();

  std::string received() const;
  bool fin_received() const;
  bool closed() const;
  // The waits give up after 10 s and return false then.
  bool wait_closed();
  bool wait_fin();
  bool wait_received(std::size_t size);

 private:
  struct Item {
    enum class Kind { Data, Fin, Reset } kind;
    vrax::Bytes data;
  };
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Item)>;
  void push(Item item);
  bool wait_until(const std::function<bool()>& done);  // `done` runs under the lock

  vrax::tun::FlowKey flow_;
  Channel incoming_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  bool fin_received_ = false;
  bool closed_ = false;
};

}  // namespace tun_relay_test
