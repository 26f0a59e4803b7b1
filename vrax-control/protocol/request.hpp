// Control requests: one JSON object whose "kind" names the request. Keys a
// request does not use are ignored; a used key given twice, a missing or
// mistyped field, or anything but one JSON value is refused.
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "vrax-core/bytes.hpp"

namespace vrax::control {

struct PingRequest {};
struct StatusRequest {};
struct SetActiveRequest {
  bool active = true;
};
enum class RequestedMode { Proxy, Tun };
struct SetModeRequest {
  RequestedMode mode = RequestedMode::Proxy;
};
struct QuitRequest {};

using Request = std::variant<PingRequest, StatusRequest, SetActiveRequest, SetModeRequest, QuitRequest>;

enum class RequestError {
  InvalidJson,  // not one JSON value, or trailing characters
  NotAnObject,
  MissingKind,
  UnknownKind,
  MissingField,
  MistypedField,
  DuplicateField,
};

std::string_view to_string(RequestError e);

std::expected<Request, RequestError> parse_request(ByteSpan body);

}  // namespace vrax::control
