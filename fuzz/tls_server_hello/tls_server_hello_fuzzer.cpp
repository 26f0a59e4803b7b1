// ServerHello / HelloRetryRequest parsing, the reality session-id rewrite and
// the key-share binding check over the parsed fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vrax-cloak/tls/reality.hpp"
#include "vrax-cloak/tls/server_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vrax::ByteSpan in(data, size);
  if (auto sh = vrax::tls::parse_server_hello(in)) {
    // Every view must lie inside the input.
    auto inside = [&](vrax::ByteSpan s) {
      return s.empty() || (s.data() >= data && s.data() + s.size() <= data + size);
    };
    if (!inside(sh->message) || !inside(sh->session_id) || !inside(sh->x25519_key) || !inside(sh->random)) std::abort();
    if (!sh->retry_request && sh->x25519_key.size() != 32) std::abort();
    (void)vrax::tls::binds_key_share(sh->session_id, sh->random, sh->x25519_key);
  }
  const vrax::Bytes zeros(32, 0);
  if (auto n = vrax::tls::normalise_server_hello(in, zeros)) {
    if (n->size() > size) std::abort();
  }
  return 0;
}
