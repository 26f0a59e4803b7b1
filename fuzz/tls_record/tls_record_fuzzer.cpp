// The application-record reader. The first byte picks the mode: raw records
// from the input, or the input's chunks sealed with the reader's key so that
// the inner content (types, handshake messages, KeyUpdate) is reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vrax-cloak/tls/app_records.hpp"

namespace {

using namespace vrax;
using namespace vrax::tls;

void read_all(AppRecordReader& reader, ByteSpan in) {
  Bytes body;
  while (in.size() >= 5) {
    auto len = reader.on_header(in.first(5));
    if (!len) return;
    if (*len > max_ciphertext_len) std::abort();
    if (in.size() - 5 < *len) return;
    body.assign(in.begin() + 5, in.begin() + 5 + static_cast<std::ptrdiff_t>(*len));
    const ByteSpan header = in.first(5);
    in = in.subspan(5 + *len);
    (void)header;
    auto rec = reader.on_body(body);
    if (!rec) return;
    if (!rec->data.empty() &&
        (rec->data.data() < body.data() || rec->data.data() + rec->data.size() > body.data() + body.size()))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const CipherSuite suite = *find_suite(0x1301 + data[0] % 3);
  const Bytes secret(suite.hash_len(), 0x5c);
  AppRecordReader reader(suite, secret);
  ByteSpan in(data + 1, size - 1);
  if (data[0] & 0x80) {
    read_all(reader, in);
    return 0;
  }
  // Sealed mode: each chunk is [type][len][content] and becomes one record.
  RecordProtection writer(suite, crypto::Aead::Direction::Seal, secret);
  Bytes stream;
  while (in.size() >= 2) {
    const std::uint8_t type = in[0];
    const std::size_t len = std::min<std::size_t>(in[1] * 64u, in.size() - 2);
    writer.seal_record(stream, type, in.subspan(2, len));
    in = in.subspan(2 + len);
  }
  read_all(reader, stream);
  return 0;
}
