/*
 * Feeds JSON texts to the control request parser and checks which request type or which error
 * comes back, then checks the length prefix that frames such texts on the socket. The parser cases
 * go through one helper that turns a string into bytes. Accepted input is checked by the variant
 * alternative it yields, refused input by its exact error code. The cases share no state and can
 * run in any order.
 */
#include "vrax-control/protocol/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vrax-control/protocol/frame.hpp"

namespace {

using vrax::control::parse_request;
using vrax::control::RequestError;

std::expected<vrax::control::Request, RequestError> parse(const std::string& s) {
  return parse_request(vrax::as_bytes(s));
}

TEST(ControlRequest, AcceptsEachKind) {
  EXPECT_TRUE(std::holds_alternative<vrax::control::PingRequest>(*parse(R"({"kind":"ping"})")));
  // Whitespace around tokens and a newline after the object are accepted, while other text after
  // it is InvalidJson in the table below.
  EXPECT_TRUE(std::holds_alternative<vrax::control::StatusRequest>(*parse(" {\"kind\" : \"status\"}\n")));
  EXPECT_TRUE(std::holds_alternative<vrax::control::QuitRequest>(*parse(R"({"kind":"quit"})")));
  auto off = parse(R"({"kind":"set_active","active":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(std::get<vrax::control::SetActiveRequest>(*off).active);
  // The mode comes before the kind here, so the parser may not rely on the order of keys.
  auto tun = parse(R"({"mode":"tun","kind":"set_mode"})");
  ASSERT_TRUE(tun);
  EXPECT_EQ(std::get<vrax::control::SetModeRequest>(*tun).mode, vrax::control::RequestedMode::Tun);
}

TEST(ControlRequest, IgnoresKeysTheRequestDoesNotUse) {
  EXPECT_TRUE(parse(R"({"kind":"ping","extra":{"a":[1,2,{"b":null}]},"n":1.5})"));
  // A key that means nothing to ping may even repeat.
  EXPECT_TRUE(parse(R"({"kind":"ping","x":1,"x":2})"));
  // Nested keys named like request fields are not the request's fields.
  EXPECT_FALSE(parse(R"({"kind":"set_active","inner":{"active":true}})"));
}

TEST(ControlRequest, RefusesMalformedRequests) {
  struct Case {
    const char* body;
    RequestError error;
  };
  // Some codes are less obvious than others: a kind of 7 is UnknownKind, not MistypedField, and
  // "TUN" is MistypedField because names match by case. A repeated kind is refused even when both
  // values agree.
  const Case cases[] = {
      {"", RequestError::InvalidJson},
      {"{\"kind\":\"ping\"} x", RequestError::InvalidJson},
      {"{\"kind\":\"ping\"}{}", RequestError::InvalidJson},
      {"{\"kind\":\"ping\"", RequestError::InvalidJson},
      {"[\"ping\"]", RequestError::NotAnObject},
      {"\"ping\"", RequestError::NotAnObject},
      {"{}", RequestError::MissingKind},
      {"{\"kind\":\"Ping\"}", RequestError::UnknownKind},
      {"{\"kind\":7}", RequestError::UnknownKind},
      {"{\"kind\":\"set_active\"}", RequestError::MissingField},
      {"{\"kind\":\"set_active\",\"active\":\"false\"}", RequestError::MistypedField},
      {"{\"kind\":\"set_active\",\"active\":0}", RequestError::MistypedField},
      {"{\"kind\":\"set_mode\"}", RequestError::MissingField},
      {"{\"kind\":\"set_mode\",\"mode\":\"TUN\"}", RequestError::MistypedField},
      {"{\"kind\":\"ping\",\"kind\":\"ping\"}", RequestError::DuplicateField},
      {"{\"kind\":\"set_active\",\"active\":true,\"active\":false}", RequestError::DuplicateField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse(c.body);
    // Stops here on an accepted body, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ControlRequest, DeepNestingIsNotARecursionHazard) {
  // A parser that calls itself for each level would need 100000 nested calls here and could run
  // out of stack.
  std::string deep = R"({"kind":"ping","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(parse(deep));
}

TEST(ControlFrame, LengthLimit) {
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  // The length is little-endian: 0x10 in the third byte is 16 * 65536 = 1048576. That value is
  // still allowed, and one more is refused.
  const std::uint8_t mib[4] = {0x00, 0x00, 0x10, 0x00};
  const std::uint8_t mib_plus_one[4] = {0x01, 0x00, 0x10, 0x00};
  EXPECT_EQ(vrax::control::decode_frame_length(zero), 0u);
  EXPECT_EQ(vrax::control::decode_frame_length(mib), 1048576u);
  EXPECT_FALSE(vrax::control::decode_frame_length(mib_plus_one));
  auto framed = vrax::control::encode_frame(R"({"kind":"ok"})");
  ASSERT_TRUE(framed);
  // The body has 13 characters, so the low length byte is 13 and the frame is 4 + 13 = 17 bytes.
  EXPECT_EQ((*framed)[0], 13);
  EXPECT_EQ((*framed)[1], 0);
  EXPECT_EQ(framed->size(), 17u);
}

}  // namespace
