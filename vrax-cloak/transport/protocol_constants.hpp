// Byte strings both ends of a tunnel must agree on.
#pragma once

#include <string_view>

namespace vrax::transport {

// The identity mask is exported from the TLS session with these (29 and 7 bytes).
inline constexpr std::string_view identity_mask_label = "EXPORTER-vrax-identity-mask-1";
inline constexpr std::string_view identity_mask_context = "vrax-v0";
inline constexpr std::size_t identity_mask_len = 32;

static_assert(identity_mask_label.size() == 29 && identity_mask_context.size() == 7);

}  // namespace vrax::transport
