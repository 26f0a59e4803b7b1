// TcpConnection: one captured TCP connection, terminated here (RFC 793, RFC
// 7323 for window scaling, RFC 5681 for fast retransmit). Sans-I/O: every
// call takes the current time and appends packets and events to an
// EndpointOutput; poll_at() says when poll() is due next.
//
// Deliberately small: no out-of-order buffer (the application retransmits),
// a fixed 300 ms retransmission tick with no back-off, never a RST.
// Not thread-safe; TcpEndpoint owns and drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "vrax-core/bytes.hpp"
#include "vrax-tun/endpoint/endpoint_config.hpp"
#include "vrax-tun/packet/tcp_segment.hpp"

namespace vrax::tun {

enum class TcpState {
  SynReceived,  // SYN+ACK sent, waiting for the handshake's ACK
  Established,  // at least one direction still open
  Linger,       // both directions ended; kept briefly for late segments
  Closed,       // to be removed (linger over or handshake timed out)
};

std::string_view to_string(TcpState state);

class TcpConnection {
 public:
  // The constructor takes the application's SYN and sends the SYN+ACK.
  TcpConnection(ConnectionId id, const TcpSegment& syn, std::uint32_t initial_seq, const EndpointConfig& config,
                Instant now, EndpointOutput& out);

  // on_segment applies one segment of this flow that carries neither RST nor
  // a bare SYN (the endpoint handles those).
  void on_segment(const TcpSegment& segment, Instant now, EndpointOutput& out);
  void poll(Instant now, EndpointOutput& out);
  std::optional<Instant> poll_at() const;

  // read takes the next chunk the application sent, in order; nothing when
  // none is waiting. Reading may reopen the advertised window.
  std::optional<Bytes> read(Instant now, EndpointOutput& out);
  // read_closed: the application's FIN came and every byte before it was read.
  bool read_closed() const { return peer_fin_ && received_.empty(); }

  // write queues bytes for the application and returns how many were taken
  // (fewer when the send queue is full; a Writable event follows).
  std::size_t write(ByteSpan data, Instant now, EndpointOutput& out);
  std::size_t write_room() const;
  // shutdown_write sends a FIN after the queued bytes.
  void shutdown_write(Instant now, EndpointOutput& out);
  // close is shutdown_write for a relay that is done reading too: what the
  // application sent and sends from now on is acknowledged and dropped, so
  // it can finish its stream and close instead of stalling on a shut window.
  void close(Instant now, EndpointOutput& out);

  const ConnectionId& id() const { return id_; }
  TcpState state() const { return state_; }
  // timed_out: closed because the handshake did not complete.
  bool timed_out() const { return timed_out_; }
  std::uint16_t mss() const { return mss_; }
  std::uint8_t window_shift() const { return shift_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  std::size_t bytes_in_flight() const { return in_flight_; }
  std::size_t queued_for_relay() const { return received_bytes_; }

 private:
  struct SentSegment {
    std::uint32_t seq;
    std::uint32_t end;
    std::uint8_t flags;
    Bytes payload;
    Instant sent;
  };

  void process_ack(const TcpSegment& segment, Instant now, EndpointOutput& out);
  void take_data(const TcpSegment& segment, EndpointOutput& out);
  void flush(Instant now, EndpointOutput& out);
  // next_packet_len: the payload of the next data packet the window lets
  // go, 0 when none may.
  std::size_t next_packet_len() const;
  void maybe_linger(Instant now);
  void send(std::uint32_t seq, std::uint8_t flags, ByteSpan payload, EndpointOutput& out);
  void send_ack(EndpointOutput& out) { send(snd_nxt_, tcp_flags::ack, {}, out); }
  std::uint16_t window_field() const;
  std::size_t receive_room() const { return config_.relay_queue_limit - received_bytes_; }
  Instant next_retransmit_tick() const;

  ConnectionId id_;
  const EndpointConfig& config_;
  TcpState state_ = TcpState::SynReceived;
  bool timed_out_ = false;

  std::uint16_t mss_;
  std::uint8_t shift_;
  std::uint32_t iss_;
  std::uint32_t snd_nxt_;
  std::uint32_t snd_una_;
  std::uint32_t rcv_nxt_;
  std::size_t peer_window_;
  std::size_t in_flight_ = 0;
  std::uint8_t duplicate_acks_ = 0;
  std::deque<SentSegment> retransmit_queue_;

  // Application to relay.
  std::deque<Bytes> received_;
  std::size_t received_bytes_ = 0;
  std::size_t advertised_room_ = 0;
  bool peer_fin_ = false;
  bool discard_ = false;  // close(): incoming data is acknowledged, not kept

  // Relay to application: one entry per write, so that PSH marks its end.
  std::deque<Bytes> unsent_;
  std::size_t unsent_offset_ = 0;  // into unsent_.front()
  std::size_t unsent_bytes_ = 0;
  bool write_refused_ = false;
  bool shutdown_requested_ = false;
  bool fin_sent_ = false;

  Instant handshake_deadline_;
  Instant tick_origin_{};
  Instant linger_deadline_{};
};

}  // namespace vrax::tun
