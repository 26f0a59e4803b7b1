/*
 * Checks the counters that the whole process shares: their names and order, and that increments
 * from several threads are neither lost nor put in the wrong slot. An enumerator's value is its
 * index both in the name table and in a snapshot, so the enum and the names must keep the same
 * order. The threaded test relies on this when it picks the two slots it expects to change.
 */
#include "vrax-core/counters.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using vrax::Counter;

// The names are the keys of the status report, in report order.
TEST(Counters, NamesAndOrderOfTheReport) {
  // A counter that is added, renamed or moved needs the same change here, since the whole list is
  // compared.
  const std::vector<std::string_view> expected{"reality_handshakes_ok",
                                               "reality_handshakes_failed",
                                               "reality_replays_rejected",
                                               "pq_handshakes_ok",
                                               "pq_handshakes_failed",
                                               "ech_handshakes_ok",
                                               "ech_fallbacks_to_reality",
                                               "fastpath_triggered",
                                               "fastpath_skipped_non_tls",
                                               "shaping_reprofiles",
                                               "quic_handshakes_ok",
                                               "quic_handshakes_failed",
                                               "rekey_events",
                                               "cover_traffic_bytes",
                                               "key_rotations",
                                               "pmtu_blackholes_detected",
                                               "pmtu_mss_clamp_applied",
                                               "reconnect_attempts",
                                               "reconnect_success",
                                               "reconnect_failed",
                                               "resume_attempts",
                                               "resume_success",
                                               "resume_failed",
                                               "tun_udp_flows_opened",
                                               "tun_udp_replies_sent",
                                               "tun_udp_replies_dropped",
                                               "tun_udp_ingress_dropped",
                                               "data_bytes_sent",
                                               "data_bytes_received"};
  EXPECT_EQ(std::vector<std::string_view>(vrax::counter_names.begin(), vrax::counter_names.end()), expected);
  // One name from the middle and the last one show that the enumerators line up with the table; an
  // enumerator missing or added before them would shift the result.
  EXPECT_EQ(vrax::counter_name(Counter::ReconnectFailed), "reconnect_failed");
  EXPECT_EQ(vrax::counter_name(Counter::DataBytesReceived), "data_bytes_received");
}

TEST(Counters, IncrementsLandOnTheirOwnSlotFromManyThreads) {
  // The counters belong to the process and may already hold counts from other tests, so the test
  // compares differences and not absolute values.
  const auto before = vrax::snapshot();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 10000; ++i) {
        vrax::increment(Counter::ReconnectAttempts);
        vrax::increment(Counter::DataBytesSent, 1500);
      }
    });
  }
  // Joining before the second snapshot makes the finished increments visible to it. Taken earlier,
  // it could miss some.
  for (auto& t : threads) t.join();
  const auto after = vrax::snapshot();
  for (std::size_t i = 0; i < vrax::counter_count; ++i) {
    SCOPED_TRACE(vrax::counter_names[i]);
    const auto delta = after[i] - before[i];
    if (i == static_cast<std::size_t>(Counter::ReconnectAttempts)) {
      // 4 threads times 10000 rounds. An increment that was not atomic could lose updates and end
      // below this.
      EXPECT_EQ(delta, 40000u);
    } else if (i == static_cast<std::size_t>(Counter::DataBytesSent)) {
      // Each step adds 1500, so the total is 60000000.
      EXPECT_EQ(delta, 40000u * 1500u);
    } else {
      // The other slots must not move, which catches an increment that lands on a neighbour. This
      // holds as long as nothing else in the process counts between the two snapshots.
      EXPECT_EQ(delta, 0u);
    }
  }
}

}  // namespace
