#include "vrax-dns/resolver/direct_resolver.hpp"

#include "vrax-dns/wire/dns_message.hpp"

namespace vrax::dns {
namespace {

class LookupEachTime final : public DirectResolver {
 public:
  explicit LookupEachTime(DirectServerConfig servers) : servers_(std::move(servers)) {}
  asio::awaitable<DirectLookupResult> lookup_a(std::string name) override {
    co_return co_await direct_lookup(servers_, std::move(name), qtype_a);
  }

 private:
  DirectServerConfig servers_;
};

}  // namespace

std::shared_ptr<DirectResolver> make_direct_resolver(DirectServerConfig servers) {
  return std::make_shared<LookupEachTime>(std::move(servers));
}

}  // namespace vrax::dns
