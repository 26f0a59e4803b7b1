// read_file: a whole file's contents, read in blocks (not through stream
// iterators, which g++ 12 flags with false null-dereference warnings).
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace vrax {

std::expected<std::string, std::error_code> read_file(const std::string& path);

}  // namespace vrax
