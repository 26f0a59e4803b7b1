#include "vrax-tun/packet/checksum.hpp"

namespace vrax::tun {

void InternetChecksum::add(ByteSpan in) {
  std::size_t i = 0;
  if (odd_ && !in.empty()) {
    sum_ += in[0];
    odd_ = false;
    i = 1;
  }
  for (; i + 1 < in.size(); i += 2) sum_ += load_be16(in, i);
  if (i < in.size()) {
    sum_ += std::uint64_t{in[i]} << 8;
    odd_ = true;
  }
}

void InternetChecksum::add_u16(std::uint16_t v) {
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  add(b);
}

std::uint16_t InternetChecksum::finish() const {
  auto s = sum_;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

std::uint16_t internet_checksum(ByteSpan in) {
  InternetChecksum c;
  c.add(in);
  return c.finish();
}

}  // namespace vrax::tun
