// DirectResolver: where the resolver gets real answers for names routed
// direct. Production asks the direct DNS servers; tests put a script here.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vrax-dns/lookup/direct_lookup.hpp"
#include "vrax-dns/lookup/direct_servers.hpp"

namespace vrax::dns {

class DirectResolver {
 public:
  virtual ~DirectResolver() = default;
  // lookup_a: the name's A answers, possibly none, or why no server answered.
  virtual asio::awaitable<DirectLookupResult> lookup_a(std::string name) = 0;
};

// make_direct_resolver asks the servers in order like direct_lookup, but
// keeps one UDP socket per server for all queries, told apart by their
// random IDs: a socket per query costs more than the query itself when the
// resolver forwards many names. Everything runs on `strand`.
std::shared_ptr<DirectResolver> make_direct_resolver(DirectServerConfig servers, asio::any_io_executor strand);

}  // namespace vrax::dns
