// The two ends of the flows the TUN tests build by hand: an application
// behind the device and a host it talks to. Nothing is ever sent to them.
#pragma once

#include "vrax-core/target_address.hpp"

namespace tun_test {

inline const vrax::Ipv4 app{{10, 7, 0, 2}};
inline const vrax::Ipv4 remote{{93, 184, 216, 34}};

}  // namespace tun_test
