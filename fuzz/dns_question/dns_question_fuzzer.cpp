// Queries as the local resolver receives them: a question that parses must
// stay within the message, and every response built from it must carry the
// same question back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vrax-dns/wire/dns_message.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_response(vrax::ByteSpan response, const vrax::dns::DnsQuestion& q) {
  auto back = vrax::dns::parse_question(response);
  require(back.has_value());
  require(back->name == q.name && back->qtype == q.qtype && back->qclass == q.qclass);
  require(back->end == q.end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vrax::ByteSpan query{data, size};
  auto q = vrax::dns::parse_question(query);
  if (!q) {
    (void)vrax::dns::to_string(q.error());
    return 0;
  }
  require(q->end >= vrax::dns::header_len + 5 && q->end <= size);

  check_response(vrax::dns::build_empty_response(query, *q, vrax::dns::Rcode::Refused), *q);
  const vrax::Ipv4 v4[] = {{{198, 18, 0, 2}}, {{10, 0, 0, 1}}};
  const auto answer = vrax::dns::build_answer_response(query, *q, std::span(v4), 30);
  check_response(answer, *q);
  auto addresses = vrax::dns::parse_upstream_answers(answer, vrax::dns::qtype_a);
  require(addresses && addresses->size() == 2);

  if (auto forward = vrax::dns::build_upstream_query(q->name, q->qtype, 1)) {
    require(vrax::dns::parse_question(*forward).has_value());
  }
  return 0;
}
