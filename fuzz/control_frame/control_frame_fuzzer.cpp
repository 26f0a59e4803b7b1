#include <cstdint>
#include <cstdlib>

#include "vrax-cloak/frame/control_frame.hpp"

using namespace vrax;
using namespace vrax::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_control(ByteSpan(data, size));
  if (!frame) {
    if (frame.error().to_string().empty()) std::abort();
    return 0;
  }
  // decode(encode(decode(x))) == decode(x)
  auto again = encode_control(*frame);
  if (!again) std::abort();
  auto twice = decode_control(*again);
  if (!twice || !(*twice == *frame)) std::abort();
  return 0;
}
