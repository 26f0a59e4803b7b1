// Everything that arrives in a cloak record: the record itself, the mux frame
// inside it and, by the first byte's choice, an OPEN payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/mux_frame.hpp"
#include "vrax-cloak/frame/open_request.hpp"

using namespace vrax;
using namespace vrax::frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);

  if (auto frame = parse_mux_frame(in)) {
    auto again = encode_mux_frame(frame->stream_id, frame->flags, frame->payload);
    if (!again || again->size() != in.size() || std::memcmp(again->data(), data, size) != 0) std::abort();
  }

  if (auto header = parse_cloak_header(in)) {
    if (std::size_t{header->frame_len} + header->padding_len > max_cloak_frame) std::abort();
  }
  if (auto frame = decode_cloak_record(in)) {
    if (frame->size() + cloak_header_len > in.size()) std::abort();
  }

  if (auto request = decode_open_request(in)) {
    auto again = encode_open_request(*request);
    if (!again) std::abort();
    auto twice = decode_open_request(*again);
    if (!twice || !(*twice == *request)) std::abort();
  }
  return 0;
}
