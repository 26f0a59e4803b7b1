// Cloak records over a byte_stream: one mux frame per record. The writer
// never pads; the reader skips whatever padding the peer adds.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "vrax-cloak/byte_stream.hpp"
#include "vrax-cloak/frame/cloak_record.hpp"
#include "vrax-core/io_error.hpp"

namespace vrax::cloak {

// RecordIoError: a failure of the stream underneath or of record framing,
// rendered the way the transport layer shows them.
struct RecordIoError {
  std::optional<frame::RecordError> record;  // set: framing; else `io`
  IoError io{};

  std::string to_string() const {
    return record ? "record framing: " + record->to_string() : "transport I/O: " + io.to_string();
  }
};

asio::awaitable<std::expected<void, RecordIoError>> write_record(ByteStream& stream, ByteSpan frame);
// read_record returns the frame of the next record, padding dropped.
asio::awaitable<std::expected<Bytes, RecordIoError>> read_record(ByteStream& stream);

}  // namespace vrax::cloak
