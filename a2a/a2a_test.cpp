/*
 * Pins the exact text that records, digests, validation errors and requests produce, since other
 * programs compare or parse it. The first tests are pure: they build or decode records and compare
 * JSON text, the canonical form and its hash, or the error for a card with one change. The later
 * ones run FetchCard and Client::Call against local HTTP servers, then read those servers' request
 * logs to see what was really sent. Tests share no state except the environment variables that the
 * certificate tests set, which is why those are held in scoped objects.
 */
#include "a2a/a2a.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "tests/fakes/a2a_agent.h"
#include "tests/support/recording_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace a2a {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The background context brings no deadline of its own, so a hanging request is ended by the HTTP
// client's limit and not by the test.
base::Context ctx() { return base::Context::Background(); }

// ---- records ----

TEST(A2ARecords, KeyOrderAndOmission) {
  // With three strings set, the output shows which members are written even when unset:
  // capabilities as null and the four lists as []. Provider, URLs, security members and signatures
  // vanish instead.
  Card card;
  card.name = "n";
  card.description = "d";
  card.version = "1.0.0";
  EXPECT_EQ(ToJSONText(card),
            R"({"name":"n","description":"d","version":"1.0.0","capabilities":null,)"
            R"("defaultInputModes":[],"defaultOutputModes":[],"supportedInterfaces":[],)"
            R"("skills":[]})");

  card.provider = Provider{"Org", "https://org.example"};
  card.documentation_url = "https://docs";
  Capabilities caps;
  // False must still be written, because absent and false are different values of a tri-state
  // switch. push_notifications stays unset and must leave no key.
  caps.streaming = false;
  caps.extended_agent_card = true;
  // Three ways of being empty in one extension: an empty description, required left false and
  // params of "{}". All three drop out, so only uri remains in the expected text.
  caps.extensions.push_back(Extension{"urn:e", "", false, JSONObject{"{}"}});
  card.capabilities = caps;
  // Inserted as b then a, yet expected as a then b: the schemes sit in a std::map, so the order of
  // insertion cannot change the text.
  card.security_schemes["b"] = JSONObject{R"({"type":"http"})"};
  card.security_schemes["a"] = JSONObject{R"({"type":"apiKey"})"};
  card.supported_interfaces.push_back(Interface{"https://x/rpc", "JSONRPC", "1.0", ""});
  Skill skill;
  // Only the id is set. The name, description and tags of a skill are still expected, as "", ""
  // and [], while its examples, modes and security requirements are left out when empty.
  skill.id = "s";
  card.skills.push_back(skill);
  card.signatures.push_back(Signature{"p", "s", JSONObject{}});
  card.icon_url = "https://icon";
  EXPECT_EQ(ToJSONText(card),
            R"({"name":"n","description":"d","provider":{"organization":"Org",)"
            R"("url":"https://org.example"},"version":"1.0.0","documentationUrl":"https://docs",)"
            R"("capabilities":{"streaming":false,"extensions":[{"uri":"urn:e"}],)"
            R"("extendedAgentCard":true},"securitySchemes":{"a":{"type":"apiKey"},)"
            R"("b":{"type":"http"}},"defaultInputModes":[],"defaultOutputModes":[],)"
            R"("supportedInterfaces":[{"url":"https://x/rpc","protocolBinding":"JSONRPC",)"
            R"("protocolVersion":"1.0"}],"skills":[{"id":"s","name":"","description":"",)"
            R"("tags":[]}],"signatures":[{"protected":"p","signature":"s"}],)"
            R"("iconUrl":"https://icon"})");

  // Unlike a capability switch, return_immediately is a plain bool, so false is simply omitted.
  // That leaves configuration as {}, which must still appear; the empty context and task ids and
  // the metadata do not.
  SendMessageParams params;
  params.message.message_id = "m1";
  params.message.role = "ROLE_USER";
  params.message.parts.push_back(Part{"hi", "text/plain"});
  EXPECT_EQ(ToJSONText(params),
            R"({"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hi",)"
            R"("mediaType":"text/plain"}]},"configuration":{}})");
  params.configuration.return_immediately = true;
  params.configuration.accepted_output_modes = {"text/plain"};
  params.metadata.text = R"({"k":1})";
  EXPECT_EQ(ToJSONText(params),
            R"({"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"hi",)"
            R"("mediaType":"text/plain"}]},"configuration":{"returnImmediately":true,)"
            R"("acceptedOutputModes":["text/plain"]},"metadata":{"k":1}})");

  // The metadata text "{}" counts as empty and is dropped. The status object is written with its
  // state alone, as timestamp and message are unset, and the empty history and artifacts leave no
  // key.
  Task task;
  task.id = "t";
  task.status.state = "TASK_STATE_WORKING";
  task.metadata.text = "{}";
  EXPECT_EQ(ToJSONText(task), R"({"id":"t","status":{"state":"TASK_STATE_WORKING"}})");

  // Tier 0 is a meaningful value and is written, while the empty code, message and digest are
  // omitted.
  VerificationResult v;
  v.status = "unsigned";
  EXPECT_EQ(ToJSONText(v), R"({"tier":0,"status":"unsigned"})");
}

// Decoding is deliberately looser than validation: members without a field are skipped, but a
// member that has a field must hold the right JSON type or the whole record fails.
TEST(A2ARecords, DecodesWhatOrdinaryAgentsSend) {
  // Security requirements in the wrapped form, unknown members, a tri-state switch.
  auto card = FromJSONText<Card>(R"({"name":"n","version":"1","capabilities":{"streaming":false},
      "securityRequirements":[{"schemes":{"key":{"list":["read"]}}}],"x-other":[1,2],
      "skills":[{"id":"s","securityRequirements":[{"key":[]}]}]})");
  // GoogleTest evaluates the streamed part only when the assertion fails, so error() is not called
  // on a result that holds a value. The same pattern is used throughout these tests.
  ASSERT_TRUE(card.has_value()) << card.error().Message();
  ASSERT_TRUE(card->capabilities.has_value());
  // Comparing with an optional that holds false tells a decoded false from an absent switch;
  // testing the switch for falsehood alone would accept both.
  EXPECT_EQ(card->capabilities->streaming, std::optional<bool>(false));
  EXPECT_FALSE(card->capabilities->push_notifications.has_value());
  ASSERT_EQ(card->security_requirements.size(), 1u);
  // The requirement is kept as compact text with its "schemes" wrapper intact. Unwrapping it on
  // decode would change the card's digest.
  EXPECT_EQ(card->security_requirements[0].text, R"({"schemes":{"key":{"list":["read"]}}})");

  // Error data of any kind; ids that are strings or null decode, numbers do not.
  auto env = FromJSONText<RPCEnvelope>(
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"gone","data":[{"a":1}]}})");
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  ASSERT_TRUE(env->error.has_value());
  EXPECT_EQ(env->error->data, R"([{"a":1}])");
  // The data here is a list, so there is no data.code to show and the text falls back to the short
  // form, with only the number and the message.
  EXPECT_EQ(env->error->Message(), "a2a rpc error -32001: gone");
  // A numeric id fails the whole envelope even though its result is usable. Callers therefore see
  // a decode error and not an envelope with an empty id.
  EXPECT_FALSE(FromJSONText<RPCEnvelope>(R"({"jsonrpc":"2.0","id":7,"result":{}})").has_value());
  EXPECT_FALSE(FromJSONText<Card>(R"({"capabilities":{"streaming":"yes"}})").has_value());
}

// The word after the number appears only for a non-empty string "code" in the data. The empty
// string and the number 5 both give the short form, without a doubled space or a stray digit.
TEST(A2ARecords, RPCErrorText) {
  RPCError e{-32000, "denied", R"({"code":"quota_exceeded"})"};
  EXPECT_EQ(e.Message(), "a2a rpc error -32000 quota_exceeded: denied");
  e.data = R"({"code":""})";
  EXPECT_EQ(e.Message(), "a2a rpc error -32000: denied");
  e.data = R"({"code":5})";
  EXPECT_EQ(e.Message(), "a2a rpc error -32000: denied");
}

// ---- digest ----

Card digestCard() {
  Card card;
  card.name = "Echo";
  card.description = "Echoes <text> & more";
  card.provider = Provider{"Example", "https://example.com"};
  card.version = "1.0.0";
  Capabilities caps;
  caps.streaming = true;
  caps.extensions.push_back(Extension{"urn:x", "", false, JSONObject{R"({"n":3})"}});
  card.capabilities = caps;
  card.default_input_modes = {"text/plain"};
  card.default_output_modes = {"text/plain"};
  card.supported_interfaces.push_back(
      Interface{"https://a.example/a2a/agents/alice/rpc", "JSONRPC", "1.0", ""});
  Skill skill;
  skill.id = "echo";
  skill.name = "Echo";
  skill.description = "Echoes text";
  skill.tags = {"demo"};
  card.skills.push_back(skill);
  return card;
}

// The literals here fix the digest across builds. If a change to a record's fields or to its
// omission rules alters them, digests computed earlier for the same card no longer match.
TEST(A2ADigest, FixedCard) {
  auto d = CardDigest(digestCard());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // Keys are sorted at every depth, unlike the field order that ToJSONText gives: capabilities
  // comes first and version last, and inside the extension params precedes uri.
  EXPECT_EQ(d->canonical,
            R"({"capabilities":{"extensions":[{"params":{"n":3},"uri":"urn:x"}],"streaming":true},)"
            R"("defaultInputModes":["text/plain"],"defaultOutputModes":["text/plain"],)"
            R"("description":"Echoes <text> & more","name":"Echo","provider":{"organization":)"
            R"("Example","url":"https://example.com"},"skills":[{"description":"Echoes text",)"
            R"("id":"echo","name":"Echo","tags":["demo"]}],"supportedInterfaces":[{)"
            R"("protocolBinding":"JSONRPC","protocolVersion":"1.0","url":)"
            R"("https://a.example/a2a/agents/alice/rpc"}],"version":"1.0.0"})");
  EXPECT_EQ(d->digest, "sha256:74a11e00af0db7fc5742f61a2dbcc47fbf15c604b4d50a658c1d44dc54379a32");

  // Signatures are removed before hashing, so adding one to a card leaves its digest as it was.
  // Otherwise a signature could not be added to a card without changing the value it is checked
  // against.
  Card signed_card = digestCard();
  signed_card.signatures.push_back(Signature{"eyJhbGciOiJFZERTQSJ9", "sig", JSONObject{}});
  EXPECT_EQ(CardDigest(signed_card)->digest, d->digest);

  // The counterpart to the equal digests around it: a change in real content, here one more tag,
  // must give another digest.
  Card retagged = digestCard();
  retagged.skills[0].tags = {"demo", "more"};
  EXPECT_NE(CardDigest(retagged)->digest, d->digest);

  // Served JSON: key order, white space and undefined members do not matter.
  auto served = FromJSONText<Card>(R"({ "version": "1.0.0", "name": "Echo", "x-new": true,
      "description": "Echoes <text> & more",
      "provider": {"url": "https://example.com", "organization": "Example"},
      "capabilities": {"streaming": true, "extensions": [{"uri": "urn:x", "params": {"n": 3.0}}]},
      "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
      "supportedInterfaces": [{"protocolVersion": "1.0", "protocolBinding": "JSONRPC",
                               "url": "https://a.example/a2a/agents/alice/rpc"}],
      "skills": [{"tags": ["demo"], "id": "echo", "name": "Echo", "description": "Echoes text"}]})");
  // The served card has 3.0 where the built one has 3. Both are read back as the same double and
  // written as 3, so the hashes agree. The undefined x-new member is already gone after decoding
  // into a Card.
  ASSERT_TRUE(served.has_value()) << served.error().Message();
  EXPECT_EQ(CardDigest(*served)->digest, d->digest);

  // A skill without tags, built or served: the list is written as an empty list, as other
  // clients write it when they publish the card.
  Card untagged = digestCard();
  untagged.skills[0].tags.clear();
  auto u = CardDigest(untagged);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->canonical,
            R"({"capabilities":{"extensions":[{"params":{"n":3},"uri":"urn:x"}],"streaming":true},)"
            R"("defaultInputModes":["text/plain"],"defaultOutputModes":["text/plain"],)"
            R"("description":"Echoes <text> & more","name":"Echo","provider":{"organization":)"
            R"("Example","url":"https://example.com"},"skills":[{"description":"Echoes text",)"
            R"("id":"echo","name":"Echo","tags":[]}],"supportedInterfaces":[{)"
            R"("protocolBinding":"JSONRPC","protocolVersion":"1.0","url":)"
            R"("https://a.example/a2a/agents/alice/rpc"}],"version":"1.0.0"})");
  EXPECT_EQ(u->digest, "sha256:45759adfeff1c3b5b5b1a31a7167ac4d1b2c586ac0a8b6b44a9d4ea9dc84d53f");
  // The three ways a served skill can lack tags: no key, null and an empty list. All must end as
  // "tags":[] in the canonical text. Each non-empty piece carries its own trailing comma, as it is
  // spliced in just before "id".
  for (const char* tags : {"", R"("tags": null,)", R"("tags": [],)"}) {
    auto served_untagged = FromJSONText<Card>(
        std::string(R"({"version": "1.0.0", "name": "Echo", "description": "Echoes <text> & more",
        "provider": {"url": "https://example.com", "organization": "Example"},
        "capabilities": {"streaming": true, "extensions": [{"uri": "urn:x", "params": {"n": 3}}]},
        "defaultInputModes": ["text/plain"], "defaultOutputModes": ["text/plain"],
        "supportedInterfaces": [{"protocolVersion": "1.0", "protocolBinding": "JSONRPC",
                                 "url": "https://a.example/a2a/agents/alice/rpc"}],
        "skills": [{)") +
        tags + R"( "id": "echo", "name": "Echo", "description": "Echoes text"}]})");
    ASSERT_TRUE(served_untagged.has_value()) << served_untagged.error().Message();
    // Comparing the canonical text and not the digest means a failure shows which member differs;
    // equal text implies equal digests.
    EXPECT_EQ(CardDigest(*served_untagged)->canonical, u->canonical) << tags;
  }
}

// ---- validation ----

json validCard() {
  // A card that passes with every option on, so that a row below fails for its own change alone.
  // The tags are empty on purpose: validation requires the skills list to have entries, not a
  // skill's tags.
  return json::parse(R"({
    "name": "Alice", "description": "d", "version": "1.0.0",
    "capabilities": {"streaming": false},
    "defaultInputModes": ["text/plain"], "defaultOutputModes": ["application/json"],
    "supportedInterfaces": [{"url": "https://gw.example/a2a/agents/alice/rpc",
                             "protocolBinding": "JSONRPC", "protocolVersion": "1.0"}],
    "skills": [{"id": "s", "name": "S", "description": "d", "tags": []}]})");
}

TEST(A2AValidate, EachRuleAlone) {
  // The values follow the field order of ValidateOptions: path, JSON-RPC 1.0 binding rule,
  // per-address tenant rule, media-mode rule. Reordering those bools would still compile and
  // silently change what each row tests.
  const ValidateOptions all{"/a2a/agents/alice/agent-card.json", true, true, true};
  const ValidateOptions none{};
  // The options are named here rather than built inside the table: GCC 12 at -O3 warns falsely
  // (-Wmaybe-uninitialized) on destroying options built in place there.
  const ValidateOptions per_address_indirect{"/a2a/agents/alice/agent-card.json", true, false,
                                             true};
  // All switches are off but the path is a per-address one. The rows using it show that the match
  // between rpc URL and card path depends on the path alone; with the empty path of `none` the
  // same foreign URL is accepted.
  const ValidateOptions per_address_unchecked{"/a2a/agents/alice/agent-card.json", false, false,
                                              false};
  // The same route without a trailing file name. It must be recognized as a per-address path too,
  // both when the rpc URL matches and when it names another agent.
  const ValidateOptions route_path{"/a2a/agents/alice", false, false, false};
  // A path outside the per-address routes. Even with every switch on, it puts no condition on
  // where the interface URL points.
  const ValidateOptions other_path{"/.well-known/agent-card.json", true, true, true};
  // One row of the table: change edits a fresh valid card in place, and want is compared with the
  // whole error message, so a card refused for another reason does not count as a pass.
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    ValidateOptions options;
    std::string want;  // "" = accepted
  };
  // The explicit json& return type matters: with plain auto the lambda would return a copy, and
  // the edits in the rows would never reach the card. The rows capture this lambda by reference,
  // so it has to outlive the table.
  auto iface = [](json& c) -> json& { return c["supportedInterfaces"][0]; };
  // Many changes appear twice, once with the switch that forbids them and once without, which
  // shows both that the rule works and that it is optional. Rows using `none` with an error cover
  // the rules that hold under any options.
  std::vector<Case> cases = {
      {"valid", [](json&) {}, all, ""},
      {"unknown top-level key", [](json& c) { c["stateTransitionHistory"] = true; }, none,
       R"(AgentCard field "stateTransitionHistory" is not in pinned A2A generated schema field set)"},
      {"earlier url key", [](json& c) { c["url"] = "https://x"; }, none,
       R"(AgentCard field "url" is not in pinned A2A generated schema field set)"},
      {"no version", [](json& c) { c.erase("version"); }, none, "agent card version is required"},
      {"empty version", [](json& c) { c["version"] = ""; }, none, "agent card version is required"},
      {"numeric version", [](json& c) { c["version"] = 1; }, none,
       "agent card version is required"},
      {"protocol version as card version", [](json& c) { c["version"] = "1.0"; }, none,
       R"(agent card version "1.0" looks like protocol version; supportedInterfaces[].protocolVersion carries protocol version)"},
      {"version 1.0.0", [](json& c) { c["version"] = "1.0.0"; }, all, ""},
      {"version 2026-01", [](json& c) { c["version"] = "2026-01"; }, all, ""},
      {"input mode without slash", [](json& c) { c["defaultInputModes"] = {"text"}; }, all,
       "defaultInputModes value text is not a media type"},
      {"input mode without slash, unchecked", [](json& c) { c["defaultInputModes"] = {"text"}; },
       none, ""},
      {"empty output modes", [](json& c) { c["defaultOutputModes"] = json::array(); }, all,
       "defaultOutputModes must be a non-empty array"},
      {"empty output modes, unchecked", [](json& c) { c["defaultOutputModes"] = json::array(); },
       none, ""},
      {"numeric mode",
       [](json& c) {
         // A braced list of a string and a number becomes a two-element array here. The first
         // entry passes as a media type, so the error must name the second, 2, which shows that
         // checking goes on past the first entry and copes with a non-string.
         c["defaultOutputModes"] = {"a/b", 2};
       },
       all, "defaultOutputModes value 2 is not a media type"},
      {"no capabilities", [](json& c) { c.erase("capabilities"); }, none,
       "agent card capabilities object is required"},
      {"null capabilities", [](json& c) { c["capabilities"] = nullptr; }, none,
       "agent card capabilities object is required"},
      {"unknown capability", [](json& c) { c["capabilities"]["stateTransitionHistory"] = true; },
       none,
       R"(AgentCapabilities field "stateTransitionHistory" is not in pinned A2A generated schema field set)"},
      {"no interfaces", [](json& c) { c["supportedInterfaces"] = json::array(); }, none,
       "agent card supportedInterfaces must be a non-empty array"},
      {"interface not an object", [](json& c) { c["supportedInterfaces"] = {"x"}; }, none,
       "supportedInterfaces entry is not an object"},
      {"unknown interface key", [&](json& c) { iface(c)["transport"] = "JSONRPC"; }, none,
       R"(AgentInterface field "transport" is not in pinned A2A generated schema field set)"},
      {"HTTP+JSON only", [&](json& c) { iface(c)["protocolBinding"] = "HTTP+JSON"; }, all,
       "protocolBinding: got HTTP+JSON, want JSONRPC"},
      {"HTTP+JSON only, unchecked", [&](json& c) { iface(c)["protocolBinding"] = "HTTP+JSON"; },
       none, ""},
      {"version 0.3 only", [&](json& c) { iface(c)["protocolVersion"] = "0.3"; }, all,
       "protocolVersion: got 0.3, want 1.0"},
      {"missing binding", [&](json& c) { iface(c).erase("protocolBinding"); }, all,
       "protocolBinding: got <nil>, want JSONRPC"},
      {"other bindings beside JSON-RPC 1.0",
       [](json& c) {
         // Puts an HTTP+JSON interface before the JSON-RPC one, and GRPC goes after it. One
         // matching interface is enough wherever it stands, and the path rule must not reject the
         // /http URL for not being the agent's rpc URL.
         c["supportedInterfaces"].insert(c["supportedInterfaces"].begin(),
                                         json{{"url", "https://gw.example/a2a/agents/alice/http"},
                                              {"protocolBinding", "HTTP+JSON"},
                                              {"protocolVersion", "1.0"}});
         c["supportedInterfaces"].push_back(json{{"url", "https://gw.example/grpc"},
                                                 {"protocolBinding", "GRPC"},
                                                 {"protocolVersion", "1.0"}});
       },
       all, ""},
      {"tenant on a per-address card", [&](json& c) { iface(c)["tenant"] = "t"; }, all,
       "direct per-address cards must omit supportedInterfaces[].tenant by default"},
      {"tenant on a per-address card, not direct", [&](json& c) { iface(c)["tenant"] = "t"; },
       per_address_indirect, ""},
      {"rpc url of another route",
       [&](json& c) { iface(c)["url"] = "https://gw.example/a2a/agents/bob/rpc"; }, none, ""},
      {"rpc url of another route, per-address path",
       [&](json& c) { iface(c)["url"] = "https://gw.example/a2a/agents/bob/rpc"; },
       per_address_unchecked,
       R"(per-address rpc URL "https://gw.example/a2a/agents/bob/rpc" does not match card path "/a2a/agents/alice/agent-card.json")"},
      {"route path without card file", [](json&) {}, route_path, ""},
      {"route path without card file, other route",
       [&](json& c) { iface(c)["url"] = "https://gw.example/a2a/agents/bob/rpc"; }, route_path,
       R"(per-address rpc URL "https://gw.example/a2a/agents/bob/rpc" does not match card path "/a2a/agents/alice")"},
      {"other path: url free", [&](json& c) { iface(c)["url"] = "https://gw.example/anything"; },
       other_path, ""},
      {"no skills", [](json& c) { c.erase("skills"); }, none,
       "agent card skills must be a non-empty array"},
      {"empty skills", [](json& c) { c["skills"] = json::array(); }, none,
       "agent card skills must be non-empty"},
      {"skill not an object", [](json& c) { c["skills"] = {1}; }, none,
       "skills entry is not an object"},
      {"unknown skill key", [](json& c) { c["skills"][0]["inputSchema"] = json::object(); }, none,
       R"(AgentSkill field "inputSchema" is not in pinned A2A generated schema field set)"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, because the change edits it in place and would otherwise carry over
    // into the next row.
    json card = validCard();
    c.change(card);
    auto r = ValidateCardMap(card, c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      // ASSERT and not EXPECT, since error() below needs a failed result. The price is that a
      // wrongly accepted card ends the test, and the rows after it do not run.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// The strict check for unknown members works only on the raw JSON. Once x-extra has passed through
// a Card it is gone, so ValidateCard accepts what ValidateCardMap refused; use the map form when
// undefined members must be reported.
TEST(A2AValidate, RecordDropsUndefinedMembers) {
  json raw = validCard();
  raw["x-extra"] = 1;
  EXPECT_FALSE(ValidateCardMap(raw, {}).has_value());
  auto card = FromJSONText<Card>(raw.dump());
  ASSERT_TRUE(card.has_value());
  EXPECT_TRUE(ValidateCard({"/a2a/agents/alice/agent-card.json", true, true, true}, *card));

  // An absent capabilities member is written as null when the record is turned into JSON, so it
  // ends in the same error as a null in the raw card.
  card->capabilities.reset();
  auto r = ValidateCard({}, *card);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "agent card capabilities object is required");
}

TEST(A2AValidate, SelectJSONRPCInterface) {
  Card card;
  // Each of the first three entries misses one condition: the binding, the version, then a url
  // that is only blanks. Only the fourth meets all three, so a selector that skipped a condition
  // would return an earlier one.
  card.supported_interfaces = {{"https://x/http", "HTTP+JSON", "1.0", ""},
                               {"https://x/old", "JSONRPC", "0.3", ""},
                               {"  ", "JSONRPC", "1.0", ""},
                               {"https://x/rpc", "JSONRPC", "1.0", "t1"}};
  auto chosen = SelectJSONRPCInterface(card);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->url, "https://x/rpc");
  EXPECT_EQ(chosen->tenant, "t1");
  // Removes the only usable entry. The three near misses that remain must give the error and not a
  // fallback choice.
  card.supported_interfaces.pop_back();
  EXPECT_EQ(SelectJSONRPCInterface(card).error().Message(),
            "agent card has no JSONRPC 1.0 interface");
}

// ---- ids and messages ----

TEST(A2AMessages, UserTextMessage) {
  // The context id is trimmed because it is an identifier, but the text keeps its blanks because
  // it is the user's content.
  auto m = NewUserTextMessage("  ctx-1 ", " hello ");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->message_id.starts_with("msg-"));
  EXPECT_EQ(m->message_id.size(), 4u + 32u);
  // The search starts at index 4, just past "msg-", whose letters m, s and g are not hex digits.
  EXPECT_EQ(m->message_id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(m->context_id, "ctx-1");
  EXPECT_EQ(ToJSONText(m->parts[0]), R"({"text":" hello ","mediaType":"text/plain"})");
  EXPECT_EQ(m->role, "ROLE_USER");
  EXPECT_NE(NewUserTextMessage("", "x")->message_id, m->message_id);
  // The argument counts bytes and each gives two digits: 12 becomes 24, while 0 and -3 fall back
  // to 16 bytes and so 32 digits.
  EXPECT_EQ(RandomHexString(0)->size(), 32u);
  EXPECT_EQ(RandomHexString(-3)->size(), 32u);
  EXPECT_EQ(RandomHexString(12)->size(), 24u);
}

// ---- against a real agent ----

class A2AAgentTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so each test gets its own agent, and
  // the requests logged by one test are not seen by the next.
  testsupport::A2AAgent agent;
};

TEST_F(A2AAgentTest, FetchCardSendsTheProtocolVersion) {
  // The blanks and the newline around the URL imitate pasted input; FetchCard must trim them
  // before the request.
  auto fetched = FetchCard(ctx(), std::nullopt, "  " + agent.CardURL("alice") + "\n");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  EXPECT_EQ(fetched->card.name, "Test agent alice");
  // Compared as parsed JSON, so only the content matters. The body keeps what the agent served,
  // including members that the decoded card drops.
  EXPECT_EQ(json::parse(fetched->body), agent.CardFor("alice"));
  auto seen = agent.Requests().back();
  EXPECT_EQ(seen.Header("A2A-Version"), "1.0");
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  // The agent lists HTTP+JSON first and an undefined member: the card passes as served.
  EXPECT_TRUE(ValidateCard({"/a2a/agents/alice/agent-card.json", true, true, true}, fetched->card));
  EXPECT_EQ(SelectJSONRPCInterface(fetched->card)->url, agent.BaseURL() + "/a2a/agents/alice/rpc");

  // An unserved path on the same agent: the connection works, so the error must come from the
  // status and carry its number.
  auto missing = FetchCard(ctx(), std::nullopt, agent.BaseURL() + "/nothing/agent-card.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "fetch agent card: http 404");
}

TEST_F(A2AAgentTest, CallsAndErrorsOfAStandardServer) {
  std::string rpc = agent.BaseURL() + "/a2a/agents/alice/rpc";
  Client client;
  client.user_agent = "vrel/test";

  auto msg = NewUserTextMessage("", "hello there");
  SendMessageParams params{*msg, {}, {}};
  std::string result;
  // The credentials are given in field order: API key, bearer token, caller id, task token. The
  // last is empty so that the check below can show that an empty value sends no header at all,
  // rather than a blank one.
  auto sent = client.Call(ctx(), rpc, "SendMessage", ToJSONText(params), &result,
                          {"key-1", "bearer-1", "caller-1", ""});
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto reply = FromJSONText<SendMessageResult>(result);
  // The result is the text inside the JSON-RPC "result" member, not the whole envelope, so it
  // decodes directly as a SendMessageResult.
  ASSERT_TRUE(reply.has_value() && reply->task.has_value()) << result;
  EXPECT_EQ(reply->task->status.state, "TASK_STATE_COMPLETED");
  EXPECT_EQ(reply->task->artifacts.at(0).parts.at(0).text, "echo: hello there");

  auto seen = agent.LastRPC();
  EXPECT_EQ(seen.Header("A2A-Version"), "1.0");
  EXPECT_EQ(seen.Header("X-A2A-API-Key"), "key-1");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer bearer-1");
  EXPECT_EQ(seen.Header("X-A2A-Caller-ID"), "caller-1");
  EXPECT_FALSE(seen.HasHeader("X-A2A-Task-Token"));
  EXPECT_EQ(seen.Header("User-Agent"), "vrel/test");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  json body = json::parse(seen.body);
  std::string id = body["id"];
  // The prefix "vrel-a2a-" is 9 characters, followed by 24, the length RandomHexString gives for
  // 12 bytes. The same id must also go out as X-Request-ID, which lets a log entry be matched to
  // the JSON-RPC body.
  EXPECT_TRUE(id.starts_with("vrel-a2a-") && id.size() == 9 + 24) << id;
  EXPECT_EQ(seen.Header("X-Request-ID"), id);
  EXPECT_EQ(body["jsonrpc"], "2.0");
  EXPECT_EQ(body["method"], "SendMessage");

  // A fixed id; an answer that is a message.
  client.request_id = " req-7 ";
  auto reply_msg = NewUserTextMessage("c1", "reply please");
  ASSERT_TRUE(client.Call(ctx(), rpc, "SendMessage",
                          ToJSONText(SendMessageParams{*reply_msg, {}, {}}), &result));
  EXPECT_EQ(json::parse(agent.LastRPC().body)["id"], "req-7");
  // A direct answer fills message and leaves task empty, so a caller has to test which of the two
  // is present before reading it.
  auto as_message = FromJSONText<SendMessageResult>(result);
  ASSERT_TRUE(as_message.has_value() && as_message->message.has_value());
  EXPECT_FALSE(as_message->task.has_value());
  EXPECT_EQ(as_message->message->parts.at(0).text, "hello back");

  // Like any protocol 1.0 server, the agent reads a request without the version header as an
  // older protocol and refuses it.
  vrelid::HTTPRequest bare;
  // Built by hand to bypass Client::Call, which would add the version header by itself.
  bare.method = "POST";
  bare.url = rpc;
  bare.headers.Set("Content-Type", "application/json");
  bare.body = R"({"jsonrpc":"2.0","id":"1","method":"GetTask","params":{"id":"x"}})";
  auto refused = vrelid::HTTPClient::API().Do(ctx(), bare, 1 << 20);
  ASSERT_TRUE(refused.has_value());
  // The refusal arrives as a JSON-RPC error in the body, so the HTTP exchange itself still counts
  // as a success above.
  EXPECT_EQ(json::parse(refused->body)["error"]["code"], -32009);

  // The server's error, its data a list.
  auto unknown = client.Call(ctx(), rpc, "NoSuchMethod", "{}", &result);
  ASSERT_FALSE(unknown.has_value());
  // As gives a pointer to the RPCError carried by the general error, so callers can act on the
  // code without parsing the message text. It is checked for null before use because not every
  // failed call carries one; a bad HTTP status, for example, is a plain error.
  const RPCError* rpc_err = unknown.error().As<RPCError>();
  ASSERT_NE(rpc_err, nullptr);
  EXPECT_EQ(rpc_err->code, -32601);
  EXPECT_TRUE(json::parse(rpc_err->data).is_array());
  EXPECT_EQ(unknown.error().Message(), "a2a rpc error -32601: Method not found");
}

TEST(A2AClient, RepliesThatAreNotResults) {
  testsupport::RecordingServer server;
  Client client;
  std::string result;

  // The body holds a well-formed JSON-RPC error, but the expected text names only the status: a
  // status outside 2xx is judged before the envelope.
  server.RespondJSON(500, R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})");
  EXPECT_EQ(client.Call(ctx(), server.URL("/rpc"), "M", "", &result).error().Message(),
            "a2a rpc http 500");
  json sent = json::parse(server.Last().body);
  EXPECT_EQ(sent["method"], "M");
  // The empty params text must leave the key out altogether, not send it as null or as an empty
  // string.
  EXPECT_FALSE(sent.contains("params"));

  // Neither a result nor an error. This is a failure only for a caller that asked for the result;
  // with a null pointer the same reply counts as success.
  server.RespondJSON(200, R"({"jsonrpc":"2.0","id":"x"})");
  EXPECT_EQ(client.Call(ctx(), server.URL("/rpc"), "M", "{}", &result).error().Message(),
            "a2a rpc response missing result");
  EXPECT_TRUE(client.Call(ctx(), server.URL("/rpc"), "M", "{}", nullptr).has_value());

  // Passing no result pointer waives only the need for a result. An error in the reply must still
  // be returned.
  server.RespondJSON(200, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"no",)"
                          R"("data":{"code":"a2a_denied"}}})");
  EXPECT_EQ(client.Call(ctx(), server.URL("/rpc"), "M", "{}", nullptr).error().Message(),
            "a2a rpc error -32000 a2a_denied: no");

  // The result is present, but the numeric id keeps the envelope from decoding, so the call fails.
  server.RespondJSON(200, R"({"jsonrpc":"2.0","id":12,"result":{}})");
  EXPECT_FALSE(client.Call(ctx(), server.URL("/rpc"), "M", "{}", &result).has_value());

  // A card body beyond 2 MiB is cut and fails as JSON.
  server.RespondJSON(200, R"({"name":")" + std::string(3 * 1024 * 1024, 'a') + R"("})");
  // The limit is 2,097,152 bytes and the name alone has 3,145,728 letters, so the text ends inside
  // the string and cannot be parsed. The last check makes sure that the error is not a size
  // message.
  auto big = FetchCard(ctx(), std::nullopt, server.URL("/card"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message().find("larger than"), std::string::npos) << big.error().Message();
}

// A card fetch and a call go where the user pointed them: a redirect to another origin (another
// port, another name for this machine, plain http from https) is refused with or without
// credentials, before anything reaches the other server; within the origin it is followed.
TEST(A2AClient, CardsAndCallsStayOnTheNamedOrigin) {
  testsupport::TempDir dir("a2a-ca");
  auto ca = testsupport::MakeTestCA(dir.path());
  // The https agent must be trusted here, or its case would fail at the TLS handshake and never
  // reach the redirect that is under test.
  testsupport::ScopedEnv with_ca("SSL_CERT_FILE", ca.ca_cert_path);
  testsupport::A2AAgent secure(ca.server_cert_path, ca.server_key_path);  // https://localhost
  testsupport::A2AAgent plain;                                            // http://127.0.0.1
  testsupport::A2AAgent other;                                            // another port
  // The target is a whole URL, so it is escaped to travel as one query value.
  auto via = [](const testsupport::A2AAgent& from, const std::string& to) {
    return from.BaseURL() + "/redirect?to=" + vrelid::QueryEscape(to);
  };
  // Counts the requests that arrived at an agent's real endpoints. The /redirect hop is left out
  // because in some cases the same agent both starts and receives the redirect, and its own hop
  // would look like an arrival.
  auto seen = [](const testsupport::A2AAgent& a, const std::string& method) {
    size_t n = 0;
    for (const auto& r : a.Requests()) n += r.method == method && r.path != "/redirect";
    return n;
  };
  // The same server and port under another name. The request would get through if followed, so
  // only a comparison of the origin's host name can stop it.
  std::string plain_localhost = plain.BaseURL();
  plain_localhost.replace(plain_localhost.find("127.0.0.1"), 9, "localhost");
  struct Case {
    std::string name;
    std::string url;                     // where the fetch or call starts
    const testsupport::A2AAgent* lands;  // the agent the redirect leads to
    bool followed;
  };
  const Case cases[] = {
      {"https to http", via(secure, plain.CardURL()), &plain, false},
      {"another port", via(plain, other.CardURL()), &other, false},
      {"another name", via(plain, plain_localhost + "/a2a/agents/alice/agent-card.json"), &plain,
       false},
      {"same origin", via(plain, plain.CardURL()), &plain, true},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agents are shared by all the cases and their logs keep growing, so each check compares
    // with a count taken just before the request.
    size_t gets = seen(*c.lands, "GET");
    auto card = FetchCard(ctx(), std::nullopt, c.url);
    EXPECT_EQ(card.has_value(), c.followed);
    EXPECT_EQ(seen(*c.lands, "GET"), gets + (c.followed ? 1 : 0));
    if (!c.followed) {
      EXPECT_THAT(card.error().Message(), ::testing::HasSubstr("redirect"));
    }

    for (bool credentials : {false, true}) {
      size_t posts = seen(*c.lands, "POST");
      std::string rpc = c.url;
      // The same hop for a POST, now to the agent's RPC endpoint.
      rpc.replace(rpc.find("agent-card.json"), std::string::npos, "rpc");
      std::string result;
      CallCredentials creds;
      if (credentials) creds.api_key = "secret";
      auto called = client.Call(ctx(), rpc, "GetTask", R"({"id":"none"})", &result, creds);
      // When the redirect is followed, the request must arrive still as a POST. Only its arrival
      // is checked there, because the task id "none" is not meant to name a real task and the
      // reply does not matter.
      EXPECT_EQ(seen(*c.lands, "POST"), posts + (c.followed ? 1 : 0)) << credentials;
      if (!c.followed) {
        EXPECT_FALSE(called.has_value());
      }
    }
  }
}

TEST(A2AClient, FetchOverHTTPSWithATestAuthority) {
  testsupport::TempDir dir("a2a-ca");
  auto ca = testsupport::MakeTestCA(dir.path());
  testsupport::A2AAgent agent(ca.server_cert_path, ca.server_key_path);
  {
    // Neither variable names the test authority in this block, so the agent's certificate has no
    // trusted issuer and the fetch must fail. Without this half, a client that skipped
    // verification would pass the test.
    testsupport::ScopedEnv no_ca("SSL_CERT_FILE", nullptr);
    testsupport::ScopedEnv no_bundle("CURL_CA_BUNDLE", nullptr);
    EXPECT_FALSE(FetchCard(ctx(), std::nullopt, agent.CardURL()).has_value());
  }
  // Set after a failed fetch in the same process, so the success below also shows that the trust
  // setting is read again and not kept from the first attempt.
  testsupport::ScopedEnv with_ca("SSL_CERT_FILE", ca.ca_cert_path);
  auto fetched = FetchCard(ctx(), std::nullopt, agent.CardURL());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Message();
  // Guards the test itself: if the agent served plain http, the fetch above would succeed without
  // using the authority.
  EXPECT_TRUE(agent.CardURL().starts_with("https://"));
}

}  // namespace
}  // namespace a2a
