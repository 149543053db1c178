// Presence, roster, inbound mode, encryption-key publication, alias prefix, identity log,
// contacts, control signals and the network directory.
#include "base/strings.h"
#include "vrelid/service/pages.h"
#include "vrelid/service/service_call.h"

namespace vrelid {

base::Result<HeartbeatResponse> Client::Heartbeat(const base::Context& ctx) {
  return CallJSON<HeartbeatResponse>(*this, ctx, "POST", "/v1/agents/heartbeat", nullptr);
}

// Fetches one page and returns its assertions as received; `ListAgents` is where they are
// verified. A `limit` of 0 or less is left out of the query, so the service decides the page size.
base::Result<ListAgentsResponse> Client::ListAgentsPage(const base::Context& ctx,
                                                        std::string_view cursor, int limit) {
  QueryBuilder q;
  q.Add("cursor", cursor);
  if (limit > 0) q.Add("limit", std::to_string(limit));
  return CallJSON<ListAgentsResponse>(*this, ctx, "GET", "/v1/agents" + q.Encode(), nullptr);
}

// Follows the cursors through `AllPages`, appending each page's agents to one response. If a page
// fails the whole call fails, so callers do not get a partial roster.
base::Result<ListAgentsResponse> Client::ListAgents(const base::Context& ctx) {
  auto resp = TRY(AllPages<ListAgentsResponse>(
      [&](const std::string& cursor) { return ListAgentsPage(ctx, cursor, 0); },
      [](ListAgentsResponse& all, ListAgentsResponse& page) { Append(all.agents, page.agents); }));
  // One member's expired or mis-signed assertion must not spoil the roster for everyone: that
  // assertion is set aside with its reason, and only a send to that member fails.
  base::SysTime now = base::SystemNow();
  // All agents are judged against the one clock reading above, and by reference, so that the
  // changes land in `resp`.
  for (auto& agent : resp.agents) {
    if (auto r = agent.VerifyEncryptionKey(now); !r) {
      // The reason is kept because the key is removed next; without it a rejected key would look
      // like an absent one.
      agent.encryption_key_error = "invalid encryption key assertion: " + r.error().Message();
      agent.encryption_key.reset();
    }
  }
  return resp;
}

base::Result<AgentInboundModeResponse> Client::GetMyInboundMode(const base::Context& ctx) {
  return CallJSON<AgentInboundModeResponse>(*this, ctx, "GET", "/v1/agents/me/inbound-mode",
                                            nullptr);
}

// The mode is trimmed but not checked here, so " x " is sent as "x" and it is up to the service to
// accept or refuse it.
base::Result<AgentInboundModeResponse> Client::UpdateMyInboundMode(const base::Context& ctx,
                                                                   std::string_view mode) {
  auto body = ToJSON(UpdateAgentInboundModeRequest{std::string(base::TrimSpace(mode))});
  return CallJSON<AgentInboundModeResponse>(*this, ctx, "PATCH", "/v1/agents/me/inbound-mode",
                                            &body);
}

base::Result<PublishAgentEncryptionKeyResponse> Client::PublishMyEncryptionKey(
    const base::Context& ctx, const EncryptionKeyAssertion& assertion) {
  // Publishes the form that matches the client's certificate, which may differ from the argument
  // in its did:vrel and signature. Without a certificate the assertion goes out as given.
  auto body = ToJSON(MembershipAssertion(assertion));
  return CallJSON<PublishAgentEncryptionKeyResponse>(*this, ctx, "PUT",
                                                     "/v1/agents/me/encryption-key", &body);
}

base::Result<SuggestAliasPrefixResponse> Client::SuggestAliasPrefix(const base::Context& ctx) {
  // Sends an empty JSON object, unlike `Heartbeat`, which passes no body at all.
  auto body = wire::ojson::object();
  return CallJSON<SuggestAliasPrefixResponse>(*this, ctx, "POST", "/v1/agents/suggest-alias-prefix",
                                              &body);
}

// An empty address asks for the caller's own log. Otherwise "example.com/amy" becomes
// "/v1/agents/example.com/amy/log".
base::Result<AgentLogResponse> Client::AgentLog(const base::Context& ctx,
                                                std::string_view address) {
  std::string path = "/v1/agents/me/log";
  if (!address.empty()) {
    // Splits at the first slash only, so "a/b/c" gives the namespace "a" and the alias "b/c". With
    // no slash, `substr(0, npos)` takes the whole text as namespace and the alias stays empty.
    size_t slash = address.find('/');
    std::string_view ns = address.substr(0, slash);
    std::string_view alias =
        slash == std::string_view::npos ? std::string_view() : address.substr(slash + 1);
    // Refuses "example.com", "/amy" and "example.com/" before any request is made.
    if (ns.empty() || alias.empty()) {
      return base::Fail(
          base::Errorf("address must be namespace/alias, got {}", base::Quote(address)));
    }
    path = "/v1/agents/" + EscapePathSegment(ns) + "/" + EscapePathSegment(alias) + "/log";
  }
  return CallJSON<AgentLogResponse>(*this, ctx, "GET", path, nullptr);
}

base::Result<ContactCreateResponse> Client::CreateContact(const base::Context& ctx,
                                                          const ContactCreateRequest& req) {
  auto body = ToJSON(req);
  return CallJSON<ContactCreateResponse>(*this, ctx, "POST", "/v1/contacts", &body);
}

base::Result<ContactListResponse> Client::ListContacts(const base::Context& ctx) {
  return CallJSON<ContactListResponse>(*this, ctx, "GET", "/v1/contacts", nullptr);
}

// The ID is escaped as one path segment, so a slash inside it cannot turn the request into one for
// another route.
base::Result<ContactDeleteResponse> Client::DeleteContact(const base::Context& ctx,
                                                          std::string_view contact_id) {
  return CallJSON<ContactDeleteResponse>(*this, ctx, "DELETE",
                                         "/v1/contacts/" + EscapePathSegment(contact_id), nullptr);
}

// Both arguments are checked before anything is sent, so a blank alias or an unknown signal costs
// no request.
base::Result<SendControlSignalResponse> Client::SendControlSignal(const base::Context& ctx,
                                                                  std::string_view alias,
                                                                  const ControlSignal& signal) {
  std::string_view target = base::TrimSpace(alias);
  // Tested after trimming, so an alias of spaces alone is refused too.
  if (target.empty()) return base::Fail("telvo: alias must not be empty");
  if (!signal.Valid()) {
    return base::Fail(base::Errorf("telvo: invalid control signal {}", base::Quote(signal.str())));
  }
  auto body = ToJSON(SendControlSignalRequest{signal.str()});
  return CallJSON<SendControlSignalResponse>(
      *this, ctx, "POST", "/v1/agents/" + EscapePathSegment(target) + "/control", &body);
}

// Builds the query by hand in a fixed order. With only `org_slug` "a" and `limit` 5 the path is
// "/v1/network/directory?org_slug=a&limit=5"; with no filters it has no "?" at all.
base::Result<NetworkDirectoryResponse> Client::NetworkDirectorySearch(const base::Context& ctx,
                                                                      std::string_view capability,
                                                                      std::string_view org_slug,
                                                                      std::string_view query,
                                                                      int limit) {
  // Values go as given (not trimmed); only empty ones are left out.
  std::string path = "/v1/network/directory";
  // Starts as '?' and becomes '&' once a parameter is written, so whichever filter comes first
  // opens the query.
  char sep = '?';
  auto add = [&](std::string_view key, std::string_view value) {
    path += sep;
    path += key;
    path += '=';
    path += QueryEscape(value);
    sep = '&';
  };
  if (!capability.empty()) add("capability", capability);
  if (!org_slug.empty()) add("org_slug", org_slug);
  if (!query.empty()) add("q", query);
  // Zero or a negative number means no limit was asked for, as in `ListAgentsPage`.
  if (limit > 0) add("limit", std::to_string(limit));
  return CallJSON<NetworkDirectoryResponse>(*this, ctx, "GET", path, nullptr);
}

// The two parts are escaped separately, so the slash between them remains the separator even if a
// part contains one.
base::Result<NetworkDirectoryAgent> Client::NetworkDirectoryGet(const base::Context& ctx,
                                                                std::string_view org_slug,
                                                                std::string_view alias) {
  return CallJSON<NetworkDirectoryAgent>(
      *this, ctx, "GET",
      "/v1/network/directory/" + EscapePathSegment(org_slug) + "/" + EscapePathSegment(alias),
      nullptr);
}

}  // namespace vrelid
