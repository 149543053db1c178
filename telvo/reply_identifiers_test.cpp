// The identifiers in service and registry replies are checked where the replies are decoded: a
// hostile value is refused with an error naming the record and field, and the forms valid peers
// send still decode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "telvo/team_config.h"
#include "tests/support/hostile_strings.h"
#include "vrelid/registry/registry_types.h"
#include "vrelid/service/service_records.h"

namespace telvo {
namespace {

using nlohmann::json;

// The decoded object is dropped and only the outcome kept. FromJSON is called unqualified, so it
// is found through the namespace of T, which lets one template serve records of both vrelid and
// telvo.
template <class T>
base::Result<void> decodeAs(const json& j) {
  T out{};
  return FromJSON(j, &out);
}

// One row of the table both tests walk. The record name has to match the one the decoder puts in
// its errors, since the hostile test expects a message to begin with record, a dot and the key.
struct Decoder {
  std::string record;
  std::function<base::Result<void>(const json&)> decode;
  json valid;                        // a reply a valid peer sends
  // The tests assign to these keys at the top level of valid, so a key inside a nested object,
  // such as an agent's alias in ListAgentsResponse, cannot be listed here.
  std::vector<std::string> checked;  // its keys holding identifiers
};

// A row added here is run through both tests. Between them the valid values cover mixed case, a
// dotted alias, a leading @ on an address and a namespace without a dot, so a decoder that becomes
// too strict for one of these fails ValidFormsDecode.
std::vector<Decoder> decoders() {
  using namespace vrelid;
  return {
      {"ListAgentsResponse",
       decodeAs<ListAgentsResponse>,
       {{"team_id", "backend:acme.test"},
        {"agents",
         {{{"agent_id", "a1"},
           {"alias", "amy"},
           {"did_key", "did:key:z"},
           {"address", "acme.test/amy"}}}}},
       {"team_id"}},
      {"AgentView",
       decodeAs<AgentView>,
       {{"agent_id", "a1"},
        {"alias", "amy.codex"},
        {"did_key", "did:key:z"},
        {"address", "@acme.test/amy"}},
       {"alias", "address"}},
      {"HeartbeatResponse",
       decodeAs<HeartbeatResponse>,
       {{"agent_id", "a1"}, {"alias", "Amy_1"}, {"last_seen_at", "t"}},
       {"alias"}},
      {"AgentInboundModeResponse",
       decodeAs<AgentInboundModeResponse>,
       {{"agent_id", "a1"}, {"team_id", "Backend:Acme.TEST"}, {"alias", "amy"}},
       {"team_id", "alias"}},
      {"CliSignupResponse",
       decodeAs<CliSignupResponse>,
       {{"namespace_domain", "acme.telvo.test"},
        {"team_id", "default:acme.telvo.test"},
        {"member_address", "acme.telvo.test/amy"},
        {"alias", "amy"}},
       {"namespace_domain", "team_id", "member_address", "alias"}},
      {"BootstrapRedeemResponse",
       decodeAs<BootstrapRedeemResponse>,
       {{"team_id", "ops:local"}, {"alias", "bob"}, {"member_address", "local/bob"}},
       {"team_id", "alias", "member_address"}},
      {"SpawnCreateInviteResponse",
       decodeAs<SpawnCreateInviteResponse>,
       {{"invite_id", "0b3c1e0e-5d5e-4c1a-9d43-0c2f1f7b9a10"},
        {"token", "vrel_inv_AbC-09"},
        {"namespace", "acme.test"}},
       {"invite_id", "token", "namespace"}},
      {"RegistryTeam",
       decodeAs<RegistryTeam>,
       {{"team_id", "backend:acme.test"}, {"domain", "acme.test"}, {"name", "backend"}},
       {"team_id", "domain"}},
      {"RegistryCertificate",
       decodeAs<RegistryCertificate>,
       {{"team_id", "backend:acme.test"}, {"member_address", "acme.test/amy"}, {"alias", "amy"}},
       {"team_id", "member_address", "alias"}},
      {"TeamMemberReference",
       decodeAs<TeamMemberReference>,
       {{"team_id", "backend:acme.test"}, {"member_address", "acme.test/amy"}, {"alias", "amy"}},
       {"team_id", "member_address", "alias"}},
      {"RegistryAddress",
       decodeAs<RegistryAddress>,
       {{"domain", "acme.test"}, {"name", "amy"}},
       {"domain", "name"}},
      {"RegistryNamespace", decodeAs<RegistryNamespace>, {{"domain", "acme.test"}}, {"domain"}},
      {"AtomicAddressClaimResult",
       decodeAs<AtomicAddressClaimResult>,
       {{"domain", "acme.test"}, {"name", "amy"}},
       {"domain", "name"}},
      {"ActiveTeamRolesResponse",
       decodeAs<telvo::ActiveTeamRolesResponse>,
       {{"team_id", "backend:acme.test"}},
       {"team_id"}},
      {"CreateTeamInstructionsResponse",
       decodeAs<telvo::CreateTeamInstructionsResponse>,
       {{"team_id", "backend:acme.test"}},
       {"team_id"}},
  };
}

TEST(ReplyIdentifiersTest, ValidFormsDecode) {
  for (const Decoder& d : decoders()) {
    auto r = d.decode(d.valid);
    EXPECT_TRUE(r.has_value()) << d.record << ": " << (r ? "" : r.error().Message());
    // A blank identifier is absent, not invalid: whether it may be left out is the caller's rule.
    for (const std::string& key : d.checked) {
      // A fresh copy per key leaves the other identifiers valid, so a failure points at the one
      // that was blanked.
      json blank = d.valid;
      blank[key] = "";
      EXPECT_TRUE(d.decode(blank).has_value()) << d.record << "." << key;
    }
  }
}

TEST(ReplyIdentifiersTest, HostileValuesAreRefusedNamingTheField) {
  for (const Decoder& d : decoders()) {
    for (const std::string& key : d.checked) {
      for (const auto& [what, text] : testsupport::HostileStrings()) {
        // ValidFormsDecode requires a blank to decode, so it cannot be expected to fail here.
        if (what == "blank") continue;
        json j = d.valid;
        // In a compound identifier, the hostile text stands in for one part.
        std::string value = text;
        // A text "a b" becomes "a b:acme.test": the domain part is valid, so the refusal has to
        // come from the name part.
        if (key == "team_id") value = text + ":acme.test";
        if (key == "member_address" || key == "address") value = "acme.test/" + text;
        j[key] = value;
        auto r = d.decode(j);
        // ASSERT ends the test at the first accepted value, because the checks below read
        // r.error(), which needs a failed result.
        ASSERT_FALSE(r.has_value()) << d.record << "." << key << " accepted " << what;
        const std::string& msg = r.error().Message();
        EXPECT_TRUE(msg.starts_with(d.record + "." + key + ": invalid"))
            << d.record << "." << key << ", " << what << ": " << msg;
        // 0x1b is the escape byte that starts terminal control sequences, so it must not reach
        // whoever prints the error.
        EXPECT_EQ(msg.find('\x1b'), std::string::npos) << d.record << "." << key << ", " << what;
        // The bound fails a decoder that echoes a very long value back in full.
        EXPECT_LT(msg.size(), 600u) << d.record << "." << key << ", " << what;
      }
    }
  }
}

TEST(ReplyIdentifiersTest, ErrorsSayWhatIsWrong) {
  vrelid::BootstrapRedeemResponse r;
  // The literal is split after \xae because a hex escape takes in every hex digit that follows,
  // and the c and a of "cal" are hex digits.
  auto err = FromJSON(json{{"team_id",
                            "ops:lo\xe2\x80\xae"
                            "cal"}},
                      &r);
  ASSERT_FALSE(err.has_value());
  // The whole text is compared, so the order of the layers is fixed too: record and field, then
  // the team id, then the domain inside it that was at fault.
  EXPECT_EQ(err.error().Message(),
            "BootstrapRedeemResponse.team_id: invalid team id \"ops:lo\xe2\x80\xae"
            "cal\": invalid domain \"lo\xe2\x80\xae"
            "cal\": must not contain control characters");
}

}  // namespace
}  // namespace telvo
