// IoError: an I/O failure as the layers above report it. `code` tells the
// kind (callers classify by condition, never by text); `text` is what the
// user sees, when the layer that failed has its own words for it.
#pragma once

#include <string>
#include <system_error>

namespace vrax {

// io_errc: the kinds of I/O failure that have no errno of their own.
enum class IoErrc {
  InvalidData = 1,  // the peer sent bytes that do not decode
  UnexpectedEof,    // the stream ended inside a unit that must be whole
  WriteZero,        // the socket accepted no bytes
  TimedOut,         // a deadline of ours passed
};

const std::error_category& io_category() noexcept;
inline std::error_code make_error_code(IoErrc e) noexcept { return {static_cast<int>(e), io_category()}; }

struct IoError {
  std::error_code code;
  std::string text;  // empty: code.message() is shown

  std::string to_string() const { return text.empty() ? code.message() : text; }
};

inline IoError io_error(std::error_code code, std::string text = {}) { return IoError{code, std::move(text)}; }

}  // namespace vrax

namespace std {
template <>
struct is_error_code_enum<vrax::IoErrc> : true_type {};
}  // namespace std
