// The endpoint's initial sequence number: a hash of the time and the flow, so
// a new connection on a recently used flow key starts far from the old one.
#pragma once

#include <cstdint>

#include "vrax-tun/packet/flow_key.hpp"

namespace vrax::tun {

// initial_sequence_number mixes the low 32 bits of `unix_us` (microseconds
// since 1970; 0 before it) with the addresses and ports through the three
// 32-bit primes of xxHash32, all modulo 2^32.
std::uint32_t initial_sequence_number(std::int64_t unix_us, const FlowKey& key);

}  // namespace vrax::tun
