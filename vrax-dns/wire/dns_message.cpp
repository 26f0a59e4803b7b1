#include "vrax-dns/wire/dns_message.hpp"

#include <algorithm>
#include <optional>

namespace vrax::dns {
namespace {

constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t flag_recursion_desired = 0x0100;
constexpr std::uint16_t flag_recursion_available = 0x0080;
// Length bytes of 192 and more are compression pointers (RFC 1035 4.1.4);
// 64 to 191 are the reserved label types, which we do not read.
constexpr std::uint8_t pointer_tag = 0xC0;
constexpr std::uint16_t pointer_to_question = 0xC000 | header_len;
constexpr std::size_t answer_fixed_len = 10;  // TYPE, CLASS, TTL, RDLENGTH

void append_name_byte(std::string& out, std::uint8_t b) {
  if (b >= 'A' && b <= 'Z') {
    out.push_back(static_cast<char>(b - 'A' + 'a'));
  } else if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    // Latin-1 byte as its code point, written in UTF-8.
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

Bytes response_head(ByteSpan query, const DnsQuestion& question, Rcode rcode, std::uint16_t answer_count,
                    std::size_t answer_bytes) {
  Bytes out;
  out.reserve(question.end + answer_bytes);
  append_be16(out, message_id(query));
  const auto query_flags = load_be16(query, 2);
  append_be16(out,
              static_cast<std::uint16_t>(flag_response | flag_recursion_available |
                                         (query_flags & flag_recursion_desired) | static_cast<std::uint16_t>(rcode)));
  append_be16(out, 1);
  append_be16(out, answer_count);
  append_be16(out, 0);
  append_be16(out, 0);
  append(out, query.subspan(header_len, question.end - header_len));
  return out;
}

template <typename Address>
Bytes answer_response(ByteSpan query, const DnsQuestion& question, std::span<const Address> addresses,
                      std::uint16_t type, std::uint32_t ttl) {
  constexpr std::size_t rdata_len = sizeof(Address{}.octets);
  // ANCOUNT is 16 bits; a longer list would not fit a datagram anyway.
  const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(addresses.size(), 0xFFFF));
  auto out = response_head(query, question, Rcode::NoError, count, count * (2 + answer_fixed_len + rdata_len));
  for (const auto& a : addresses.first(count)) {
    append_be16(out, pointer_to_question);
    append_be16(out, type);
    append_be16(out, qclass_in);
    append_be32(out, ttl);
    append_be16(out, static_cast<std::uint16_t>(rdata_len));
    append(out, a.octets);
  }
  return out;
}

// skip_owner_name passes over an answer's owner name: literal labels up to
// a zero byte, or a two-byte pointer (which ends the name in place).
std::optional<DnsError> skip_owner_name(ByteReader& r) {
  for (;;) {
    auto len = r.u8();
    if (!len) return DnsError::RecordTruncated;
    if (*len == 0) return std::nullopt;
    if (*len >= pointer_tag) return r.skip(1) ? std::nullopt : std::optional{DnsError::RecordTruncated};
    if (*len > max_label_len) return DnsError::InvalidLabel;
    if (!r.skip(*len)) return DnsError::RecordTruncated;
  }
}

}  // namespace

std::expected<DnsQuestion, DnsError> parse_question(ByteSpan message) {
  if (message.size() < header_len) return std::unexpected(DnsError::ShortHeader);
  ByteReader r(message.subspan(header_len));
  DnsQuestion q;
  std::size_t encoded = 0;
  for (;;) {
    auto len = r.u8();
    if (!len) return std::unexpected(DnsError::LabelPastEnd);
    if (*len == 0) break;
    if (*len >= pointer_tag) return std::unexpected(DnsError::CompressedQuestion);
    if (*len > max_label_len) return std::unexpected(DnsError::InvalidLabel);
    auto label = r.take(*len);
    if (!label) return std::unexpected(DnsError::LabelPastEnd);
    encoded += 1 + *len;
    if (encoded > max_name_len) return std::unexpected(DnsError::NameTooLong);
    if (encoded > 1u + *len) q.name.push_back('.');
    for (auto b : *label) append_name_byte(q.name, b);
  }
  auto qtype = r.u16();
  auto qclass = r.u16();
  if (!qtype || !qclass) return std::unexpected(DnsError::QuestionTruncated);
  q.qtype = *qtype;
  q.qclass = *qclass;
  q.end = message.size() - r.remaining();
  return q;
}

Bytes build_empty_response(ByteSpan query, const DnsQuestion& question, Rcode rcode) {
  return response_head(query, question, rcode, 0, 0);
}

Bytes build_answer_response(ByteSpan query, const DnsQuestion& question, std::span<const Ipv4> addresses,
                            std::uint32_t ttl) {
  return answer_response(query, question, addresses, qtype_a, ttl);
}

Bytes build_answer_response(ByteSpan query, const DnsQuestion& question, std::span<const Ipv6> addresses,
                            std::uint32_t ttl) {
  return answer_response(query, question, addresses, qtype_aaaa, ttl);
}

std::expected<Bytes, DnsError> build_upstream_query(std::string_view name, std::uint16_t qtype, std::uint16_t id) {
  if (name.ends_with('.')) name.remove_suffix(1);
  Bytes out;
  out.reserve(header_len + name.size() + 2 + 4);
  append_be16(out, id);
  append_be16(out, flag_recursion_desired);
  append_be16(out, 1);
  append_be16(out, 0);
  append_be16(out, 0);
  append_be16(out, 0);
  // The empty name is the root: just the terminating zero.
  std::size_t encoded = 0;
  for (bool more = !name.empty(); more;) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty()) return std::unexpected(DnsError::EmptyLabel);
    if (label.size() > max_label_len) return std::unexpected(DnsError::LabelTooLong);
    encoded += 1 + label.size();
    if (encoded > max_name_len) return std::unexpected(DnsError::NameTooLong);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    append(out, as_bytes(label));
    more = dot != std::string_view::npos;
    if (more) name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  append_be16(out, qtype);
  append_be16(out, qclass_in);
  return out;
}

std::expected<std::vector<IpAddress>, DnsError> parse_upstream_answers(ByteSpan response, std::uint16_t qtype) {
  if (response.size() < header_len) return std::unexpected(DnsError::ShortHeader);
  std::vector<IpAddress> out;
  const auto answer_count = load_be16(response, 6);
  if (answer_count == 0) return out;
  auto question = parse_question(response);
  if (!question) return std::unexpected(question.error());
  ByteReader r(response.subspan(question->end));
  // Each answer takes at least 11 bytes, so the list grows only as far as
  // the response itself justifies; no reserve from the peer's count.
  for (std::uint16_t i = 0; i < answer_count; ++i) {
    if (auto e = skip_owner_name(r)) return std::unexpected(*e);
    auto type = r.u16();
    const bool class_and_ttl = r.skip(2 + 4);
    auto rdlength = r.u16();
    if (!type || !class_and_ttl || !rdlength) return std::unexpected(DnsError::RecordTruncated);
    auto rdata = r.take(*rdlength);
    if (!rdata) return std::unexpected(DnsError::RecordTruncated);
    if (*type != qtype) continue;
    if (qtype == qtype_a && rdata->size() == 4) {
      Ipv4 a;
      std::copy(rdata->begin(), rdata->end(), a.octets.begin());
      out.push_back(IpAddress{a});
    } else if (qtype == qtype_aaaa && rdata->size() == 16) {
      Ipv6 a;
      std::copy(rdata->begin(), rdata->end(), a.octets.begin());
      out.push_back(IpAddress{a});
    }
  }
  return out;
}

}  // namespace vrax::dns
