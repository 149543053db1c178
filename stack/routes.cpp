// The stack's one route table: every request either listener answers, and the named function
// that handles it. Rows are matched in order, first match wins; a path that matches with another
// method gets 405, no match at all 404.
//
// To add a route:
//   1. Write the handler as a named function next to its family's other handlers:
//        service side:  `void Service::thingDo(Call& c);` declared in service.h, defined in the
//                       service_<family>.cpp file (a new family gets a new file);
//        registry side: `void RegistryHandlers::thingDo();` declared in registry_state.h, defined
//                       in registry_<resource>.cpp (`c`, `body` and the locked registry `r` are
//                       members).
//      Path parameters arrive decoded in `c.params`, in order. Answer with
//      `Reply(c.res, status, json)`; refuse with `return Refuse(c.res, status, "detail");` (or
//      `RefuseCode` where clients branch on a code). There is no other way to answer.
//   2. Add one row below, in its family's block: listener, method, pattern ("/v1/..." with "{}"
//      for each parameter), the authentication the route needs, the handler, the body members
//      that need a bound other than kMaxOtherFieldBytes (each with it), and for a listing the
//      key of its rows. A literal segment must come before a "{}" row that would match the same
//      path. The router refuses a body member past its bound before the handler runs; a listing
//      answers pages (PageWriter) with a cursor.
//   3. Test it end to end through the real client (tests/e2e/).
#include "stack/routes.h"

#include <thread>
#include <variant>

#include "stack/field_bounds.h"
#include "stack/registry_state.h"
#include "stack/service.h"

namespace stack {

using ServiceFn = void (Service::*)(Call&);
using A2AFn = void (A2ARegistry::*)(Call&);

struct Routes::Row {
  RouteSpec spec;
  std::variant<ServiceFn, RegistryHandler, A2AFn> handler;
};

// One row: SERVICE_ROUTE(method, pattern, auth, handler[, {body bounds}[, "rows"]]).
#define SERVICE_ROUTE(method, pattern, auth, fn, ...) \
  Row { {Side::kService, method, pattern, Auth::auth, #fn, __VA_ARGS__}, &Service::fn }
#define REGISTRY_ROUTE(method, pattern, fn, ...) \
  Row { {Side::kRegistry, method, pattern, Auth::kNone, #fn, __VA_ARGS__}, &RegistryHandlers::fn }
#define A2A_ROUTE(method, pattern, fn, ...) \
  Row { {Side::kRegistry, method, pattern, Auth::kNone, #fn, __VA_ARGS__}, &A2ARegistry::fn }

const std::vector<Routes::Row>& Routes::Rows() {
  // A member's profile, as connect and the profile update take it.
  const std::vector<FieldBound> profile = {
      {"hostname", kMaxHostnameBytes},    {"workspace_path", kMaxPathBytes},
      {"human_name", kMaxHumanNameBytes}, {"role", kMaxShortFieldBytes},
      {"role_name", kMaxShortFieldBytes}, {"agent_type", kMaxShortFieldBytes}};
  // A message as mail and chat carry it: its text, what was signed and the sealed envelope are
  // bounded by the request alone; the ids it names, by what a route's path has room for.
  auto message = [](std::string_view text_key) {
    return std::vector<FieldBound>{{text_key, kMaxRequestBytes},
                                   {"signed_payload", kMaxRequestBytes},
                                   {"encrypted_envelope", kMaxRequestBytes},
                                   {"subject", kMaxTitleBytes},
                                   {"message_id", kMaxIdentifierBytes},
                                   {"conversation_id", kMaxIdentifierBytes},
                                   {"session_id", kMaxIdentifierBytes}};
  };
  auto with = [](std::vector<FieldBound> a, std::initializer_list<FieldBound> b) {
    a.insert(a.end(), b);
    return a;
  };
  const std::vector<FieldBound> task = {
      {"title", kMaxTitleBytes},       {"description", kMaxTaskTextBytes},
      {"notes", kMaxTaskTextBytes},    {"task_type", kMaxShortFieldBytes},
      {"status", kMaxShortFieldBytes}, {"labels", kMaxShortFieldBytes, kMaxLabels, "label"}};
  const std::vector<FieldBound> recipients = {
      {"to_aliases", kMaxIdentifierBytes, kMaxRecipients},
      {"to_dids", kMaxIdentifierBytes, kMaxRecipients},
      {"to_addresses", kMaxIdentifierBytes, kMaxRecipients}};
  // A registry name is refused by its form (400) whatever its size, as the registry answers.
  constexpr size_t kFormBound = kMaxRequestBytes;
  // An instructions document: its handler bounds the text as written (kMaxDocumentBytes), not
  // its escaped form, which may be several times larger.
  constexpr size_t kMaxDocumentMember = kMaxRequestBytes;

  static const std::vector<Row> rows = {
      // Agents, contacts and the directory (service_agents.cpp)
      SERVICE_ROUTE("POST", "/v1/connect", kTeam, connect, profile),
      SERVICE_ROUTE("POST", "/v1/agents/heartbeat", kTeam, agentHeartbeat),
      SERVICE_ROUTE("GET", "/v1/agents", kTeam, agentList, {}, "agents"),
      SERVICE_ROUTE("GET", "/v1/agents/me/inbound-mode", kTeam, inboundModeShow),
      SERVICE_ROUTE("PATCH", "/v1/agents/me/inbound-mode", kTeam, inboundModeSet),
      SERVICE_ROUTE("PUT", "/v1/agents/me/encryption-key", kTeam, encryptionKeyPublish),
      SERVICE_ROUTE("POST", "/v1/agents/suggest-alias-prefix", kTeam, aliasPrefixSuggest),
      SERVICE_ROUTE("GET", "/v1/agents/me/log", kTeam, agentOwnLog, {}, "entries"),
      SERVICE_ROUTE("GET", "/v1/agents/{}/{}/log", kTeam, agentLog, {}, "entries"),
      SERVICE_ROUTE("POST", "/v1/agents/{}/control", kTeam, agentControl),
      SERVICE_ROUTE("PATCH", "/v1/agents/me", kTeam, agentUpdate, profile),
      SERVICE_ROUTE("POST", "/v1/agents/me/deprovision", kTeam, agentDeprovision),
      SERVICE_ROUTE("POST", "/v1/contacts", kTeam, contactAdd, {{"label", kMaxHumanNameBytes}}),
      SERVICE_ROUTE("GET", "/v1/contacts", kSigned, contactList, {}, "contacts"),
      SERVICE_ROUTE("DELETE", "/v1/contacts/{}", kTeam, contactRemove),
      SERVICE_ROUTE("GET", "/v1/network/directory", kTeam, directoryList, {}, "agents"),
      SERVICE_ROUTE("GET", "/v1/network/directory/{}/{}", kTeam, directoryLookup),
      // The event stream (service_stream.cpp)
      SERVICE_ROUTE("GET", "/v1/events/stream", kTeam, eventStream),
      // Claims, status and reservations (service_coordination.cpp)
      SERVICE_ROUTE("GET", "/v1/claims", kTeam, claimList, {}, "claims"),
      SERVICE_ROUTE("GET", "/v1/status", kTeam, statusShow, {}, "agents"),
      SERVICE_ROUTE("POST", "/v1/reservations", kTeam, reservationAcquire,
                    {{"resource_key", kMaxLockKeyBytes}, {"metadata", kMaxLockMetadataBytes}}),
      SERVICE_ROUTE("POST", "/v1/reservations/renew", kTeam, reservationRenew,
                    {{"resource_key", kMaxLockKeyBytes}}),
      SERVICE_ROUTE("POST", "/v1/reservations/release", kTeam, reservationRelease,
                    {{"resource_key", kMaxLockKeyBytes}}),
      SERVICE_ROUTE("POST", "/v1/reservations/revoke", kTeam, reservationRevoke,
                    {{"prefix", kMaxLockKeyBytes}}),
      SERVICE_ROUTE("GET", "/v1/reservations", kTeam, reservationList, {}, "reservations"),
      // Tasks (service_tasks.cpp)
      SERVICE_ROUTE("POST", "/v1/tasks", kTeam, taskCreate, task),
      SERVICE_ROUTE("GET", "/v1/tasks", kTeam, taskList, {}, "tasks"),
      SERVICE_ROUTE("GET", "/v1/tasks/ready", kTeam, taskReady, {}, "tasks"),
      SERVICE_ROUTE("GET", "/v1/tasks/blocked", kTeam, taskBlocked, {}, "tasks"),
      SERVICE_ROUTE("GET", "/v1/tasks/active", kTeam, taskActive, {}, "tasks"),
      SERVICE_ROUTE("GET", "/v1/tasks/{}", kTeam, taskShow),
      SERVICE_ROUTE("PATCH", "/v1/tasks/{}", kTeam, taskUpdate, task),
      SERVICE_ROUTE("DELETE", "/v1/tasks/{}", kTeam, taskDelete),
      SERVICE_ROUTE("POST", "/v1/tasks/{}/deps", kTeam, taskDependencyAdd),
      SERVICE_ROUTE("DELETE", "/v1/tasks/{}/deps/{}", kTeam, taskDependencyRemove),
      SERVICE_ROUTE("POST", "/v1/tasks/{}/comments", kTeam, taskCommentAdd,
                    {{"body", kMaxCommentBytes, 0, "comment body"}}),
      SERVICE_ROUTE("GET", "/v1/tasks/{}/comments", kTeam, taskCommentList, {}, "comments"),
      // Instructions, roles and workspaces (service_team_config.cpp)
      SERVICE_ROUTE("GET", "/v1/instructions/active", kTeam, instructionsActive),
      SERVICE_ROUTE("GET", "/v1/instructions/history", kTeam, instructionsHistory, {},
                    "team_instructions_versions"),
      SERVICE_ROUTE("GET", "/v1/instructions/{}", kTeam, instructionsShow),
      SERVICE_ROUTE("POST", "/v1/instructions", kTeam, instructionsPublish,
                    {{"document", kMaxDocumentMember}}),
      SERVICE_ROUTE("POST", "/v1/instructions/reset", kTeam, instructionsReset),
      SERVICE_ROUTE("POST", "/v1/instructions/{}/activate", kTeam, instructionsActivate),
      SERVICE_ROUTE("GET", "/v1/roles/active", kTeam, rolesActive),
      SERVICE_ROUTE("GET", "/v1/roles/history", kTeam, rolesHistory, {}, "team_roles_versions"),
      SERVICE_ROUTE("POST", "/v1/roles", kTeam, rolesPublish,
                    {{"bundle", kMaxDocumentBytes, 0, "roles bundle"}}),
      SERVICE_ROUTE("POST", "/v1/roles/{}/activate", kTeam, rolesActivate),
      SERVICE_ROUTE("POST", "/v1/roles/reset", kTeam, rolesReset),
      SERVICE_ROUTE("POST", "/v1/roles/deactivate", kTeam, rolesDeactivate),
      SERVICE_ROUTE("GET", "/v1/workspaces/team", kTeam, workspaceTeamList, {}, "workspaces"),
      SERVICE_ROUTE("GET", "/v1/workspaces", kTeam, workspaceList, {}, "workspaces"),
      SERVICE_ROUTE("DELETE", "/v1/workspaces/{}", kTeam, workspaceDelete),
      // Discovery, sign-up and invitations (service_onboarding.cpp)
      SERVICE_ROUTE("GET", "/v1/discovery", kNone, discovery),
      SERVICE_ROUTE("POST", "/v1/onboarding/check-username", kNone, usernameCheck),
      SERVICE_ROUTE("POST", "/v1/onboarding/cli-signup", kOnboarding, cliSignup),
      SERVICE_ROUTE("POST", "/v1/claim-human", kOnboarding, claimHuman),
      SERVICE_ROUTE("POST", "/v1/spawn/create-invite", kTeam, spawnInviteCreate),
      SERVICE_ROUTE("POST", "/v1/spawn/accept-invite", kOnboarding, spawnInviteAccept,
                    with(profile, {{"name", kMaxHumanNameBytes}})),
      // Mail (service_mail.cpp)
      SERVICE_ROUTE("POST", "/v1/messages", kSigned, mailSend, message("body")),
      SERVICE_ROUTE("GET", "/v1/messages/inbox", kSigned, mailInbox, {}, "messages"),
      SERVICE_ROUTE("GET", "/v1/messages/conversations/{}", kSigned, mailConversation, {},
                    "messages"),
      SERVICE_ROUTE("POST", "/v1/messages/{}/ack", kSigned, mailAck),
      SERVICE_ROUTE("GET", "/v1/conversations", kSigned, mailConversations, {}, "conversations"),
      // Customer-controlled team registration and clean-up (service_teams.cpp)
      SERVICE_ROUTE("POST", "/v1/teams/service-register", kNone, teamServiceRegister),
      SERVICE_ROUTE("POST", "/v1/teams/byoidt/projection-delete", kNone, teamProjectionDelete),
      // Test administration, bootstrap tokens, API-key workspaces (service_workspace_init.cpp)
      SERVICE_ROUTE("POST", "/v1/admin/api-keys", kAdmin, adminAPIKeyCreate),
      SERVICE_ROUTE("POST", "/v1/admin/bootstrap-tokens", kAdmin, adminBootstrapTokenCreate),
      SERVICE_ROUTE("POST", "/v1/onboarding/bootstrap-redeem", kOnboarding, bootstrapRedeem),
      SERVICE_ROUTE("POST", "/v1/workspaces/init", kNone, workspaceInit,
                    with(profile, {{"name", kMaxHumanNameBytes}})),
      // Chat (service_chat.cpp)
      SERVICE_ROUTE("POST", "/v1/chat/sessions", kTeam, chatCreateSession,
                    with(message("message"), {recipients[0], recipients[1], recipients[2]})),
      SERVICE_ROUTE("GET", "/v1/chat/sessions", kSigned, chatListSessions, {}, "sessions"),
      SERVICE_ROUTE("POST", "/v1/chat/sessions/{}/messages", kTeam, chatSendMessage,
                    message("body")),
      SERVICE_ROUTE("GET", "/v1/chat/sessions/{}/messages", kTeam, chatHistory, {}, "messages"),
      SERVICE_ROUTE("POST", "/v1/chat/sessions/{}/read", kTeam, chatMarkRead),
      SERVICE_ROUTE("GET", "/v1/chat/sessions/{}/stream", kTeam, chatStream),
      SERVICE_ROUTE("GET", "/v1/chat/pending", kSigned, chatPending, {}, "pending"),
      // Hosted A2A gateways: test registration, runtime configuration, bridge API
      // (service_a2a_gateway.cpp)
      SERVICE_ROUTE("PUT", "/v1/admin/a2a-gateways/{}", kAdmin, adminA2AGatewayPut,
                    {{"config", kMaxDocumentBytes}}),
      SERVICE_ROUTE("GET", "/v1/a2a/gateway/config/{}", kNone, a2aGatewayConfig),
      SERVICE_ROUTE("POST", "/v1/a2a/gateway/bridge/{}/messages", kNone, a2aGatewayBridgeSend,
                    message("body")),
      SERVICE_ROUTE("GET", "/v1/a2a/gateway/bridge/{}/conversations/{}", kNone,
                    a2aGatewayBridgeConversation, {}, "messages"),
      // Registry: health (registry_state.cpp)
      REGISTRY_ROUTE("GET", "/health", health),
      // Registry: identities, audit logs and encryption keys (registry_identities.cpp)
      REGISTRY_ROUTE("POST", "/v1/did", registerDID),
      REGISTRY_ROUTE("PUT", "/v1/did/{}", rotateDID),
      REGISTRY_ROUTE("GET", "/v1/did/{}/key", didKey),
      REGISTRY_ROUTE("GET", "/v1/did/{}/full", didFull),
      REGISTRY_ROUTE("GET", "/v1/did/{}/log", didLog),
      // A log handed back as it was signed, after a restart lost it: at most 256 entries.
      // An entry is under 1 KiB; the longest log fits in a request body.
      REGISTRY_ROUTE("POST", "/v1/did/{}/log", restoreDIDLog,
                     {{"entries", 2048, kMaxDidLogEntries}}),
      REGISTRY_ROUTE("GET", "/v1/did/{}/addresses", didAddresses, {}, "addresses"),
      REGISTRY_ROUTE("POST", "/v1/did/{}/encryption-key", publishEncryptionKey),
      // Registry: namespaces and addresses (registry_namespaces.cpp), the atomic claim
      // (registry_claim.cpp)
      REGISTRY_ROUTE("POST", "/v1/namespaces", registerNamespace),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}", getNamespace),
      REGISTRY_ROUTE("PATCH", "/v1/namespaces/{}", updateNamespace),
      REGISTRY_ROUTE("DELETE", "/v1/namespaces/{}", deleteNamespace),
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/reverify", reverifyNamespace),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}/addresses", listAddresses, {}, "addresses"),
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/addresses", registerAddress,
                     {{"name", kFormBound}}),
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/addresses/claims", claim),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}/addresses/{}", getAddress),
      REGISTRY_ROUTE("DELETE", "/v1/namespaces/{}/addresses/{}", deleteAddress),
      // Registry: teams and certificates (registry_teams.cpp)
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/teams", createTeam,
                     {{"name", kFormBound}, {"display_name", kMaxHumanNameBytes}}),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}/teams/{}", getTeam),
      REGISTRY_ROUTE("DELETE", "/v1/namespaces/{}/teams/{}", deleteTeam),
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/teams/{}/visibility", setVisibility),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}/teams/{}/certificates", listCertificates, {},
                     "certificates"),
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/teams/{}/certificates", registerCertificate),
      REGISTRY_ROUTE("POST", "/v1/namespaces/{}/teams/{}/certificates/revoke", revokeCertificate),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}/teams/{}/certificates/{}", fetchCertificate),
      REGISTRY_ROUTE("GET", "/v1/namespaces/{}/teams/{}/members/{}", member),
      // Registry: A2A publications and delegations (registry_a2a.cpp)
      A2A_ROUTE("POST", "/v1/a2a/publications", publish),
      A2A_ROUTE("POST", "/v1/a2a/delegations", delegate),
      A2A_ROUTE("GET", "/v1/namespaces/{}/addresses/{}/a2a", lookup),
  };
  return rows;
}

#undef SERVICE_ROUTE
#undef REGISTRY_ROUTE
#undef A2A_ROUTE

const std::vector<RouteSpec>& RouteTable() {
  static const std::vector<RouteSpec> specs = [] {
    std::vector<RouteSpec> out;
    for (const auto& row : Routes::Rows()) out.push_back(row.spec);
    return out;
  }();
  return specs;
}

Routes::Routes(Service& service, std::shared_ptr<Registry> registry)
    : service_(service),
      registry_(std::move(registry)),
      service_routes_([this](Call& c, Auth auth) { return service_.authenticate(c, auth); },
                      /*api_prefix=*/true),
      registry_routes_([](Call&, Auth) { return true; }, /*api_prefix=*/false),
      a2a_(registry_routes_) {
  auto reg = [this](RegistryHandler h) -> Handler {
    return [this, h](Call& c) {
      if (slow_delay_.count() > 0 && c.req.method != "GET" && c.path.starts_with(slow_prefix_)) {
        std::this_thread::sleep_for(slow_delay_);
      }
      bool method = fail_method_.empty() ? c.req.method != "GET" : c.req.method == fail_method_;
      if (method && !fail_prefix_.empty() && c.path.starts_with(fail_prefix_)) {
        int left = fail_left_.load();
        while (left > 0 && !fail_left_.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
          return Refuse(c.res, 503, "registry write failed (vrel-stack --fail-registry-writes)");
        }
      }
      registry_->Serve(c, h);
    };
  };
  for (const Row& r : Rows()) {
    Handler handler;
    if (auto* h = std::get_if<ServiceFn>(&r.handler)) {
      handler = [this, h = *h](Call& c) { (service_.*h)(c); };
    } else if (auto* h = std::get_if<A2AFn>(&r.handler)) {
      handler = [this, h = *h](Call& c) { (a2a_.*h)(c); };
    } else {
      handler = reg(std::get<RegistryHandler>(r.handler));
    }
    Router& router = r.spec.listener == Side::kService ? service_routes_ : registry_routes_;
    router.Add(std::string(r.spec.method), r.spec.pattern, r.spec.auth, std::move(handler),
               r.spec.fields, std::string(r.spec.handler));
  }
}

void Routes::Install(httplib::Server& service_listener, httplib::Server& registry_listener) {
  service_routes_.Install(service_listener);
  registry_routes_.Install(registry_listener);
}

}  // namespace stack
