// The process-wide transport counters: the one piece of global mutable state.
// Monotonic, never reset, reported by the control interface in this order; no
// decision reads them. Safe from any thread without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrax {

// Counter names the counters in report order. Many exist only so that the
// report keeps its fixed shape: nothing in this client increments them.
enum class Counter : std::size_t {
  RealityHandshakesOk,
  RealityHandshakesFailed,
  RealityReplaysRejected,
  PqHandshakesOk,
  PqHandshakesFailed,
  EchHandshakesOk,
  EchFallbacksToReality,
  FastpathTriggered,
  FastpathSkippedNonTls,
  ShapingReprofiles,
  QuicHandshakesOk,
  QuicHandshakesFailed,
  RekeyEvents,
  CoverTrafficBytes,
  KeyRotations,
  PmtuBlackholesDetected,
  PmtuMssClampApplied,
  ReconnectAttempts,
  ReconnectSuccess,
  ReconnectFailed,
  ResumeAttempts,
  ResumeSuccess,
  ResumeFailed,
  TunUdpFlowsOpened,
  TunUdpRepliesSent,
  TunUdpRepliesDropped,
  TunUdpIngressDropped,
  DataBytesSent,
  DataBytesReceived,
};

inline constexpr std::size_t counter_count = 29;

// counter_names[i] is the report key of Counter(i).
extern const std::array<std::string_view, counter_count> counter_names;

inline std::string_view counter_name(Counter c) { return counter_names[static_cast<std::size_t>(c)]; }

// increment adds n (relaxed: the counters order nothing).
void increment(Counter c, std::uint64_t n = 1);

// snapshot reads the counters one after another; the values may come from
// slightly different moments.
std::array<std::uint64_t, counter_count> snapshot();

}  // namespace vrax
