// GeoipReader: the country of an IP address from a MaxMind DB file. Lookup
// problems of any kind (address not listed, corrupt tree or data, a record of
// another shape) mean "no country"; they never fail a route decision.
//
// Thread-safety: after open the reader is read-only and may be shared.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vrax-core/socket_address.hpp"

struct MMDB_s;

namespace vrax::routing {

class GeoipReader {
 public:
  // open maps the database; the error is the reason shown after the path.
  static std::expected<std::unique_ptr<GeoipReader>, std::string> open(const std::string& path);

  GeoipReader(const GeoipReader&) = delete;
  GeoipReader& operator=(const GeoipReader&) = delete;
  ~GeoipReader();

  // country_of returns country.iso_code upper-cased, when the record has one.
  std::optional<std::string> country_of(const IpAddress& address) const;

 private:
  GeoipReader();
  std::unique_ptr<MMDB_s> db_;
};

}  // namespace vrax::routing
