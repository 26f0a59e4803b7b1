// Admission of connections that have not authenticated yet. Each one holds a
// descriptor and handshake state for up to the handshake and authentication
// deadlines; without a cap, a flood of idle connections uses up the server's
// descriptors and locks its users out. Over either cap a new connection is
// closed at once.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace vrax::server {

struct AdmissionLimits {
  std::size_t total = 0;
  std::size_t per_source = 0;
};

// Admission is shared by the accept loop and every connection's coroutine,
// on any thread.
class Admission {
 public:
  // Ticket holds one place until it is released or destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    friend class Admission;
    Ticket(Admission* owner, asio::ip::address source) : owner_(owner), source_(source) {}
    Admission* owner_ = nullptr;
    asio::ip::address source_;
  };

  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  // admit: a ticket, or nothing when `source` or the server is at its cap.
  std::optional<Ticket> admit(const asio::ip::address& source);
  std::size_t pending() const;

  // source_key: one IPv4 address, or one IPv6 /64 (the least a single
  // subscriber gets, so counting single IPv6 addresses would cap nothing).
  static asio::ip::address source_key(const asio::ip::address& a);

 private:
  void leave(const asio::ip::address& source);

  AdmissionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t pending_ = 0;
  std::map<asio::ip::address, std::size_t> per_source_;
};

}  // namespace vrax::server
