#include "auth_check.hpp"

#include <algorithm>

namespace vrax::server {

std::expected<transport::AuthRecord, std::string> check_auth_record(transport::AuthRecordBytes wire, ByteSpan mask,
                                                                    const std::vector<crypto::Uuid>& users,
                                                                    std::uint64_t now, std::uint64_t window_secs) {
  if (mask.size() < wire.size()) return std::unexpected(std::string("missing exported keying material"));
  transport::apply_mask(wire, mask);
  auto record = transport::parse_auth_record(wire);
  if (!record) return std::unexpected(record.error().to_string());
  const std::uint64_t skew = record->unix_seconds > now ? record->unix_seconds - now : now - record->unix_seconds;
  if (skew > window_secs)
    return std::unexpected("timestamp " + std::to_string(record->unix_seconds) + " is " + std::to_string(skew) +
                           " s away from the server's clock");
  if (std::find(users.begin(), users.end(), record->id) == users.end())
    return std::unexpected(std::string("unknown user"));
  return *record;
}

}  // namespace vrax::server
