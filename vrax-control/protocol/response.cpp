#include "vrax-control/protocol/response.hpp"

#include <nlohmann/json.hpp>

namespace vrax::control {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered optional_string(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }

Ordered status_json(const StatusReport& s) {
  Ordered upstreams = Ordered::array();
  for (const auto& u : s.upstreams) {
    Ordered one;
    one["id"] = u.id;
    one["server"] = u.server;
    one["warm_connections"] = u.warm_connections;
    one["last_error"] = optional_string(u.last_error);
    one["tls_mode"] = u.tls_mode;
    upstreams.push_back(std::move(one));
  }
  Ordered counters = Ordered::object();
  for (const auto& [name, value] : s.transport_counters) counters[std::string(name)] = value;

  Ordered j;
  j["kind"] = "status";
  j["active"] = s.active;
  j["mode"] = s.mode;
  j["default_action"] = s.default_action;
  j["upstreams"] = std::move(upstreams);
  j["active_upstream_id"] = optional_string(s.active_upstream_id);
  j["transport_counters"] = std::move(counters);
  j["tanquil_warning"] = optional_string(s.tanquil_warning);
  return j;
}

}  // namespace

std::string to_json(const Response& response) {
  Ordered j = std::visit(
      [](const auto& r) -> Ordered {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, PongResponse>) {
          return {{"kind", "pong"}};
        } else if constexpr (std::is_same_v<T, OkResponse>) {
          return {{"kind", "ok"}};
        } else if constexpr (std::is_same_v<T, ErrResponse>) {
          Ordered e;
          e["kind"] = "err";
          e["message"] = r.message;
          return e;
        } else {
          return status_json(r);
        }
      },
      response);
  // Replace, not throw, on text that is not UTF-8 (an id read from the file).
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vrax::control
