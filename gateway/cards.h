// The cards the gateway publishes: one per route, and the root card (the default route's card
// or the router card).
#pragma once

#include <string>
#include <string_view>

#include "a2a/a2a.h"
#include "base/error.h"
#include "gateway/config.h"

namespace gateway {

struct CardConfig {
  std::string host;
  std::string route_id;
  CardText text;
};
// The public web site of the product: provider URL of the default router card and host of the
// default card extension's URI.
inline constexpr std::string_view kProductSite = "https://telvo.dev";
base::Result<a2a::Card> PerAddressCard(const CardConfig& config);
base::Result<a2a::Card> RootDefaultCard(const CardConfig& config);
// `rpc_path` is the JSON-RPC path the router card names on the host.
base::Result<a2a::Card> RootRouterCard(std::string_view host, const CardText& text,
                                       std::string_view rpc_path);
base::Result<void> ValidateHost(std::string_view host);
base::Result<void> ValidateRouteConfig(std::string_view host, std::string_view route_id);

}  // namespace gateway
