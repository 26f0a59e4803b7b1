#include "vrax-core/io_error.hpp"

namespace vrax {

namespace {

class IoCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "vrax.io"; }
  std::string message(int ev) const override {
    switch (static_cast<IoErrc>(ev)) {
      case IoErrc::InvalidData: return "invalid data";
      case IoErrc::UnexpectedEof: return "unexpected end of file";
      case IoErrc::WriteZero: return "write zero bytes";
      case IoErrc::TimedOut: return "timed out";
    }
    return "unknown I/O error";
  }
  std::error_condition default_error_condition(int ev) const noexcept override {
    if (static_cast<IoErrc>(ev) == IoErrc::TimedOut) return std::errc::timed_out;
    return {ev, *this};
  }
};

}  // namespace

const std::error_category& io_category() noexcept {
  static const IoCategoryImpl category;
  return category;
}

}  // namespace vrax
