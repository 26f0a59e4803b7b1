// Responses from recursive servers: parsing ends in a value or an error, and
// never yields more addresses than the header announced, nor one of the
// wrong family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vrax-dns/wire/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vrax::ByteSpan response{data, size};
  for (std::uint16_t qtype : {vrax::dns::qtype_a, vrax::dns::qtype_aaaa}) {
    auto r = vrax::dns::parse_upstream_answers(response, qtype);
    if (!r) {
      (void)vrax::dns::to_string(r.error());
      continue;
    }
    if (!r->empty() && r->size() > vrax::load_be16(response, 6)) std::abort();
    for (const auto& a : *r) {
      if (a.is_v4() != (qtype == vrax::dns::qtype_a)) std::abort();
    }
  }
  return 0;
}
