#include "bin/vrax-client/config_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vrax::client {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

IoError last_os_error() { return io_error(std::error_code(errno, std::generic_category())); }

}  // namespace

std::expected<std::string, IoError> read_config_file(const std::string& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(last_os_error());

  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, n);
    if (text.size() > max_config_file_size) {
      return std::unexpected(io_error(IoErrc::InvalidData, "configuration file is larger than 4 MiB"));
    }
    if (n < sizeof chunk) {
      if (std::ferror(file.get())) return std::unexpected(last_os_error());
      break;
    }
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(io_error(IoErrc::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < n) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vrax::client
