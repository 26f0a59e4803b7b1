#include "vrax-dns/resolver/direct_resolver.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <unordered_map>

#include "vrax-dns/lookup/udp_query.hpp"
#include "vrax-dns/wire/dns_message.hpp"

namespace vrax::dns {
namespace {

using asio::ip::udp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t response_buffer_len = 1500;
using Kind = DirectLookupError::Kind;

// One server's socket and the queries waiting on it, by ID. Only touched on
// the strand.
class ServerChannel : public std::enable_shared_from_this<ServerChannel> {
 public:
  ServerChannel(asio::any_io_executor strand, SocketAddress server)
      : server_(server), endpoint_(udp_endpoint(server)), socket_(strand) {}

  asio::awaitable<DirectLookupResult> ask(const std::string& name, std::chrono::milliseconds wait) {
    if (auto ok = open(); !ok) co_return std::unexpected(ok.error());
    std::uint16_t id = random_query_id();
    for (int tries = 0; waiting_.contains(id) && tries < 16; ++tries) id = random_query_id();
    if (waiting_.contains(id)) co_return std::unexpected(failure(Kind::Socket, "too many queries in flight"));
    auto query = build_upstream_query(name, qtype_a, id);
    if (!query) {
      co_return std::unexpected(DirectLookupError{Kind::InvalidName, name, std::string(to_string(query.error()))});
    }
    asio::steady_timer done(socket_.get_executor(), wait);
    Waiting entry{qtype_a, &done, std::nullopt};
    waiting_.emplace(id, &entry);
    auto [send_ec, sent] = co_await socket_.async_send_to(asio::buffer(*query), endpoint_, nothrow);
    if (!send_ec) co_await done.async_wait(nothrow);  // cancelled by the answer, or the wait ran out
    waiting_.erase(id);
    if (send_ec) co_return std::unexpected(failure(Kind::Send, send_ec.message()));
    if (!entry.result) co_return std::unexpected(failure(Kind::TimedOut));
    co_return std::move(*entry.result);
  }

 private:
  struct Waiting {
    std::uint16_t qtype;
    asio::steady_timer* done;
    std::optional<DirectLookupResult> result;
  };

  DirectLookupError failure(Kind kind, std::string detail = {}) const {
    return {kind, server_.to_string(), std::move(detail)};
  }

  std::expected<void, DirectLookupError> open() {
    if (socket_.is_open()) return {};
    std::error_code ec;
    socket_.open(endpoint_.protocol(), ec);
    if (!ec) socket_.bind(udp::endpoint(endpoint_.protocol(), 0), ec);
    if (ec) {
      socket_.close(ec);
      return std::unexpected(failure(Kind::Socket, ec.message()));
    }
    asio::co_spawn(socket_.get_executor(), receive(shared_from_this()), asio::detached);
    return {};
  }

  // receive hands each response to the query with its ID; anything else
  // (another sender, an answer that came too late) is dropped.
  static asio::awaitable<void> receive(std::shared_ptr<ServerChannel> self) {
    std::array<std::uint8_t, response_buffer_len> buffer;
    for (;;) {
      udp::endpoint from;
      auto [ec, received] = co_await self->socket_.async_receive_from(asio::buffer(buffer), from, nothrow);
      if (ec) {
        // The queries waiting now time out; the next query opens a new socket.
        std::error_code ignored;
        self->socket_.close(ignored);
        co_return;
      }
      const ByteSpan response(buffer.data(), received);
      if (from != self->endpoint_ || response.size() < 2) continue;
      auto found = self->waiting_.find(message_id(response));
      if (found == self->waiting_.end() || found->second->result) continue;
      auto answers = parse_upstream_answers(response, found->second->qtype);
      if (answers) {
        found->second->result = std::move(*answers);
      } else {
        found->second->result =
            std::unexpected(self->failure(Kind::BadResponse, std::string(to_string(answers.error()))));
      }
      found->second->done->cancel();
    }
  }

  const SocketAddress server_;
  const udp::endpoint endpoint_;
  udp::socket socket_;
  std::unordered_map<std::uint16_t, Waiting*> waiting_;
};

class SharedSocketResolver final : public DirectResolver {
 public:
  SharedSocketResolver(DirectServerConfig servers, asio::any_io_executor strand)
      : wait_(servers.wait_per_server), strand_(strand) {
    for (const auto& s : servers.servers) channels_.push_back(std::make_shared<ServerChannel>(strand, s));
  }

  asio::awaitable<DirectLookupResult> lookup_a(std::string name) override {
    // The channels belong to the strand; callers may run anywhere.
    co_return co_await asio::co_spawn(strand_, ask_in_turn(std::move(name)), asio::use_awaitable);
  }

 private:
  asio::awaitable<DirectLookupResult> ask_in_turn(std::string name) {
    std::optional<DirectLookupError> last;
    for (const auto& channel : channels_) {
      auto answer = co_await channel->ask(name, wait_);
      if (answer) co_return answer;
      last = std::move(answer.error());
    }
    co_return std::unexpected(last.value_or(DirectLookupError{}));
  }

  std::chrono::milliseconds wait_;
  asio::any_io_executor strand_;
  std::vector<std::shared_ptr<ServerChannel>> channels_;
};

}  // namespace

std::shared_ptr<DirectResolver> make_direct_resolver(DirectServerConfig servers, asio::any_io_executor strand) {
  return std::make_shared<SharedSocketResolver>(std::move(servers), std::move(strand));
}

}  // namespace vrax::dns
