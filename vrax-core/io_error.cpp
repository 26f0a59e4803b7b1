#include "vrax-core/io_error.hpp"

namespace vrax {

namespace {

class io_category_impl : public std::error_category {
 public:
  const char* name() const noexcept override { return "vrax.io"; }
  std::string message(int ev) const override {
    switch (static_cast<io_errc>(ev)) {
      case io_errc::invalid_data: return "invalid data";
      case io_errc::unexpected_eof: return "unexpected end of file";
      case io_errc::write_zero: return "write zero bytes";
      case io_errc::timed_out: return "timed out";
    }
    return "unknown I/O error";
  }
  std::error_condition default_error_condition(int ev) const noexcept override {
    if (static_cast<io_errc>(ev) == io_errc::timed_out) return std::errc::timed_out;
    return {ev, *this};
  }
};

}  // namespace

const std::error_category& io_category() noexcept {
  static const io_category_impl category;
  return category;
}

}  // namespace vrax
