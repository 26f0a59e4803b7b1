#include "vrax-cloak/mux/record_io.hpp"

#include <array>

namespace vrax::cloak {

asio::awaitable<std::expected<void, RecordIoError>> write_record(ByteStream& stream, ByteSpan frame) {
  auto record = frame::encode_cloak_record(frame);
  if (!record) co_return std::unexpected(RecordIoError{record.error()});
  auto written = co_await stream.write_all(*record);
  if (!written) co_return std::unexpected(RecordIoError{std::nullopt, std::move(written.error())});
  co_return std::expected<void, RecordIoError>{};
}

asio::awaitable<std::expected<Bytes, RecordIoError>> read_record(ByteStream& stream) {
  std::array<std::uint8_t, frame::cloak_header_len> header_bytes{};
  if (auto got = co_await stream.read_exact(header_bytes); !got)
    co_return std::unexpected(RecordIoError{std::nullopt, std::move(got.error())});
  auto header = frame::parse_cloak_header(header_bytes);
  if (!header) co_return std::unexpected(RecordIoError{header.error()});

  // Frame and padding arrive in one read; the padding is cut off after.
  Bytes body(std::size_t{header->frame_len} + header->padding_len);
  if (auto got = co_await stream.read_exact(body); !got)
    co_return std::unexpected(RecordIoError{std::nullopt, std::move(got.error())});
  body.resize(header->frame_len);
  co_return body;
}

}  // namespace vrax::cloak
