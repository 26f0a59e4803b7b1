// Resolver: the split-DNS answer to one query. Names the rules tunnel get a
// fake address that maps back to the name; blocked names do not exist;
// direct names get their real addresses (or fake ones with fake_direct).
// AAAA queries never get addresses: the system is IPv4-only.
//
// Thread-safety: immutable after construction; queries run concurrently.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "vrax-core/bytes.hpp"
#include "vrax-dns/pool/fake_ip_pool.hpp"
#include "vrax-dns/resolver/direct_resolver.hpp"
#include "vrax-dns/resolver/host_route_pinner.hpp"
#include "vrax-dns/wire/dns_message.hpp"
#include "vrax-routing/lib/rule_set.hpp"

namespace vrax::dns {

// The TTL of answers for the media domain, whose servers move often.
inline constexpr std::uint32_t media_domain_ttl = 15;

struct ResolverSettings {
  bool fake_direct = false;
  bool split_direct_real_dns = false;
  std::uint32_t answer_ttl = 30;  // fake_ip_ttl_secs, for fake and real answers
};

// is_media_domain: the deployment's media domain or one of its subdomains,
// ignoring ASCII case and trailing dots.
bool is_media_domain(std::string_view name);

// Answered: the response to send, or nothing (the query is ignored).
using Answered = std::optional<Bytes>;
// NeedsRealAnswer: the query asks for a direct name's real addresses.
struct NeedsRealAnswer {
  DnsQuestion question;
};
using QueryPlan = std::variant<Answered, NeedsRealAnswer>;

class Resolver {
 public:
  Resolver(std::shared_ptr<const routing::RuleSet> rules, std::shared_ptr<FakeIpPool> pool,
           std::shared_ptr<DirectResolver> direct, std::shared_ptr<HostRoutePinner> pinner, ResolverSettings settings);

  // plan answers every query that needs no lookup at once.
  QueryPlan plan(ByteSpan message) const;
  // real_answer looks the question's name up and answers (rcode 2 when every
  // direct server failed); pinned routes are in place before it returns.
  asio::awaitable<Bytes> real_answer(ByteSpan message, DnsQuestion question) const;
  // handle_query: plan, then the lookup when one is needed.
  asio::awaitable<Answered> handle_query(ByteSpan message) const;

  FakeIpPool& pool() const { return *pool_; }

 private:
  Bytes fake_answer(ByteSpan message, const DnsQuestion& question, std::uint32_t ttl) const;

  std::shared_ptr<const routing::RuleSet> rules_;
  std::shared_ptr<FakeIpPool> pool_;
  std::shared_ptr<DirectResolver> direct_;
  std::shared_ptr<HostRoutePinner> pinner_;  // null: no physical gateway known
  ResolverSettings settings_;
};

}  // namespace vrax::dns
