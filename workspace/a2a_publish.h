// Publishing an A2A agent at the identity registry: the registry learns that the agent whose
// card is served at a URL speaks for the current identity's address. When a gateway with an
// identity of its own serves the card, the address identity first delegates the route to it.
#pragma once

#include <optional>
#include <string>

#include "a2a/a2a.h"
#include "base/context.h"
#include "base/error.h"
#include "vrelid/registry/a2a_registry.h"

namespace workspace {

struct A2APublishOptions {
  std::string card_url;
  std::string address;
  std::string registry_url;
  std::string gateway_identity;
  std::string route_id;
  std::string rpc_url;
  std::string card_revision;
  std::string assertion_id;
  std::string delegation_id;
  int expires_days = 30;
  bool default_for_host = false;
};

struct A2APublishOutput {
  std::string address;
  std::string registry_url;
  std::string card_url;
  std::string rpc_url;
  std::string route_id;
  std::string gateway_identity;
  std::string card_digest;
  std::string card_revision;
  std::optional<vrelid::A2AWriteResponse> delegation;
  std::optional<vrelid::A2AWriteResponse> publication;
  a2a::VerificationResult verification;
};

// Fetches and checks the card, signs with the worktree's self-custodial identity key and writes
// the delegation (for another gateway) and the publication, then checks the result back.
base::Result<A2APublishOutput> PublishA2ACard(const base::Context& ctx, const A2APublishOptions& o);

}  // namespace workspace
