// Input: port (2 bytes), name length (1 byte), name, then the first payload.
// An empty name stands for an IPv4 target taken from the payload's first
// four bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vrax-routing/game/game_predicates.hpp"
#include "vrax-routing/game/marathon_profile.hpp"
#include "vrax-routing/game/payload_signature.hpp"

using namespace vrax;
using namespace vrax::game;

namespace {

GameSettings fuzz_settings() {
  config::ClientConfig c;
  c.tanquil_process_names = {"marathon.exe"};
  c.native_udp_game_realtime_enabled = true;
  c.block_udp_443_quic = true;
  return GameSettings::from_config(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const GameSettings settings = fuzz_settings();
  ByteReader in(ByteSpan(data, size));
  const auto port = in.u16();
  const auto name = in.prefixed8();
  if (!port || !name) return 0;
  const ByteSpan payload = in.rest();

  const bool stun = is_stun_message(payload);
  const bool dtls = is_dtls_record(payload);
  if (stun && (payload.size() < 20 || load_be32(payload, 4) != stun_magic_cookie ||
               20 + std::size_t{load_be16(payload, 2)} > payload.size()))
    std::abort();
  if (dtls && (payload.size() < 3 || payload[1] != 0xFE)) std::abort();

  TargetAddress target;
  if (!name->empty()) {
    target = Domain{std::string(name->begin(), name->end())};
  } else if (payload.size() >= 4) {
    target = Ipv4{{payload[0], payload[1], payload[2], payload[3]}};
  }

  // STUN is realtime on every port; a flow dropped as generic 443 never is
  // STUN or DTLS.
  if (stun && !is_realtime(target, *port, payload)) std::abort();
  if (is_generic_udp443_drop(target, *port, payload, settings) && (stun || dtls || *port != 443)) std::abort();
  // A Marathon server always has the game's profile.
  if (is_marathon_server(target, *port, settings) && !marathon_profile({target, *port, "marathon.exe"}, settings))
    std::abort();
  (void)is_public_game_port_target(target, *port);
  (void)is_private_target(target);
  return 0;
}
