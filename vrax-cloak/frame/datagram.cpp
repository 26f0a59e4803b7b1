#include "vrax-cloak/frame/datagram.hpp"

#include "vrax-cloak/frame/target_address_codec.hpp"

namespace vrax::frame {

std::expected<Bytes, FrameError> encode_datagram(std::uint32_t assoc_id, const TargetAddress& target,
                                                 std::uint16_t port, ByteSpan payload) {
  if (payload.size() > max_datagram_payload)
    return std::unexpected(FrameError{FrameError::Kind::DatagramPayloadTooLarge, payload.size()});
  if (auto ok = check_target_address(target); !ok) return std::unexpected(ok.error());

  Bytes out;
  out.reserve(4 + encoded_target_address_len(target) + 4 + payload.size());
  append_be32(out, assoc_id);
  append_target_address(out, target);
  append_be16(out, port);
  append_be16(out, static_cast<std::uint16_t>(payload.size()));
  append(out, payload);
  return out;
}

std::expected<Datagram, FrameError> decode_datagram(ByteSpan in) {
  const auto truncated = std::unexpected(FrameError{FrameError::Kind::Truncated});
  if (in.size() < 5) return truncated;
  ByteReader reader(in);
  Datagram out;
  out.assoc_id = *reader.u32();
  auto address = read_target_address(reader);
  if (!address) return std::unexpected(address.error());
  out.address = std::move(*address);
  const auto port = reader.u16();
  const auto length = port ? reader.u16() : std::nullopt;
  if (!length) return truncated;
  if (*length > max_datagram_payload)
    return std::unexpected(FrameError{FrameError::Kind::DatagramPayloadTooLarge, *length});
  if (reader.remaining() < *length) return truncated;
  if (reader.remaining() > *length) return std::unexpected(FrameError{FrameError::Kind::TrailingBytes});
  out.port = *port;
  out.payload = reader.rest();
  return out;
}

}  // namespace vrax::frame
