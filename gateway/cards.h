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
// A route id as messages name it: as it is when it is a valid id, else quoted with its control
// characters escaped, so that no id from a file or a hosted document can write to a terminal.
std::string RouteName(std::string_view route_id);
// Text from a configuration as messages show it: as it is when it holds no control character,
// else quoted with them escaped.
std::string ShownText(std::string_view text);

}  // namespace gateway
