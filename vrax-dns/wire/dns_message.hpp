// Just enough of the DNS wire format (RFC 1035, RFC 3596 for AAAA) to answer
// local queries and to ask recursive servers for A and AAAA records. No EDNS:
// a query's additional section is never echoed. The only compression written
// is the fixed pointer from each answer to the question name at offset 12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrax-core/bytes.hpp"
#include "vrax-core/socket_address.hpp"
#include "vrax-dns/wire/dns_error.hpp"

namespace vrax::dns {

inline constexpr std::size_t header_len = 12;
// max_name_len caps the encoded labels of a name (RFC 1035 2.3.4).
inline constexpr std::size_t max_name_len = 255;
inline constexpr std::size_t max_label_len = 63;

inline constexpr std::uint16_t qtype_a = 1;
inline constexpr std::uint16_t qtype_aaaa = 28;
inline constexpr std::uint16_t qclass_in = 1;

enum class Rcode : std::uint8_t { NoError = 0, ServerFailure = 2, NameError = 3, Refused = 5 };

struct DnsQuestion {
  // name: labels joined by ".", ASCII lower-cased; bytes 0x80..0xFF become
  // U+0080..U+00FF (UTF-8 in the string); no trailing dot.
  std::string name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::size_t end = 0;  // just after QCLASS; the question is bytes 12..end
};

// parse_question reads the question at offset 12. The header counts are not
// looked at; the name must be written without compression.
std::expected<DnsQuestion, DnsError> parse_question(ByteSpan message);

// The builders copy the query's ID, its RD bit and its question (bytes
// 12..question.end) unchanged; `question` must come from parse_question(query).
Bytes build_empty_response(ByteSpan query, const DnsQuestion& question, Rcode rcode);
// One A (or AAAA) record per address, in order; an empty list gives rcode 0
// with no answers.
Bytes build_answer_response(ByteSpan query, const DnsQuestion& question, std::span<const Ipv4> addresses,
                            std::uint32_t ttl);
Bytes build_answer_response(ByteSpan query, const DnsQuestion& question, std::span<const Ipv6> addresses,
                            std::uint32_t ttl);

// build_upstream_query writes a recursive query for `name` (class IN). One
// trailing dot is accepted as the absolute form; a name that cannot be
// encoded (empty label, label over 63 bytes, over 255 bytes) is refused
// rather than sent malformed.
std::expected<Bytes, DnsError> build_upstream_query(std::string_view name, std::uint16_t qtype, std::uint16_t id);

// parse_upstream_answers keeps the RDATA of every answer whose type is
// `qtype` with the matching length (A: 4 bytes, AAAA: 16 bytes) and skips the
// rest (CNAMEs included). RCODE, ID and TTLs are the caller's business.
std::expected<std::vector<IpAddress>, DnsError> parse_upstream_answers(ByteSpan response, std::uint16_t qtype);

inline std::uint16_t message_id(ByteSpan message) { return load_be16(message, 0); }

}  // namespace vrax::dns
