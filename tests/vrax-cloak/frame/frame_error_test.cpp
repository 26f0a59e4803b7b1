/*
 * Pins the texts of frame errors and mux errors. A frame error has two forms: a sentence for
 * display and a compact debug form made of the kind's name and, where it has one, its number. A
 * mux error may wrap a codec or transport error, and its text then puts a prefix in front of the
 * inner one.
 */
#include "vrax-cloak/frame/frame_error.hpp"

#include <gtest/gtest.h>

namespace vrax::frame {
namespace {

using K = FrameError::Kind;

TEST(FrameError, DisplayAndDebugRenderings) {
  struct Case {
    FrameError error;
    const char* display;
    const char* debug;
  };
  // The display form writes commands, address types, control ops and flags as two-digit hex, but
  // versions and sizes in decimal. The debug form is decimal throughout, so 0x1f shows as 31.
  // Kinds without a number get no parentheses.
  const Case cases[] = {
      {{K::Empty}, "empty KRDGP payload", "Empty"},
      {{K::Truncated}, "truncated KRDGP payload", "Truncated"},
      {{K::UnsupportedVersion, 7}, "unsupported KRDGP version 7", "UnsupportedVersion(7)"},
      {{K::UnknownCommand, 0x1f}, "unknown KRDGP command 0x1f", "UnknownCommand(31)"},
      {{K::UnknownAddressType, 5}, "unknown KRDGP address type 0x05", "UnknownAddressType(5)"},
      {{K::UnknownControlOp, 0xff}, "unknown KRDGP control op 0xff", "UnknownControlOp(255)"},
      {{K::InvalidDomainLength}, "invalid KRDGP domain length", "InvalidDomainLength"},
      {{K::InvalidDomain}, "invalid KRDGP domain", "InvalidDomain"},
      {{K::ReservedFlags, 4}, "reserved KRDGP flags set: 0x04", "ReservedFlags(4)"},
      {{K::InitialDataTooLarge, 61441}, "KRDGP initial_data too large: 61441", "InitialDataTooLarge(61441)"},
      {{K::DatagramPayloadTooLarge, 65508},
       "KRDGP datagram payload too large: 65508",
       "DatagramPayloadTooLarge(65508)"},
      {{K::ControlFrameTooLarge, 4097}, "KRDGP control frame too large: 4097", "ControlFrameTooLarge(4097)"},
      {{K::TrailingBytes}, "unexpected trailing KRDGP bytes", "TrailingBytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(MuxError, Renderings) {
  EXPECT_EQ(MuxError::closed().to_string(), "dispatcher closed");
  EXPECT_EQ(MuxError::too_many_streams().to_string(), "per-connection stream limit reached");
  EXPECT_EQ(MuxError::short_frame().to_string(), "short mux frame");
  EXPECT_EQ(MuxError::length_mismatch().to_string(), "frame length mismatch");
  EXPECT_EQ(MuxError::mux(CodecError::payload_too_large(65536)).to_string(),
            "mux encode/decode: mux payload too large: 65536 bytes");
  // Two layers each add a prefix here: "mux encode/decode: " from the mux error and "mux I/O: "
  // from the codec error. The error code itself is not printed, only its message.
  EXPECT_EQ(
      MuxError::mux(CodecError::io_error(io_error(make_error_code(IoErrc::UnexpectedEof), "early eof"))).to_string(),
      "mux encode/decode: mux I/O: early eof");
  // The transport text is taken as given, so a message that already begins with "transport" shows
  // the word twice.
  EXPECT_EQ(MuxError::transport("transport I/O: early eof").to_string(), "transport: transport I/O: early eof");
}

}  // namespace
}  // namespace vrax::frame
