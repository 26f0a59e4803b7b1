// Reading the configuration file: whole, as UTF-8 text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vrax-core/io_error.hpp"

namespace vrax::client {

// max_config_file_size bounds the read: a path such as /dev/zero or a runaway
// generated file would otherwise fill memory before anything is reported.
inline constexpr std::size_t max_config_file_size = 4 * 1024 * 1024;

// read_config_file fails with the OS error of the open or read, or with
// invalid_data when the file is too large or is not UTF-8.
std::expected<std::string, IoError> read_config_file(const std::string& path);

// is_valid_utf8: well-formed UTF-8 (no overlong forms, surrogates, or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace vrax::client
