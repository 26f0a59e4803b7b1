#include "vrax-control/protocol/request.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vrax::control {

namespace {

// A top-level field as the request reader needs it: only scalars matter.
struct FieldValue {
  enum class Type { None, Boolean, String, Other } kind = Type::None;
  bool boolean = false;
  std::string text;
  int seen = 0;
};

// top_level_reader is a SAX handler that keeps just the three keys a request
// may use. The SAX parser is iterative, so deep nesting cannot exhaust the
// stack; values below the top level are passed over.
class TopLevelReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  FieldValue kind, active, mode;
  bool top_is_object = false;
  bool duplicate = false;

  bool null() override { return scalar(FieldValue::Type::Other, false, {}); }
  bool boolean(bool v) override { return scalar(FieldValue::Type::Boolean, v, {}); }
  bool number_integer(number_integer_t) override { return scalar(FieldValue::Type::Other, false, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(FieldValue::Type::Other, false, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(FieldValue::Type::Other, false, {}); }
  bool string(string_t& v) override { return scalar(FieldValue::Type::String, false, v); }
  bool binary(binary_t&) override { return scalar(FieldValue::Type::Other, false, {}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object = true;
    else if (depth_ == 1) assign(FieldValue::Type::Other, false, {});
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) assign(FieldValue::Type::Other, false, {});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (k == "kind") current_ = &kind;
    else if (k == "active") current_ = &active;
    else if (k == "mode") current_ = &mode;
    else current_ = nullptr;
    if (current_ && ++current_->seen > 1) duplicate = true;
    return !duplicate;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(FieldValue::Type t, bool b, std::string_view s) {
    if (depth_ == 1) assign(t, b, s);
    return true;
  }
  void assign(FieldValue::Type t, bool b, std::string_view s) {
    if (!current_) return;
    current_->kind = t;
    current_->boolean = b;
    current_->text = s;
    current_ = nullptr;
  }

  int depth_ = 0;
  FieldValue* current_ = nullptr;
};

}  // namespace

std::string_view to_string(RequestError e) {
  switch (e) {
    case RequestError::InvalidJson: return "invalid JSON";
    case RequestError::NotAnObject: return "request is not a JSON object";
    case RequestError::MissingKind: return "missing field `kind`";
    case RequestError::UnknownKind: return "unknown request kind";
    case RequestError::MissingField: return "missing request field";
    case RequestError::MistypedField: return "mistyped request field";
    case RequestError::DuplicateField: return "duplicate request field";
  }
  return "invalid request";
}

std::expected<Request, RequestError> parse_request(ByteSpan body) {
  TopLevelReader r;
  // As chars: the JSON reader needs std::char_traits of its input's element,
  // which libc++ no longer has for unsigned char.
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, true);
  if (r.duplicate) return std::unexpected(RequestError::DuplicateField);
  if (!ok) return std::unexpected(RequestError::InvalidJson);
  if (!r.top_is_object) return std::unexpected(RequestError::NotAnObject);
  if (r.kind.kind == FieldValue::Type::None) return std::unexpected(RequestError::MissingKind);
  if (r.kind.kind != FieldValue::Type::String) return std::unexpected(RequestError::UnknownKind);

  const std::string& kind = r.kind.text;
  if (kind == "ping") return PingRequest{};
  if (kind == "status") return StatusRequest{};
  if (kind == "quit") return QuitRequest{};
  if (kind == "set_active") {
    if (r.active.kind == FieldValue::Type::None) return std::unexpected(RequestError::MissingField);
    if (r.active.kind != FieldValue::Type::Boolean) return std::unexpected(RequestError::MistypedField);
    return SetActiveRequest{r.active.boolean};
  }
  if (kind == "set_mode") {
    if (r.mode.kind == FieldValue::Type::None) return std::unexpected(RequestError::MissingField);
    if (r.mode.kind != FieldValue::Type::String) return std::unexpected(RequestError::MistypedField);
    if (r.mode.text == "proxy") return SetModeRequest{RequestedMode::Proxy};
    if (r.mode.text == "tun") return SetModeRequest{RequestedMode::Tun};
    return std::unexpected(RequestError::MistypedField);
  }
  return std::unexpected(RequestError::UnknownKind);
}

}  // namespace vrax::control
