#include "bin/vrax-client/direct/assoc_ready.hpp"

#include <variant>

namespace vrax::inbound {

asio::awaitable<std::expected<std::uint32_t, AssocReadyFailure>> read_assoc_ready(mux::Stream& stream) {
  using Kind = AssocReadyFailure::Kind;
  auto first = co_await stream.read();
  if (first.kind != mux::StreamRead::Kind::Data)
    co_return std::unexpected(AssocReadyFailure{Kind::StreamClosed, {}, {}});
  auto control = frame::decode_control(first.data);
  if (!control) co_return std::unexpected(AssocReadyFailure{Kind::Undecodable, control.error(), {}});
  if (const auto* ready = std::get_if<frame::UdpAssocReady>(&*control)) co_return ready->assoc_id;
  co_return std::unexpected(AssocReadyFailure{Kind::UnexpectedControl, {}, std::move(*control)});
}

}  // namespace vrax::inbound
