/*
 * Compares the JSON text of control responses byte for byte, so key order, spacing and null
 * handling are all part of what is checked. A change to the serializer that merely reorders keys
 * fails here.
 */
#include "vrax-control/protocol/response.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vrax::control;

TEST(ControlResponse, SimpleResponsesAreCompact) {
  EXPECT_EQ(to_json(PongResponse{}), R"({"kind":"pong"})");
  EXPECT_EQ(to_json(OkResponse{}), R"({"kind":"ok"})");
  EXPECT_EQ(
      to_json(ErrResponse{std::string(mode_switch_refused)}),
      R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");
}

TEST(ControlResponse, StatusKeysInOrder) {
  StatusReport s;
  s.active = false;
  s.mode = "proxy";
  s.default_action = "proxy(eu)";
  s.upstreams.push_back({"eu", "eu.example:443", 2, std::string("rtt 13 ms"), "reality"});
  // An upstream without an error keeps its last_error key with the value null, as does the unset
  // tanquil_warning at the end of the report.
  s.upstreams.push_back({"us", "203.0.113.9", 0, std::nullopt, "standard"});
  s.active_upstream_id = "0123456789abcdef";
  // The second value is 2^64 - 1, the largest a 64-bit unsigned counter holds. Passing it through
  // a signed integer or a double would change the digits.
  s.transport_counters = {{"reality_handshakes_ok", 1}, {"data_bytes_received", 18446744073709551615ull}};
  EXPECT_EQ(
      to_json(s),
      R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(eu)",)j"
      R"j("upstreams":[{"id":"eu","server":"eu.example:443","warm_connections":2,"last_error":"rtt 13 ms","tls_mode":"reality"},)j"
      R"j({"id":"us","server":"203.0.113.9","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)j"
      R"j("active_upstream_id":"0123456789abcdef",)j"
      R"j("transport_counters":{"reality_handshakes_ok":1,"data_bytes_received":18446744073709551615},)j"
      R"j("tanquil_warning":null})j");
}

}  // namespace
