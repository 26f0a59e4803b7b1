// Errors of the upstream manager, each kind with its display text in one
// table per type (to_string). The lookup and the transport below report
// their own rendered text, carried here as `detail`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vrax-cloak/frame/frame_error.hpp"

namespace vrax::upstream {

// PoolError: why a pool handed out no connection.
struct PoolError {
  enum class Kind : std::uint8_t {
    PoolFull,           // every slot stayed taken for `seconds`
    Lookup,             // detail: the lookup's own text
    NoNewAddresses,     // detail: the round, "resolved" or "fresh DNS"
    ConnectDeadline,    // the races ran past `seconds`
    ConnectTaskFailed,  // detail: how the attempt's task ended
    AddressesFailed,    // detail: the round
    Transport,          // detail: the transport's own text
    Abandoned,          // the establishment was cancelled
  };

  Kind kind;
  std::string upstream_id;
  std::string detail{};
  std::int64_t seconds = 0;

  std::string to_string() const;
};

// OpenError: why opening a stream on one upstream failed. Every text starts
// with the caller's `context`.
struct OpenError {
  enum class Kind : std::uint8_t {
    NoPool,            // no pool for `upstream_id`
    Acquire,           // pool: no pooled connection
    AcquireDedicated,  // pool: no new connection of its own
    Stream,            // mux: the open failed on a pooled connection
    StreamRetried,     // mux: still failing after `attempts`
    DedicatedStream,   // mux: the open failed on the dedicated connection
  };

  Kind kind;
  std::string context;
  std::string upstream_id{};
  std::optional<PoolError> pool{};
  std::optional<frame::MuxError> mux{};
  int attempts = 0;

  std::string to_string() const;
};

// UpstreamError: what opening a stream reports, the primary upstream's
// failure and, when it was tried, the fallback's, in the order tried.
struct UpstreamError {
  enum class Kind : std::uint8_t {
    Primary,              // no fallback to try
    PrimaryThenFallback,  // the primary failed, then the fallback
    FallbackThenPrimary,  // degraded primary: the fallback failed, then the primary
  };

  Kind kind;
  std::string context;
  bool dedicated = false;
  std::string primary_id;
  OpenError primary;
  std::string fallback_id{};
  std::optional<OpenError> fallback{};

  std::string to_string() const;
  // tunnel_closed: a tried upstream's connection went away under the open,
  // which the proxy port treats as a quiet end.
  bool tunnel_closed() const;
};

}  // namespace vrax::upstream
