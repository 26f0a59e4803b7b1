#include "vrax-core/read_file.hpp"

#include <cerrno>
#include <fstream>

namespace vrax {

std::expected<std::string, std::error_code> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char block[16384];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return out;
}

}  // namespace vrax
