// Control request bodies: whatever arrives, parsing ends in a value or an error.
#include <cstddef>
#include <cstdint>

#include "vrax-control/protocol/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vrax::control::parse_request({data, size});
  if (!r) (void)vrax::control::to_string(r.error());
  return 0;
}
