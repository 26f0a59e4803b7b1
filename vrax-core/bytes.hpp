// Big-endian loads and stores, and a bounds-checked reader over a byte span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vrax {

using ByteSpan = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// load_be16 reads two big-endian bytes at `at`; the caller has checked the bound.
inline std::uint16_t load_be16(ByteSpan in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}
inline std::uint32_t load_be32(ByteSpan in, std::size_t at) {
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
         std::uint32_t{in[at + 3]};
}
inline void append_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// g++ 12 loses the capacity check of vector::insert once inlined after a
// fill constructor or push_back and reports copies into "a region of size 0".
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
inline void append(Bytes& out, ByteSpan in) { out.insert(out.end(), in.begin(), in.end()); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline ByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// byte_reader is a moving view over input, in the manner of BoringSSL's CBS:
// every read checks the remaining length first and yields nothing when short.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan in) : in_(in) {}

  std::size_t remaining() const { return in_.size(); }
  bool empty() const { return in_.empty(); }
  ByteSpan rest() const { return in_; }

  std::optional<std::uint8_t> u8() {
    if (in_.empty()) return std::nullopt;
    auto v = in_[0];
    in_ = in_.subspan(1);
    return v;
  }
  std::optional<std::uint16_t> u16() {
    if (in_.size() < 2) return std::nullopt;
    auto v = load_be16(in_, 0);
    in_ = in_.subspan(2);
    return v;
  }
  std::optional<std::uint32_t> u24() {
    if (in_.size() < 3) return std::nullopt;
    auto v = (std::uint32_t{in_[0]} << 16) | (std::uint32_t{in_[1]} << 8) | in_[2];
    in_ = in_.subspan(3);
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (in_.size() < 4) return std::nullopt;
    auto v = load_be32(in_, 0);
    in_ = in_.subspan(4);
    return v;
  }
  std::optional<ByteSpan> take(std::size_t n) {
    if (in_.size() < n) return std::nullopt;
    auto v = in_.first(n);
    in_ = in_.subspan(n);
    return v;
  }
  bool skip(std::size_t n) { return take(n).has_value(); }
  std::optional<ByteSpan> prefixed8() {
    auto n = u8();
    return n ? take(*n) : std::nullopt;
  }
  std::optional<ByteSpan> prefixed16() {
    auto n = u16();
    return n ? take(*n) : std::nullopt;
  }
  std::optional<ByteSpan> prefixed24() {
    auto n = u24();
    return n ? take(*n) : std::nullopt;
  }

 private:
  ByteSpan in_;
};

}  // namespace vrax
