#include "vrax-cloak/frame/open_request.hpp"

#include "vrax-cloak/frame/target_address_codec.hpp"

namespace vrax::frame {

void set_initial_data(OpenRequest& request, Bytes data) {
  request.initial_data = std::move(data);
  if (request.initial_data.empty()) request.flags &= static_cast<std::uint8_t>(~open_flag_initial_data);
  else request.flags |= open_flag_initial_data;
}

std::expected<Bytes, FrameError> encode_open_request(Command command, const TargetAddress& target, std::uint16_t port,
                                                     std::uint8_t flags, ByteSpan initial_data) {
  if (flags >= 4) return std::unexpected(FrameError{FrameError::Kind::ReservedFlags, flags});
  if (initial_data.size() > max_initial_data)
    return std::unexpected(FrameError{FrameError::Kind::InitialDataTooLarge, initial_data.size()});
  if (auto ok = check_target_address(target); !ok) return std::unexpected(ok.error());

  const bool with_data = (flags & open_flag_initial_data) != 0;
  Bytes out;
  out.reserve(2 + encoded_target_address_len(target) + 3 + (with_data ? initial_data.size() : 0));
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(command));
  append_target_address(out, target);
  append_be16(out, port);
  out.push_back(flags);
  if (with_data) append(out, initial_data);
  return out;
}

std::expected<Bytes, FrameError> encode_open_request(const OpenRequest& request) {
  return encode_open_request(request.command, request.target, request.port, request.flags, request.initial_data);
}

std::expected<OpenRequest, FrameError> decode_open_request(ByteSpan in) {
  const auto truncated = std::unexpected(FrameError{FrameError::Kind::Truncated});
  ByteReader reader(in);
  const auto version = reader.u8();
  if (!version) return truncated;
  if (*version != 0) return std::unexpected(FrameError{FrameError::Kind::UnsupportedVersion, *version});
  const auto command = reader.u8();
  if (!command) return truncated;
  if (*command != 1 && *command != 2) return std::unexpected(FrameError{FrameError::Kind::UnknownCommand, *command});

  OpenRequest request;
  request.command = static_cast<Command>(*command);
  auto target = read_target_address(reader);
  if (!target) return std::unexpected(target.error());
  request.target = std::move(*target);
  const auto port = reader.u16();
  const auto flags = port ? reader.u8() : std::nullopt;
  if (!flags) return truncated;
  if (*flags >= 4) return std::unexpected(FrameError{FrameError::Kind::ReservedFlags, *flags});
  request.port = *port;
  request.flags = *flags;

  const auto rest = reader.rest();
  if ((*flags & open_flag_initial_data) == 0) {
    if (!rest.empty()) return std::unexpected(FrameError{FrameError::Kind::TrailingBytes});
    return request;
  }
  if (rest.size() > max_initial_data)
    return std::unexpected(FrameError{FrameError::Kind::InitialDataTooLarge, rest.size()});
  request.initial_data.assign(rest.begin(), rest.end());
  return request;
}

}  // namespace vrax::frame
