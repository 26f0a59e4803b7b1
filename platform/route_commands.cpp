#include "platform/route_commands.hpp"

#include <charconv>

namespace vrax::platform {

std::expected<Cidr, CommandError> parse_cidr(std::string_view text) {
  const auto io = [](std::string message) { return std::unexpected(CommandError::io(std::move(message))); };
  const auto slash = text.find('/');
  const std::string quoted = "CIDR `" + std::string(text) + "`";
  if (slash == std::string_view::npos) return io(quoted + " is missing `/prefix`");
  const auto digits = text.substr(slash + 1);
  unsigned long long len = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return io(quoted + " has invalid prefix length");
  }
  if (ec == std::errc::result_out_of_range || len > 32) {
    return io(quoted + " has invalid prefix length " + std::string(digits) + " (max 32)");
  }
  return Cidr{std::string(text.substr(0, slash)), static_cast<std::uint8_t>(len)};
}

}  // namespace vrax::platform
