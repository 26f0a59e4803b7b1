// DnsError: why a DNS message could not be read or built.
#pragma once

#include <string_view>

namespace vrax::dns {

enum class DnsError {
  ShortHeader,         // fewer than the 12 header bytes
  CompressedQuestion,  // a compression pointer where the question name must be literal
  InvalidLabel,        // a length byte from 64 to 191
  LabelPastEnd,        // a label longer than what is left of the message
  NameTooLong,         // the encoded name passes 255 bytes
  QuestionTruncated,   // QTYPE and QCLASS missing after the name
  RecordTruncated,     // an answer record runs past the end of the message
  EmptyLabel,          // a name to encode has an empty label ("a..b")
  LabelTooLong,        // a name to encode has a label of more than 63 bytes
};

std::string_view to_string(DnsError e);

}  // namespace vrax::dns
