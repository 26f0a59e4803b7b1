// direct_lookup asks recursive DNS servers over plain UDP, one after another,
// bypassing the operating system's resolver (which in TUN mode points back at
// our own DNS listener). No TCP fallback, no cache.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vrax-core/socket_address.hpp"
#include "vrax-dns/lookup/direct_servers.hpp"
#include "vrax-dns/lookup/lookup_error.hpp"

namespace vrax::dns {

using DirectLookupResult = std::expected<std::vector<IpAddress>, DirectLookupError>;

// direct_lookup returns the first answer that parses, possibly empty (the
// next server is not asked then). Each server gets `wait_per_server`;
// responses with another ID or from another address are ignored within
// that wait. When every server fails, the last failure is returned.
// `bind_device`, when set, binds every query socket to that interface (TUN
// mode's physical device, which the half-default routes would miss).
asio::awaitable<DirectLookupResult> direct_lookup(DirectServerConfig servers, std::string name, std::uint16_t qtype,
                                                  std::string bind_device = {});

}  // namespace vrax::dns
