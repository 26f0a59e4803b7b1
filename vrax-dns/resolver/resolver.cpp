#include "vrax-dns/resolver/resolver.hpp"

#include "vrax/deployment.hpp"

namespace vrax::dns {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

using ActionKind = routing::Action::Kind;

}  // namespace

bool is_media_domain(std::string_view name) {
  name = without_trailing_dots(name);
  const auto domain = without_trailing_dots(deployment::discord_media_domain);
  if (domain.empty() || name.size() < domain.size()) return false;
  if (!equals_ignoring_case(name.substr(name.size() - domain.size()), domain)) return false;
  return name.size() == domain.size() || name[name.size() - domain.size() - 1] == '.';
}

Resolver::Resolver(std::shared_ptr<const routing::RuleSet> rules, std::shared_ptr<FakeIpPool> pool,
                   std::shared_ptr<DirectResolver> direct, std::shared_ptr<HostRoutePinner> pinner,
                   ResolverSettings settings)
    : rules_(std::move(rules)),
      pool_(std::move(pool)),
      direct_(std::move(direct)),
      pinner_(std::move(pinner)),
      settings_(settings) {}

Bytes Resolver::fake_answer(ByteSpan message, const DnsQuestion& question, std::uint32_t ttl) const {
  const Ipv4 address = pool_->fake_ip_for(question.name);
  return build_answer_response(message, question, std::span<const Ipv4>(&address, 1), ttl);
}

QueryPlan Resolver::plan(ByteSpan message) const {
  if (message.size() < header_len) return Answered{};
  auto question = parse_question(message);
  if (load_be16(message, 4) != 1) {
    // Only a readable query earns a refusal; anything else is noise.
    if (!question) return Answered{};
    return Answered{build_empty_response(message, *question, Rcode::Refused)};
  }
  if (!question) return Answered{};

  routing::RouteQuery query;
  query.target = Domain{question->name};
  const auto action = rules_->evaluate(query).action.kind;

  switch (question->qtype) {
    case qtype_a:
      if (is_media_domain(question->name)) {
        if (action == ActionKind::Block) return Answered{build_empty_response(message, *question, Rcode::NameError)};
        return Answered{fake_answer(message, *question, media_domain_ttl)};
      }
      switch (action) {
        case ActionKind::Proxy:
        case ActionKind::Chain: return Answered{fake_answer(message, *question, settings_.answer_ttl)};
        case ActionKind::Block: return Answered{build_empty_response(message, *question, Rcode::NameError)};
        case ActionKind::Direct:
          if (settings_.fake_direct && !settings_.split_direct_real_dns) {
            return Answered{fake_answer(message, *question, settings_.answer_ttl)};
          }
          return NeedsRealAnswer{std::move(*question)};
      }
      return Answered{};
    case qtype_aaaa:
      if (action == ActionKind::Block) return Answered{build_empty_response(message, *question, Rcode::NameError)};
      return Answered{build_empty_response(message, *question, Rcode::NoError)};
    default: return Answered{build_empty_response(message, *question, Rcode::NoError)};
  }
}

asio::awaitable<Bytes> Resolver::real_answer(ByteSpan message, DnsQuestion question) const {
  auto answers = co_await direct_->lookup_a(question.name);
  if (!answers) co_return build_empty_response(message, question, Rcode::ServerFailure);
  std::vector<Ipv4> v4;
  for (const auto& a : *answers) {
    if (a.is_v4()) v4.push_back(a.v4());
  }
  if (pinner_) co_await pinner_->pin_host_routes(v4);
  co_return build_answer_response(message, question, std::span<const Ipv4>(v4), settings_.answer_ttl);
}

asio::awaitable<Answered> Resolver::handle_query(ByteSpan message) const {
  auto planned = plan(message);
  if (auto* answered = std::get_if<Answered>(&planned)) co_return std::move(*answered);
  co_return co_await real_answer(message, std::move(std::get<NeedsRealAnswer>(planned).question));
}

}  // namespace vrax::dns
