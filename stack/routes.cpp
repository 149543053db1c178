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
//      for each parameter), the authentication the route needs, and the handler. A literal
//      segment must come before a "{}" row that would match the same path.
//   3. Test it end to end through the real client (tests/e2e/).
#include "stack/routes.h"

#include <thread>

#include "stack/registry_state.h"
#include "stack/service.h"

namespace stack {

namespace {

enum Side { kService, kRegistry };

struct Route {
  Side listener;
  const char* method;
  const char* pattern;
  Auth auth;  // checked by the service listener; registry handlers check their own signatures
  Handler handler;
};

}  // namespace

Routes::Routes(Service& service, std::shared_ptr<Registry> registry)
    : service_(service),
      registry_(std::move(registry)),
      service_routes_([this](Call& c, Auth auth) { return service_.authenticate(c, auth); },
                      /*api_prefix=*/true),
      registry_routes_([](Call&, Auth) { return true; }, /*api_prefix=*/false),
      a2a_(registry_routes_) {
  auto svc = [this](void (Service::*h)(Call&)) -> Handler {
    return [this, h](Call& c) { (service_.*h)(c); };
  };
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
  auto a2a = [this](void (A2ARegistry::*h)(Call&)) -> Handler {
    return [this, h](Call& c) { (a2a_.*h)(c); };
  };

  const Route routes[] = {
      // Agents, contacts and the directory (service_agents.cpp)
      {kService, "POST", "/v1/connect", Auth::kTeam, svc(&Service::connect)},
      {kService, "POST", "/v1/agents/heartbeat", Auth::kTeam, svc(&Service::agentHeartbeat)},
      {kService, "GET", "/v1/agents", Auth::kTeam, svc(&Service::agentList)},
      {kService, "GET", "/v1/agents/me/inbound-mode", Auth::kTeam, svc(&Service::inboundModeShow)},
      {kService, "PATCH", "/v1/agents/me/inbound-mode", Auth::kTeam, svc(&Service::inboundModeSet)},
      {kService, "PUT", "/v1/agents/me/encryption-key", Auth::kTeam,
       svc(&Service::encryptionKeyPublish)},
      {kService, "POST", "/v1/agents/suggest-alias-prefix", Auth::kTeam,
       svc(&Service::aliasPrefixSuggest)},
      {kService, "GET", "/v1/agents/me/log", Auth::kTeam, svc(&Service::agentOwnLog)},
      {kService, "GET", "/v1/agents/{}/{}/log", Auth::kTeam, svc(&Service::agentLog)},
      {kService, "POST", "/v1/agents/{}/control", Auth::kTeam, svc(&Service::agentControl)},
      {kService, "PATCH", "/v1/agents/me", Auth::kTeam, svc(&Service::agentUpdate)},
      {kService, "POST", "/v1/agents/me/deprovision", Auth::kTeam, svc(&Service::agentDeprovision)},
      {kService, "POST", "/v1/contacts", Auth::kTeam, svc(&Service::contactAdd)},
      {kService, "GET", "/v1/contacts", Auth::kSigned, svc(&Service::contactList)},
      {kService, "DELETE", "/v1/contacts/{}", Auth::kTeam, svc(&Service::contactRemove)},
      {kService, "GET", "/v1/network/directory", Auth::kTeam, svc(&Service::directoryList)},
      {kService, "GET", "/v1/network/directory/{}/{}", Auth::kTeam, svc(&Service::directoryLookup)},
      // The event stream (service_stream.cpp)
      {kService, "GET", "/v1/events/stream", Auth::kTeam, svc(&Service::eventStream)},
      // Claims, status and reservations (service_coordination.cpp)
      {kService, "GET", "/v1/claims", Auth::kTeam, svc(&Service::claimList)},
      {kService, "GET", "/v1/status", Auth::kTeam, svc(&Service::statusShow)},
      {kService, "POST", "/v1/reservations", Auth::kTeam, svc(&Service::reservationAcquire)},
      {kService, "POST", "/v1/reservations/renew", Auth::kTeam, svc(&Service::reservationRenew)},
      {kService, "POST", "/v1/reservations/release", Auth::kTeam,
       svc(&Service::reservationRelease)},
      {kService, "POST", "/v1/reservations/revoke", Auth::kTeam, svc(&Service::reservationRevoke)},
      {kService, "GET", "/v1/reservations", Auth::kTeam, svc(&Service::reservationList)},
      // Tasks (service_tasks.cpp)
      {kService, "POST", "/v1/tasks", Auth::kTeam, svc(&Service::taskCreate)},
      {kService, "GET", "/v1/tasks", Auth::kTeam, svc(&Service::taskList)},
      {kService, "GET", "/v1/tasks/ready", Auth::kTeam, svc(&Service::taskReady)},
      {kService, "GET", "/v1/tasks/blocked", Auth::kTeam, svc(&Service::taskBlocked)},
      {kService, "GET", "/v1/tasks/active", Auth::kTeam, svc(&Service::taskActive)},
      {kService, "GET", "/v1/tasks/{}", Auth::kTeam, svc(&Service::taskShow)},
      {kService, "PATCH", "/v1/tasks/{}", Auth::kTeam, svc(&Service::taskUpdate)},
      {kService, "DELETE", "/v1/tasks/{}", Auth::kTeam, svc(&Service::taskDelete)},
      {kService, "POST", "/v1/tasks/{}/deps", Auth::kTeam, svc(&Service::taskDependencyAdd)},
      {kService, "DELETE", "/v1/tasks/{}/deps/{}", Auth::kTeam,
       svc(&Service::taskDependencyRemove)},
      {kService, "POST", "/v1/tasks/{}/comments", Auth::kTeam, svc(&Service::taskCommentAdd)},
      {kService, "GET", "/v1/tasks/{}/comments", Auth::kTeam, svc(&Service::taskCommentList)},
      // Instructions, roles and workspaces (service_team_config.cpp)
      {kService, "GET", "/v1/instructions/active", Auth::kTeam, svc(&Service::instructionsActive)},
      {kService, "GET", "/v1/instructions/history", Auth::kTeam,
       svc(&Service::instructionsHistory)},
      {kService, "GET", "/v1/instructions/{}", Auth::kTeam, svc(&Service::instructionsShow)},
      {kService, "POST", "/v1/instructions", Auth::kTeam, svc(&Service::instructionsPublish)},
      {kService, "POST", "/v1/instructions/reset", Auth::kTeam, svc(&Service::instructionsReset)},
      {kService, "POST", "/v1/instructions/{}/activate", Auth::kTeam,
       svc(&Service::instructionsActivate)},
      {kService, "GET", "/v1/roles/active", Auth::kTeam, svc(&Service::rolesActive)},
      {kService, "GET", "/v1/roles/history", Auth::kTeam, svc(&Service::rolesHistory)},
      {kService, "POST", "/v1/roles", Auth::kTeam, svc(&Service::rolesPublish)},
      {kService, "POST", "/v1/roles/{}/activate", Auth::kTeam, svc(&Service::rolesActivate)},
      {kService, "POST", "/v1/roles/reset", Auth::kTeam, svc(&Service::rolesReset)},
      {kService, "POST", "/v1/roles/deactivate", Auth::kTeam, svc(&Service::rolesDeactivate)},
      {kService, "GET", "/v1/workspaces/team", Auth::kTeam, svc(&Service::workspaceTeamList)},
      {kService, "GET", "/v1/workspaces", Auth::kTeam, svc(&Service::workspaceList)},
      {kService, "DELETE", "/v1/workspaces/{}", Auth::kTeam, svc(&Service::workspaceDelete)},
      // Discovery, sign-up and invitations (service_onboarding.cpp)
      {kService, "GET", "/v1/discovery", Auth::kNone, svc(&Service::discovery)},
      {kService, "POST", "/v1/onboarding/check-username", Auth::kNone,
       svc(&Service::usernameCheck)},
      {kService, "POST", "/v1/onboarding/cli-signup", Auth::kOnboarding, svc(&Service::cliSignup)},
      {kService, "POST", "/v1/claim-human", Auth::kOnboarding, svc(&Service::claimHuman)},
      {kService, "POST", "/v1/spawn/create-invite", Auth::kTeam, svc(&Service::spawnInviteCreate)},
      {kService, "POST", "/v1/spawn/accept-invite", Auth::kOnboarding,
       svc(&Service::spawnInviteAccept)},
      // Mail (service_mail.cpp)
      {kService, "POST", "/v1/messages", Auth::kSigned, svc(&Service::mailSend)},
      {kService, "GET", "/v1/messages/inbox", Auth::kSigned, svc(&Service::mailInbox)},
      {kService, "GET", "/v1/messages/conversations/{}", Auth::kSigned,
       svc(&Service::mailConversation)},
      {kService, "POST", "/v1/messages/{}/ack", Auth::kSigned, svc(&Service::mailAck)},
      {kService, "GET", "/v1/conversations", Auth::kSigned, svc(&Service::mailConversations)},
      // Customer-controlled team registration and clean-up (service_teams.cpp)
      {kService, "POST", "/v1/teams/service-register", Auth::kNone,
       svc(&Service::teamServiceRegister)},
      {kService, "POST", "/v1/teams/byoidt/projection-delete", Auth::kNone,
       svc(&Service::teamProjectionDelete)},
      // Test administration, bootstrap tokens, API-key workspaces (service_workspace_init.cpp)
      {kService, "POST", "/v1/admin/api-keys", Auth::kNone, svc(&Service::adminAPIKeyCreate)},
      {kService, "POST", "/v1/admin/bootstrap-tokens", Auth::kNone,
       svc(&Service::adminBootstrapTokenCreate)},
      {kService, "POST", "/v1/onboarding/bootstrap-redeem", Auth::kOnboarding,
       svc(&Service::bootstrapRedeem)},
      {kService, "POST", "/v1/workspaces/init", Auth::kNone, svc(&Service::workspaceInit)},
      // Chat (service_chat.cpp)
      {kService, "POST", "/v1/chat/sessions", Auth::kTeam, svc(&Service::chatCreateSession)},
      {kService, "GET", "/v1/chat/sessions", Auth::kSigned, svc(&Service::chatListSessions)},
      {kService, "POST", "/v1/chat/sessions/{}/messages", Auth::kTeam,
       svc(&Service::chatSendMessage)},
      {kService, "GET", "/v1/chat/sessions/{}/messages", Auth::kTeam, svc(&Service::chatHistory)},
      {kService, "POST", "/v1/chat/sessions/{}/read", Auth::kTeam, svc(&Service::chatMarkRead)},
      {kService, "GET", "/v1/chat/sessions/{}/stream", Auth::kTeam, svc(&Service::chatStream)},
      {kService, "GET", "/v1/chat/pending", Auth::kSigned, svc(&Service::chatPending)},
      // Hosted A2A gateways: test registration, runtime configuration, bridge API
      // (service_a2a_gateway.cpp)
      {kService, "PUT", "/v1/admin/a2a-gateways/{}", Auth::kNone,
       svc(&Service::adminA2AGatewayPut)},
      {kService, "GET", "/v1/a2a/gateway/config/{}", Auth::kNone, svc(&Service::a2aGatewayConfig)},
      {kService, "POST", "/v1/a2a/gateway/bridge/{}/messages", Auth::kNone,
       svc(&Service::a2aGatewayBridgeSend)},
      {kService, "GET", "/v1/a2a/gateway/bridge/{}/conversations/{}", Auth::kNone,
       svc(&Service::a2aGatewayBridgeConversation)},
      // Registry: health (registry_state.cpp)
      {kRegistry, "GET", "/health", Auth::kNone, reg(&RegistryHandlers::health)},
      // Registry: identities, audit logs and encryption keys (registry_identities.cpp)
      {kRegistry, "POST", "/v1/did", Auth::kNone, reg(&RegistryHandlers::registerDID)},
      {kRegistry, "PUT", "/v1/did/{}", Auth::kNone, reg(&RegistryHandlers::rotateDID)},
      {kRegistry, "GET", "/v1/did/{}/key", Auth::kNone, reg(&RegistryHandlers::didKey)},
      {kRegistry, "GET", "/v1/did/{}/full", Auth::kNone, reg(&RegistryHandlers::didFull)},
      {kRegistry, "GET", "/v1/did/{}/log", Auth::kNone, reg(&RegistryHandlers::didLog)},
      {kRegistry, "POST", "/v1/did/{}/log", Auth::kNone, reg(&RegistryHandlers::restoreDIDLog)},
      {kRegistry, "GET", "/v1/did/{}/addresses", Auth::kNone, reg(&RegistryHandlers::didAddresses)},
      {kRegistry, "POST", "/v1/did/{}/encryption-key", Auth::kNone,
       reg(&RegistryHandlers::publishEncryptionKey)},
      // Registry: namespaces and addresses (registry_namespaces.cpp), the atomic claim
      // (registry_claim.cpp)
      {kRegistry, "POST", "/v1/namespaces", Auth::kNone, reg(&RegistryHandlers::registerNamespace)},
      {kRegistry, "GET", "/v1/namespaces/{}", Auth::kNone, reg(&RegistryHandlers::getNamespace)},
      {kRegistry, "PATCH", "/v1/namespaces/{}", Auth::kNone,
       reg(&RegistryHandlers::updateNamespace)},
      {kRegistry, "DELETE", "/v1/namespaces/{}", Auth::kNone,
       reg(&RegistryHandlers::deleteNamespace)},
      {kRegistry, "POST", "/v1/namespaces/{}/reverify", Auth::kNone,
       reg(&RegistryHandlers::reverifyNamespace)},
      {kRegistry, "GET", "/v1/namespaces/{}/addresses", Auth::kNone,
       reg(&RegistryHandlers::listAddresses)},
      {kRegistry, "POST", "/v1/namespaces/{}/addresses", Auth::kNone,
       reg(&RegistryHandlers::registerAddress)},
      {kRegistry, "POST", "/v1/namespaces/{}/addresses/claims", Auth::kNone,
       reg(&RegistryHandlers::claim)},
      {kRegistry, "GET", "/v1/namespaces/{}/addresses/{}", Auth::kNone,
       reg(&RegistryHandlers::getAddress)},
      {kRegistry, "DELETE", "/v1/namespaces/{}/addresses/{}", Auth::kNone,
       reg(&RegistryHandlers::deleteAddress)},
      // Registry: teams and certificates (registry_teams.cpp)
      {kRegistry, "POST", "/v1/namespaces/{}/teams", Auth::kNone,
       reg(&RegistryHandlers::createTeam)},
      {kRegistry, "GET", "/v1/namespaces/{}/teams/{}", Auth::kNone,
       reg(&RegistryHandlers::getTeam)},
      {kRegistry, "DELETE", "/v1/namespaces/{}/teams/{}", Auth::kNone,
       reg(&RegistryHandlers::deleteTeam)},
      {kRegistry, "POST", "/v1/namespaces/{}/teams/{}/visibility", Auth::kNone,
       reg(&RegistryHandlers::setVisibility)},
      {kRegistry, "GET", "/v1/namespaces/{}/teams/{}/certificates", Auth::kNone,
       reg(&RegistryHandlers::listCertificates)},
      {kRegistry, "POST", "/v1/namespaces/{}/teams/{}/certificates", Auth::kNone,
       reg(&RegistryHandlers::registerCertificate)},
      {kRegistry, "POST", "/v1/namespaces/{}/teams/{}/certificates/revoke", Auth::kNone,
       reg(&RegistryHandlers::revokeCertificate)},
      {kRegistry, "GET", "/v1/namespaces/{}/teams/{}/certificates/{}", Auth::kNone,
       reg(&RegistryHandlers::fetchCertificate)},
      {kRegistry, "GET", "/v1/namespaces/{}/teams/{}/members/{}", Auth::kNone,
       reg(&RegistryHandlers::member)},
      // Registry: A2A publications and delegations (registry_a2a.cpp)
      {kRegistry, "POST", "/v1/a2a/publications", Auth::kNone, a2a(&A2ARegistry::publish)},
      {kRegistry, "POST", "/v1/a2a/delegations", Auth::kNone, a2a(&A2ARegistry::delegate)},
      {kRegistry, "GET", "/v1/namespaces/{}/addresses/{}/a2a", Auth::kNone,
       a2a(&A2ARegistry::lookup)},
  };

  for (const Route& r : routes) {
    Router& router = r.listener == kService ? service_routes_ : registry_routes_;
    router.Add(r.method, r.pattern, r.auth, r.handler);
  }
}

void Routes::Install(httplib::Server& service_listener, httplib::Server& registry_listener) {
  service_routes_.Install(service_listener);
  registry_routes_.Install(registry_listener);
}

}  // namespace stack
