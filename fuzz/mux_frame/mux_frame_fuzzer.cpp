// Everything that arrives in the record stream: cloak records and the mux
// frames inside them, through the parser the multiplexer runs, fed whole and
// in pieces; the whole-frame decoder; and, by the first byte's choice, an
// OPEN payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-cloak/frame/mux_frame.hpp"
#include "vrax-cloak/frame/mux_frame_parser.hpp"
#include "vrax-cloak/frame/open_request.hpp"

using namespace vrax;
using namespace vrax::frame;

namespace {

struct Parsed {
  std::vector<OwnedMuxFrame> frames;
  bool failed = false;
};

// parse_stream feeds `in` in pieces of at most `piece` bytes.
Parsed parse_stream(ByteSpan in, std::size_t piece) {
  MuxFrameParser parser;
  Parsed out;
  while (!in.empty()) {
    const auto offered = in.first(std::min(piece, in.size()));
    auto used = parser.put(offered);
    if (!used) {
      out.failed = true;
      break;
    }
    // It takes something from every non-empty input, and never more.
    if (*used == 0 || *used > offered.size()) std::abort();
    in = in.subspan(*used);
    if (parser.done()) {
      auto f = parser.take();
      // A parsed frame is a frame the encoder can write back.
      auto again = encode_mux_frame(f.stream_id, f.flags, f.payload);
      if (!again) std::abort();
      auto reparsed = parse_mux_frame(*again);
      if (!reparsed || reparsed->stream_id != f.stream_id || reparsed->flags != f.flags) std::abort();
      out.frames.push_back(std::move(f));
    }
  }
  return out;
}

bool same(const Parsed& a, const Parsed& b) {
  if (a.failed != b.failed || a.frames.size() != b.frames.size()) return false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const auto& x = a.frames[i];
    const auto& y = b.frames[i];
    if (x.stream_id != y.stream_id || x.flags != y.flags || x.payload != y.payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);

  // The split must not change what is parsed.
  const auto whole = parse_stream(in, in.size() + 1);
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
  if (!same(whole, parse_stream(in, piece))) std::abort();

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
