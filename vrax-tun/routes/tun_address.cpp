/*
 * Splits the text at the first slash and parses both halves, strict about the address but lenient
 * about the prefix.
 */
#include "vrax-tun/routes/tun_address.hpp"

#include <charconv>

#include "vrax-core/socket_address.hpp"

namespace vrax::tun {

std::optional<TunAddress> parse_tun_address(std::string_view text) {
  const auto slash = text.find('/');
  // Without a slash, `slash` is npos and substr takes the whole text.
  const auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  TunAddress result{*address, 24};
  if (slash == std::string_view::npos) return result;
  const auto digits = text.substr(slash + 1);
  unsigned len = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  // The number must use up all the digits: "16x" reads 16 but stops at the x, so 24 stays.
  if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) result.prefix_len = len;
  return result;
}

}  // namespace vrax::tun
