// Upstream server names become socket addresses through the direct lookup,
// never through the operating system's resolver (in TUN mode that points at
// our own DNS listener). At start-up the result is pinned on the upstream;
// later connection attempts use the pinned copy or look the name up again.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vrax-config/client_config.hpp"
#include "vrax-core/socket_address.hpp"
#include "vrax-dns/lookup/direct_servers.hpp"
#include "vrax-dns/lookup/lookup_error.hpp"

namespace vrax::dns {

struct ServerAddressError {
  enum class Kind {
    InvalidPort,    // "invalid server port"
    NoIpv4Address,  // the lookup answered, but with no IPv4 address
    Lookup,         // the direct lookup failed; its text is shown unchanged
  };
  Kind kind = Kind::InvalidPort;
  std::string host;
  DirectLookupError lookup;

  std::string to_string() const;
};

// UpstreamAddressError: resolve_server_or_fail's error, naming the server text.
struct UpstreamAddressError {
  std::string server;
  ServerAddressError cause;

  std::string to_string() const;
};

using ServerAddresses = std::vector<SocketAddress>;

// resolve_server turns a server text into its addresses: an IP literal as
// is, otherwise the IPv4 answers of an A lookup in answer order, repeats
// dropped. Never an empty list.
asio::awaitable<std::expected<ServerAddresses, ServerAddressError>> resolve_server(std::string server_text,
                                                                                   DirectServerConfig dns);

// resolve_server_or_fail returns a copy of the upstream's pinned addresses
// when it has any, without a lookup; otherwise resolve_server on its text.
asio::awaitable<std::expected<ServerAddresses, UpstreamAddressError>> resolve_server_or_fail(
    config::UpstreamConfig upstream, DirectServerConfig dns);

// pin_upstream_addresses is the start-up lookup: each upstream in order, one
// after the other; a failure is a warning and leaves that upstream to look
// its name up on demand. Then one line per upstream with pinned addresses.
// Lines go to `write_line` (standard error in the client).
using LineWriter = std::function<void(std::string_view)>;
asio::awaitable<void> pin_upstream_addresses(std::vector<config::UpstreamConfig>& upstreams, DirectServerConfig dns,
                                             LineWriter write_line);

// pinned_line renders "upstream `{id}` pinned to [a:p, b:p]".
std::string pinned_line(const config::UpstreamConfig& upstream);

}  // namespace vrax::dns
