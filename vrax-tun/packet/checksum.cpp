#include "vrax-tun/packet/checksum.hpp"

#include <bit>
#include <cstring>

namespace vrax::tun {

namespace {

std::uint16_t fold(std::uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

std::uint16_t to_big_endian(std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<std::uint16_t>((v << 8) | (v >> 8));
  return v;
}

}  // namespace

void InternetChecksum::add(ByteSpan in) {
  std::size_t i = 0;
  if (odd_ && !in.empty()) {
    sum_ += in[0];
    odd_ = false;
    i = 1;
  }
  // Eight bytes at a time in the machine's byte order: the one's-complement
  // sum does not depend on it (RFC 1071 section 2), so the folded result is
  // swapped once at the end instead of every word.
  std::uint64_t native = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, in.data() + i, sizeof v);
    native += (v & 0xFFFFFFFF) + (v >> 32);
  }
  if (native != 0) sum_ += to_big_endian(fold(native));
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

std::uint16_t InternetChecksum::finish() const { return static_cast<std::uint16_t>(~fold(sum_)); }

std::uint16_t internet_checksum(ByteSpan in) {
  InternetChecksum c;
  c.add(in);
  return c.finish();
}

}  // namespace vrax::tun
