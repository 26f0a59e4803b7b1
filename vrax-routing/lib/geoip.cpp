#include "vrax-routing/lib/geoip.hpp"

#include <maxminddb.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "vrax-routing/geosite/text.hpp"

namespace vrax::routing {

namespace {

// The decoded record, flattened in pre-order: a map or array entry is
// followed by its members (a map's as key, value, key, value, ...).
using Flat = std::vector<const MMDB_entry_data_s*>;
constexpr std::size_t bad = static_cast<std::size_t>(-1);

// skip returns the index just past the value at `i`, or `bad` when the list
// ends early. The library bounds nesting depth, so the recursion is bounded.
std::size_t skip(const Flat& f, std::size_t i) {
  if (i >= f.size()) return bad;
  const auto& d = *f[i];
  std::size_t next = i + 1;
  const std::uint32_t members = d.type == MMDB_DATA_TYPE_MAP     ? 2 * d.data_size
                                : d.type == MMDB_DATA_TYPE_ARRAY ? d.data_size
                                                                 : 0;
  for (std::uint32_t m = 0; m < members && next != bad; ++m) next = skip(f, next);
  return next;
}

// The shape is checked the way a typed decoder would: known keys must hold
// the listed types, unknown keys are skipped.
enum class Want { Text, Unsigned, Boolean, TextMap };

bool fits(const Flat& f, std::size_t i, Want want) {
  if (i >= f.size()) return false;
  const auto& d = *f[i];
  switch (want) {
    case Want::Text: return d.type == MMDB_DATA_TYPE_UTF8_STRING;
    case Want::Boolean: return d.type == MMDB_DATA_TYPE_BOOLEAN;
    case Want::Unsigned:
      return d.type == MMDB_DATA_TYPE_UINT16 || d.type == MMDB_DATA_TYPE_UINT32 ||
             (d.type == MMDB_DATA_TYPE_UINT64 && d.uint64 <= 0xffffffffu);
    case Want::TextMap:
      if (d.type != MMDB_DATA_TYPE_MAP) return false;
      for (std::size_t m = 0; m < 2 * std::size_t{d.data_size}; ++m)
        if (i + 1 + m >= f.size() || f[i + 1 + m]->type != MMDB_DATA_TYPE_UTF8_STRING) return false;
      return true;
  }
  return false;
}

struct Field {
  std::string_view key;
  Want want;
};

constexpr Field continent_fields[] = {{"code", Want::Text}, {"geoname_id", Want::Unsigned}, {"names", Want::TextMap}};
constexpr Field country_fields[] = {{"geoname_id", Want::Unsigned},
                                    {"is_in_european_union", Want::Boolean},
                                    {"iso_code", Want::Text},
                                    {"names", Want::TextMap},
                                    {"type", Want::Text}};
constexpr Field traits_fields[] = {
    {"is_anonymous_proxy", Want::Boolean}, {"is_anycast", Want::Boolean}, {"is_satellite_provider", Want::Boolean}};

std::string_view text_of(const MMDB_entry_data_s& d) { return {d.utf8_string, d.data_size}; }

// for_each_member calls f(key, value index) for each pair of the map at `i`;
// false when `i` is not a map, a key is not text, or f refuses.
template <class F>
bool for_each_member(const Flat& f, std::size_t i, F&& fn) {
  if (i >= f.size() || f[i]->type != MMDB_DATA_TYPE_MAP) return false;
  std::size_t k = i + 1;
  for (std::uint32_t m = 0; m < f[i]->data_size; ++m) {
    if (k >= f.size() || f[k]->type != MMDB_DATA_TYPE_UTF8_STRING) return false;
    if (!fn(text_of(*f[k]), k + 1)) return false;
    k = skip(f, k + 1);
    if (k == bad) return false;
  }
  return true;
}

template <std::size_t N>
bool map_fits(const Flat& f, std::size_t i, const Field (&fields)[N]) {
  return for_each_member(f, i, [&](std::string_view key, std::size_t v) {
    for (const auto& field : fields)
      if (key == field.key) return fits(f, v, field.want);
    return true;
  });
}

bool record_fits(const Flat& f) {
  return for_each_member(f, 0, [&](std::string_view key, std::size_t v) {
    if (key == "continent") return map_fits(f, v, continent_fields);
    if (key == "country" || key == "registered_country" || key == "represented_country")
      return map_fits(f, v, country_fields);
    if (key == "traits") return map_fits(f, v, traits_fields);
    return true;
  });
}

std::optional<std::string> iso_code(const Flat& f) {
  std::optional<std::string> code;
  for_each_member(f, 0, [&](std::string_view key, std::size_t v) {
    if (key != "country") return true;
    return for_each_member(f, v, [&](std::string_view k, std::size_t cv) {
      if (k == "iso_code") code = ascii_upper(text_of(*f[cv]));
      return true;
    });
  });
  return code;
}

struct DataListFree {
  void operator()(MMDB_entry_data_list_s* list) const { MMDB_free_entry_data_list(list); }
};

}  // namespace

GeoipReader::GeoipReader() : db_(std::make_unique<MMDB_s>()) {}

GeoipReader::~GeoipReader() {
  if (db_) MMDB_close(db_.get());
}

std::expected<std::unique_ptr<GeoipReader>, std::string> GeoipReader::open(const std::string& path) {
  std::unique_ptr<GeoipReader> reader(new GeoipReader());
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, reader->db_.get());
  if (status != MMDB_SUCCESS) {
    std::string reason = MMDB_strerror(status);
    if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && errno != 0)
      reason += ": " + std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    reader->db_.reset();  // MMDB_open frees what it allocated on failure
    return std::unexpected(reason);
  }
  return reader;
}

std::optional<std::string> GeoipReader::country_of(const IpAddress& address) const {
  sockaddr_storage storage{};
  if (address.is_v4()) {
    auto& sa = reinterpret_cast<sockaddr_in&>(storage);
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, address.v4().octets.data(), 4);
  } else {
    auto& sa = reinterpret_cast<sockaddr_in6&>(storage);
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, address.v6().octets.data(), 16);
  }
  int status = MMDB_SUCCESS;
  // The library starts IPv4 addresses at the IPv4 subtree of an IPv6 tree.
  auto result = MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr*>(&storage), &status);
  if (status != MMDB_SUCCESS || !result.found_entry) return std::nullopt;

  MMDB_entry_data_list_s* raw = nullptr;
  if (MMDB_get_entry_data_list(&result.entry, &raw) != MMDB_SUCCESS) {
    MMDB_free_entry_data_list(raw);
    return std::nullopt;
  }
  std::unique_ptr<MMDB_entry_data_list_s, DataListFree> list(raw);
  Flat flat;
  for (auto* n = raw; n; n = n->next) flat.push_back(&n->entry_data);
  if (!record_fits(flat)) return std::nullopt;
  return iso_code(flat);
}

}  // namespace vrax::routing
