#include "vrax-dns/wire/dns_error.hpp"

namespace vrax::dns {

std::string_view to_string(DnsError e) {
  switch (e) {
    case DnsError::ShortHeader: return "DNS message shorter than its 12-byte header";
    case DnsError::CompressedQuestion: return "compression pointer in DNS question name";
    case DnsError::InvalidLabel: return "invalid DNS label length";
    case DnsError::LabelPastEnd: return "DNS label runs past the end of the message";
    case DnsError::NameTooLong: return "DNS name longer than 255 bytes";
    case DnsError::QuestionTruncated: return "DNS question ends before its type and class";
    case DnsError::RecordTruncated: return "DNS answer record runs past the end of the message";
    case DnsError::EmptyLabel: return "empty label in DNS name";
    case DnsError::LabelTooLong: return "DNS label longer than 63 bytes";
  }
  return "unknown DNS error";
}

}  // namespace vrax::dns
