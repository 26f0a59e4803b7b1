// The server's verdict on an authentication record.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vrax-cloak/transport/auth_record.hpp"

namespace vrax::server {

// check_auth_record unmasks `wire` and accepts it when it names a known user
// and its time is within `window_secs` of `now`.
std::expected<transport::AuthRecord, std::string> check_auth_record(transport::AuthRecordBytes wire, ByteSpan mask,
                                                                    const std::vector<crypto::Uuid>& users,
                                                                    std::uint64_t now, std::uint64_t window_secs);

}  // namespace vrax::server
