// upstream_tunnels: the upstream manager behind the proxy port's
// tunnel_opener interface.
#pragma once

#include <memory>

#include "bin/vrax-client/direct/inbound_context.hpp"
#include "bin/vrax-client/upstream/upstream_manager.hpp"

namespace vrax::inbound {

class UpstreamTunnels final : public TunnelOpener {
 public:
  explicit UpstreamTunnels(std::shared_ptr<upstream::UpstreamManager> manager) : manager_(std::move(manager)) {}

  asio::awaitable<OpenResult> open_stream(std::string context, std::string upstream_id, Bytes request) override {
    co_return convert(co_await manager_->open_stream(std::move(context), std::move(upstream_id), std::move(request)));
  }
  asio::awaitable<OpenResult> open_dedicated_stream(std::string context, std::string upstream_id,
                                                    Bytes request) override {
    co_return convert(
        co_await manager_->open_dedicated_stream(std::move(context), std::move(upstream_id), std::move(request)));
  }
  bool has_pool(std::string_view upstream_id) const override { return manager_->has_pool(upstream_id); }
  asio::awaitable<void> record_failure(std::string upstream_id) override {
    manager_->record_failure(upstream_id);
    co_return;
  }

 private:
  static OpenResult convert(upstream::OpenResult opened) {
    if (opened) return std::move(*opened);
    const auto kind = opened.error().tunnel_closed() ? InboundErrc::TunnelOpenGone : InboundErrc::TunnelOpen;
    return std::unexpected(InboundError::make(kind, opened.error().to_string()));
  }

  std::shared_ptr<upstream::UpstreamManager> manager_;
};

}  // namespace vrax::inbound
