#include "bin/vrax-client/proxy_codec/http_head.hpp"

#include <algorithm>
#include <vector>

#include "vrax-core/socket_address.hpp"
#include "vrax-routing/geosite/text.hpp"

namespace vrax::http {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view blank_line = "\r\n\r\n";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && routing::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// parse_port: 1 to 5 ASCII digits; the caller checks the range it accepts.
std::optional<std::uint32_t> parse_digits(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

TargetAddress host_address(std::string_view host) {
  if (auto v4 = parse_ipv4(host)) return *v4;
  if (auto v6 = parse_ipv6(host)) return *v6;
  return Domain{std::string(host)};
}

std::optional<std::string_view> host_header_value(std::string_view headers) {
  while (!headers.empty()) {
    const auto lf = headers.find('\n');
    std::string_view line = headers.substr(0, lf);
    headers = lf == std::string_view::npos ? std::string_view{} : headers.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (routing::ascii_iequals(line.substr(0, colon), "host")) return routing::trim_whitespace(line.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace

HeadScan scan_head(ByteSpan buffer) {
  if (buffer.size() > max_head) return {HeadScan::Kind::TooLarge, 0};
  if (buffer.size() < 4) return {};
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  const auto at = text.find(blank_line);
  if (at == std::string_view::npos) return {};
  return {HeadScan::Kind::Complete, at + blank_line.size()};
}

std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  text = routing::trim_whitespace(text);
  if (text.empty()) return std::nullopt;
  if (text.size() <= 15) {
    if (auto v4 = parse_ipv4(text)) return Authority{*v4, default_port};
  }
  if (auto v6 = parse_ipv6(text)) return Authority{*v6, default_port};
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto v6 = parse_ipv6(text.substr(1, close - 1));
    if (!v6) return std::nullopt;
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return Authority{*v6, default_port};
    if (rest.front() != ':') return std::nullopt;
    auto port = parse_digits(rest.substr(1));
    if (!port || *port > 65535) return std::nullopt;
    return Authority{*v6, static_cast<std::uint16_t>(*port)};
  }
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_digits(text.substr(colon + 1));
    if (port && *port >= 1 && *port <= 65535)
      return Authority{host_address(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
  }
  return Authority{Domain{std::string(text)}, default_port};
}

std::expected<HttpRequest, std::string> parse_request(ByteSpan head_bytes, ByteSpan leftover) {
  const std::string_view head(reinterpret_cast<const char*>(head_bytes.data()), head_bytes.size());
  if (routing::utf8_error(head)) return std::unexpected(std::string("request head is not UTF-8"));
  const auto line_end = head.find(crlf);
  if (line_end == std::string_view::npos) return std::unexpected(std::string("no request line"));
  const auto tokens = split_whitespace(head.substr(0, line_end));
  if (tokens.size() != 3) return std::unexpected(std::string("malformed request line"));
  const auto method = tokens[0], target = tokens[1], version = tokens[2];
  if (version.size() <= 4 || !version.starts_with("HTTP/")) return std::unexpected(std::string("bad HTTP version"));

  HttpRequest request;
  if (routing::ascii_iequals(method, "CONNECT")) {
    auto authority = parse_authority(target, 443);
    if (!authority) return std::unexpected(std::string("bad CONNECT authority"));
    request.mode = HttpRequest::Mode::Connect;
    request.target = std::move(authority->target);
    request.port = authority->port;
    request.initial.assign(leftover.begin(), leftover.end());
    return request;
  }

  std::optional<Authority> authority;
  std::string_view path;
  constexpr std::string_view scheme = "http://";
  if (starts_with_ignoring_case(target, scheme)) {
    const auto rest = target.substr(scheme.size());
    const auto end = rest.find_first_of("/?#");
    authority = parse_authority(rest.substr(0, end), 80);
    path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  } else if (target.starts_with('/') || target == "*") {
    const auto value = host_header_value(head.substr(line_end + crlf.size()));
    if (!value) return std::unexpected(std::string("no Host header"));
    authority = parse_authority(*value, 80);
    path = target;
  } else {
    return std::unexpected(std::string("unsupported request target"));
  }
  if (!authority) return std::unexpected(std::string("bad authority"));

  request.mode = HttpRequest::Mode::Plain;
  request.target = std::move(authority->target);
  request.port = authority->port;
  auto& out = request.initial;
  out.reserve(method.size() + path.size() + version.size() + 2 + (head.size() - line_end) + leftover.size());
  append(out, as_bytes(method));
  out.push_back(' ');
  append(out, as_bytes(path));
  out.push_back(' ');
  append(out, as_bytes(version));
  append(out, as_bytes(head.substr(line_end)));
  append(out, leftover);
  return request;
}

}  // namespace vrax::http
