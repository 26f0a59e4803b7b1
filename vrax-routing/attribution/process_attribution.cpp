#include "vrax-routing/attribution/process_attribution.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vrax::routing {
namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const platform::SocketOwnerRow* find_row(const std::vector<platform::SocketOwnerRow>& rows,
                                         const SocketAddress& local) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.local == local; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

std::size_t SocketAddressHash::operator()(const SocketAddress& address) const {
  std::size_t h = address.ip.is_v4() ? 4 : 6;
  const auto mix = [&](std::uint8_t b) { h = h * 1099511628211u ^ b; };
  if (address.ip.is_v4()) {
    std::for_each(address.ip.v4().octets.begin(), address.ip.v4().octets.end(), mix);
  } else {
    std::for_each(address.ip.v6().octets.begin(), address.ip.v6().octets.end(), mix);
  }
  mix(static_cast<std::uint8_t>(address.port >> 8));
  mix(static_cast<std::uint8_t>(address.port));
  return h;
}

ProcessAttribution::ProcessAttribution(std::shared_ptr<platform::SocketOwners> owners,
                                       std::function<Clock::time_point()> now)
    : owners_(std::move(owners)), now_(std::move(now)) {}

std::optional<ProcessIdentity> ProcessAttribution::attribute(const SocketAddress& local) {
  if (auto cached = flows_.find(local, now_())) return *cached;
  auto found = look_up(local);
  const auto now = now_();
  flows_.insert(local, found, now + (found ? found_ttl : not_found_ttl), now);
  return found;
}

// look_up reads the tables with no cache lock held. A table that cannot be
// read counts as no match, so it too is tried again only after the
// not-found lifetime.
std::optional<ProcessIdentity> ProcessAttribution::look_up(const SocketAddress& local) {
  const auto family = local.ip.is_v4() ? platform::AddressFamily::Ipv4 : platform::AddressFamily::Ipv6;
  const auto tables = owners_->read_tables(family);
  if (!tables) return std::nullopt;
  const auto* row = find_row(tables->tcp, local);
  if (!row) row = find_row(tables->udp, local);
  if (!row) return std::nullopt;
  // The socket may have closed since the tables were read.
  const auto pid = owners_->owner_pid(row->owner);
  if (!pid) return std::nullopt;
  return ProcessIdentity{name_of(*pid), *pid};
}

std::string ProcessAttribution::name_of(std::uint32_t pid) {
  if (auto cached = names_.find(pid, now_())) return *cached;
  auto name = ascii_lower(owners_->process_name(pid).value_or(""));
  const auto now = now_();
  names_.insert(pid, name, now + pid_ttl, now);
  return name;
}

std::shared_ptr<ProcessAttribution> make_system_process_attribution() {
  return std::make_shared<ProcessAttribution>(platform::system_socket_owners());
}

}  // namespace vrax::routing
