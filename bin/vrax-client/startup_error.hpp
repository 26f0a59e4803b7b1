// StartupError: why start-up ended. The process entry prints it after
// "Error: " and exits with status 1.
#pragma once

#include <string>
#include <variant>

#include "vrax-config/config_load.hpp"
#include "vrax-core/io_error.hpp"

namespace vrax::client {

class StartupError {
 public:
  // A message error: configuration checks, "routing: …", "dns.listen …".
  static StartupError message(std::string text) { return StartupError(Message{std::move(text)}); }
  static StartupError io(IoError error) { return StartupError(std::move(error)); }
  static StartupError config_load(config::ConfigLoadError error) { return StartupError(std::move(error)); }

  // render: what follows "Error: ". A message in its debug form (quoted,
  // escaped); an I/O error as Os { … } or Custom { … }; a TOML error in the
  // reader's one-line diagnostic form.
  std::string render() const;

 private:
  struct Message {
    std::string text;
  };
  using Value = std::variant<Message, IoError, config::ConfigLoadError>;
  explicit StartupError(Value value) : value_(std::move(value)) {}

  Value value_;
};

}  // namespace vrax::client
