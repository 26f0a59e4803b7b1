// The Internet checksum (RFC 1071): a one's-complement sum of 16-bit words,
// accumulated wide and folded once at the end.
#pragma once

#include <cstdint>

#include "vrax-core/bytes.hpp"

namespace vrax::tun {

class InternetChecksum {
 public:
  // add sums `in` as if it followed what was added before, so a span of odd
  // length may be continued by the next call.
  void add(ByteSpan in);
  void add_u16(std::uint16_t v);
  // finish returns the checksum to write: the complement of the folded sum.
  std::uint16_t finish() const;

 private:
  std::uint64_t sum_ = 0;
  bool odd_ = false;  // the last byte added was the high half of a word
};

// internet_checksum is the checksum of one span.
std::uint16_t internet_checksum(ByteSpan in);

}  // namespace vrax::tun
