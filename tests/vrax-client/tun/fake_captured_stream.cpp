/*
 * Stands in for a captured TCP stream so that a test can play the application's side. What the
 * test sends goes through a channel to read(), and what the relay writes, along with its shutdown
 * and close, is recorded under a mutex. Each such change wakes the wait functions, which give up
 * after ten seconds.
 */
#include "tests/vrax-client/tun/fake_captured_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

namespace tun_relay_test {

using vrax::Bytes;
using vrax::ByteSpan;
using vrax::tun::CapturedStreamError;

namespace {
// Room for every chunk a test sends before the relay reads any.
constexpr std::size_t channel_capacity = 4'096;
}  // namespace

FakeCapturedStream::FakeCapturedStream(asio::any_io_executor executor, vrax::tun::FlowKey flow)
    : flow_(flow), incoming_(executor, channel_capacity) {}

asio::awaitable<std::expected<Bytes, CapturedStreamError>> FakeCapturedStream::read() {
  auto [ec, item] = co_await incoming_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(CapturedStreamError::Gone);  // cancelled
  // An end of stream is a successful read of zero bytes, while a reset is an error.
  switch (item.kind) {
    case Item::Kind::Data: co_return std::move(item.data);
    case Item::Kind::Fin: co_return Bytes{};
    case Item::Kind::Reset: co_return std::unexpected(CapturedStreamError::Reset);
  }
  co_return std::unexpected(CapturedStreamError::Gone);
}

asio::awaitable<std::expected<void, CapturedStreamError>> FakeCapturedStream::write(ByteSpan data) {
  {
    std::lock_guard lock(mutex_);
    received_.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
  co_return std::expected<void, CapturedStreamError>{};
}

void FakeCapturedStream::shutdown_write() {
  {
    std::lock_guard lock(mutex_);
    fin_received_ = true;
  }
  changed_.notify_all();
}

void FakeCapturedStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void FakeCapturedStream::push(Item item) {
  // Never waits for room: a full channel throws in the test instead of blocking it.
  if (!incoming_.try_send(asio::error_code{}, std::move(item))) throw std::runtime_error("fake stream: channel full");
}

void FakeCapturedStream::send(std::string_view data) {
  // Empty data would reach the reader as zero bytes, which looks the same as send_fin.
  const auto bytes = vrax::as_bytes(data);
  push({Item::Kind::Data, Bytes(bytes.begin(), bytes.end())});
}
void FakeCapturedStream::send_fin() { push({Item::Kind::Fin, {}}); }
void FakeCapturedStream::send_reset() { push({Item::Kind::Reset, {}}); }

std::string FakeCapturedStream::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
bool FakeCapturedStream::fin_received() const {
  std::lock_guard lock(mutex_);
  return fin_received_;
}
bool FakeCapturedStream::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeCapturedStream::wait_closed() {
  return wait_until([this] { return closed_; });
}
bool FakeCapturedStream::wait_fin() {
  return wait_until([this] { return fin_received_; });
}
bool FakeCapturedStream::wait_received(std::size_t size) {
  return wait_until([this, size] { return received_.size() >= size; });
}

bool FakeCapturedStream::wait_until(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so predicates read the fields directly; calling closed() or
  // received() there would lock the mutex a second time.
  return changed_.wait_for(lock, std::chrono::seconds(10), done);
}

}  // namespace tun_relay_test
