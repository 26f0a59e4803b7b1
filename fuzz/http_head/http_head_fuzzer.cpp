#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bin/vrax-client/proxy_codec/http_head.hpp"

using namespace vrax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  const auto scan = http::scan_head(in);
  if (scan.kind != http::HeadScan::Kind::Complete) return 0;
  if (scan.head_len > size || scan.head_len > http::max_head) std::abort();
  const auto head = in.first(scan.head_len), leftover = in.subspan(scan.head_len);
  auto request = http::parse_request(head, leftover);
  if (!request) return 0;
  // Either way the bytes after the head travel last and unchanged.
  if (request->initial.size() < leftover.size() ||
      !std::equal(leftover.begin(), leftover.end(),
                  request->initial.end() - static_cast<std::ptrdiff_t>(leftover.size())))
    std::abort();
  return 0;
}
