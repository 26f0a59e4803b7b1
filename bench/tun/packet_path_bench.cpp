// Throughput of the whole TUN packet path from a relay to the application:
// stream writes cross to the ingress strand, the endpoint cuts segments, the
// send thread writes them to the device, and the device answers each one
// with an acknowledgement through the receive thread and the ingress task,
// as an application with an open window would. No kernel is involved.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "vrax-tun/packet/dispatch.hpp"
#include "vrax-tun/proxy/packet_path.hpp"

namespace {

using namespace vrax;
using namespace vrax::tun;

const FlowKey flow{{{10, 7, 0, 2}}, 40000, {{198, 51, 100, 1}}, 443};
constexpr std::uint32_t app_isn = 100;

// AckingDevice plays the application: it completes the handshake and
// acknowledges every segment the client writes.
class AckingDevice final : public platform::TunDevice {
 public:
  const std::string& name() const override { return name_; }

  std::expected<std::size_t, platform::TunIoError> read_packet(std::span<std::byte> buffer) override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !incoming_.empty() || closed_; });
    if (incoming_.empty()) return std::unexpected(platform::TunIoError::Closed);
    const auto packet = std::move(incoming_.front());
    incoming_.pop_front();
    std::memcpy(buffer.data(), packet.data(), packet.size());
    return packet.size();
  }

  std::expected<void, platform::TunIoError> write_packet(std::span<const std::byte> packet) override {
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
    auto in = dispatch_packet(bytes);
    if (!in || !std::holds_alternative<TcpSegment>(*in)) return {};
    const auto& segment = std::get<TcpSegment>(*in);
    std::uint32_t ack = segment.seq + static_cast<std::uint32_t>(segment.payload.size());
    if (segment.has(tcp_flags::syn) || segment.has(tcp_flags::fin)) ack += 1;
    if (ack == segment.seq) return {};  // a bare acknowledgement needs no answer
    inject(*build_tcp_segment({.key = flow, .seq = app_isn + 1, .ack = ack, .flags = tcp_flags::ack}));
    return {};
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

  void inject(Bytes packet) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(packet));
    ready_.notify_all();
  }

 private:
  std::string name_ = "bench0";
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Bytes> incoming_;
  bool closed_ = false;
};

void bm_packet_path_relay_to_application(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto device = std::make_shared<AckingDevice>();
  std::promise<std::shared_ptr<CapturedTcpStream>> accepted;
  std::promise<void> ended;
  start_packet_path(
      io.get_executor(), device, {}, [&](std::shared_ptr<CapturedTcpStream> s) { accepted.set_value(std::move(s)); },
      {}, [&] { ended.set_value(); });
  std::thread runner([&io] { io.run(); });
  device->inject(*build_tcp_segment({.key = flow, .seq = app_isn, .flags = tcp_flags::syn, .mss = 1460}));
  auto stream = accepted.get_future().get();

  const Bytes chunk(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto written = asio::co_spawn(io, stream->write(chunk), asio::use_future).get();
    if (!written) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));

  stream.reset();
  device->shutdown();
  ended.get_future().wait();
  work.reset();
  runner.join();
}
BENCHMARK(bm_packet_path_relay_to_application)->Arg(16 * 1024)->Arg(256 * 1024)->UseRealTime();

}  // namespace
