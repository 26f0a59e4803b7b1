#include "bin/vrax-client/upstream/upstream_error.hpp"

namespace vrax::upstream {

namespace {

std::string prefix(const std::string& upstream_id) { return "upstream `" + upstream_id + "`: "; }

std::string inner(const std::optional<PoolError>& e) { return e ? e->to_string() : std::string(); }
std::string inner(const std::optional<frame::MuxError>& e) { return e ? e->to_string() : std::string(); }
std::string inner(const std::optional<OpenError>& e) { return e ? e->to_string() : std::string(); }

}  // namespace

std::string PoolError::to_string() const {
  const auto secs = std::to_string(seconds);
  switch (kind) {
    case Kind::PoolFull: return prefix(upstream_id) + "no free stream slot within " + secs + " s (pool full)";
    case Kind::Lookup: return detail;
    case Kind::NoNewAddresses: return prefix(upstream_id) + detail + " produced no new addresses";
    case Kind::ConnectDeadline: return prefix(upstream_id) + "connect exceeded global " + secs + " s deadline";
    case Kind::ConnectTaskFailed: return prefix(upstream_id) + "connect task failed: " + detail;
    case Kind::AddressesFailed: return prefix(upstream_id) + detail + " addresses failed";
    case Kind::Transport: return detail;
    case Kind::Abandoned: return "abandoned";
  }
  return "upstream error";
}

std::string OpenError::to_string() const {
  switch (kind) {
    case Kind::NoPool: return context + ": no pool for upstream `" + upstream_id + "`";
    case Kind::Acquire: return context + ": acquire upstream: " + inner(pool);
    case Kind::AcquireDedicated: return context + ": acquire dedicated upstream: " + inner(pool);
    case Kind::Stream: return context + ": " + inner(mux);
    case Kind::StreamRetried: return context + ": " + inner(mux) + " after " + std::to_string(attempts) + " attempts";
    case Kind::DedicatedStream: return context + ": dedicated stream open failed: " + inner(mux);
  }
  return context + ": open failed";
}

std::string UpstreamError::to_string() const {
  const std::string d = dedicated ? "dedicated " : "";
  const auto tunnel = [](const std::string& id) { return "tunnel(" + id + ")"; };
  switch (kind) {
    case Kind::Primary: return context + ": " + d + tunnel(primary_id) + " failed: " + primary.to_string();
    case Kind::PrimaryThenFallback:
      return context + ": " + d + tunnel(primary_id) + " failed: " + primary.to_string() + "; fallback " +
             tunnel(fallback_id) + " failed: " + inner(fallback);
    case Kind::FallbackThenPrimary:
      return context + ": " + d + "fallback " + tunnel(fallback_id) + " failed: " + inner(fallback) + "; original " +
             tunnel(primary_id) + " failed: " + primary.to_string();
  }
  return context + ": upstream failed";
}

bool UpstreamError::tunnel_closed() const {
  const auto closed = [](const OpenError& e) { return e.mux && e.mux->kind == frame::MuxError::Kind::Closed; };
  return closed(primary) || (fallback && closed(*fallback));
}

}  // namespace vrax::upstream
