#include "vrax-cloak/frame/target_address_codec.hpp"

#include <algorithm>

namespace vrax::frame {

namespace {

bool is_ascii(ByteSpan name) {
  return std::all_of(name.begin(), name.end(), [](std::uint8_t b) { return b < 0x80; });
}

}  // namespace

std::expected<void, FrameError> check_target_address(const TargetAddress& address) {
  if (const auto* domain = std::get_if<Domain>(&address)) {
    if (domain->name.empty() || domain->name.size() > 255)
      return std::unexpected(FrameError{FrameError::Kind::InvalidDomainLength});
    if (!is_ascii(as_bytes(domain->name))) return std::unexpected(FrameError{FrameError::Kind::InvalidDomain});
  }
  return {};
}

std::size_t encoded_target_address_len(const TargetAddress& address) {
  if (const auto* domain = std::get_if<Domain>(&address)) return 2 + domain->name.size();
  return std::holds_alternative<Ipv4>(address) ? 5 : 17;
}

void append_target_address(Bytes& out, const TargetAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) {
    out.push_back(address_type_ipv4);
    append(out, v4->octets);
  } else if (const auto* domain = std::get_if<Domain>(&address)) {
    out.push_back(address_type_domain);
    out.push_back(static_cast<std::uint8_t>(domain->name.size()));
    append(out, as_bytes(domain->name));
  } else {
    out.push_back(address_type_ipv6);
    append(out, std::get<Ipv6>(address).octets);
  }
}

std::expected<TargetAddress, FrameError> read_target_address(ByteReader& in) {
  const auto truncated = std::unexpected(FrameError{FrameError::Kind::Truncated});
  const auto type = in.u8();
  if (!type) return truncated;
  switch (*type) {
    case address_type_ipv4: {
      const auto octets = in.take(4);
      if (!octets) return truncated;
      Ipv4 v4;
      std::copy(octets->begin(), octets->end(), v4.octets.begin());
      return v4;
    }
    case address_type_ipv6: {
      const auto octets = in.take(16);
      if (!octets) return truncated;
      Ipv6 v6;
      std::copy(octets->begin(), octets->end(), v6.octets.begin());
      return v6;
    }
    case address_type_domain: {
      const auto len = in.u8();
      if (!len) return truncated;
      if (*len == 0) return std::unexpected(FrameError{FrameError::Kind::InvalidDomainLength});
      const auto name = in.take(*len);
      if (!name) return truncated;
      if (!is_ascii(*name)) return std::unexpected(FrameError{FrameError::Kind::InvalidDomain});
      return Domain{std::string(name->begin(), name->end())};
    }
    default: return std::unexpected(FrameError{FrameError::Kind::UnknownAddressType, *type});
  }
}

}  // namespace vrax::frame
