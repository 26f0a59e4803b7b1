// config_load maps a TOML document onto ClientConfig: every key, type, range
// and default, nothing more. Cross-key checks are config_validate's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vrax-config/client_config.hpp"

namespace vrax::config {

// ConfigLoadError: why the document does not map, and where.
struct ConfigLoadError {
  enum class Kind {
    Syntax,          // not TOML (the reader's own description)
    UnknownField,    // "unknown field `x`, expected one of …"
    MissingField,    // "missing field `x`"
    InvalidType,     // "invalid type: string \"a\", expected u16"
    InvalidValue,    // out of range, or an address that does not parse
    UnknownVariant,  // "unknown variant `Drop`, expected `log` or `drop`"
  };
  Kind kind = Kind::Syntax;
  std::string message;
  std::string key;         // dotted path of the key or table at fault; empty: the root
  std::uint32_t line = 0;  // 1-based; 0 when unknown
  std::uint32_t column = 0;

  // to_string: one line, e.g. "missing field `sni` for key `upstreams[0]` at
  // line 4 column 1"; control characters are escaped.
  std::string to_string() const;
};

std::expected<ClientConfig, ConfigLoadError> load_config(std::string_view toml_text);

}  // namespace vrax::config
