// The JSON forms of the registry's records: what the client reads from a registry reply
// (errors name the bad member) and the exact text the records are written as.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "tests/support/recording_server.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/registry/a2a_registry.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_types.h"

namespace vrelid {
namespace {

using nlohmann::json;

// Serves canned replies from a local server to a real RegistryClient, so a test sees what the
// client makes of a reply's text. gtest builds a new fixture for each TEST_F, so a reply set in
// one test does not reach another. The client is left at its defaults; calls reach the server
// because the tests pass server.URL() to them.
class RegistryRecordsTest : public ::testing::Test {
 protected:
  // Answers every request with `body`.
  void reply(std::string body) {
    // The handler runs later, when a request arrives, so it holds its own copy of the text; a
    // reference to the parameter would dangle once reply() returns.
    server.Respond([body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }

  base::Context ctx = base::Context::Background();
  testsupport::RecordingServer server;
  RegistryClient client;
};

// Feeds the read wrong types at three depths: the whole document, a top-level member and a member
// inside a2a. The wanted text names the innermost member, so a boolean tenant is reported as
// "tenant" with no a2a prefix.
TEST_F(RegistryRecordsTest, PublicationReadReportsTheBadMember) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into a2a record"},
      {R"({"address":1})", "json: cannot unmarshal number into field address of type string"},
      {R"({"a2a":"x"})", "json: cannot unmarshal string into field a2a"},
      {R"({"a2a":{"status":"active","tenant":true}})",
       "json: cannot unmarshal boolean into field tenant of type string"},
  };
  // Each round puts a new body on the same server and asks for the same address, so the read must
  // not answer from an earlier reply.
  for (const auto& c : cases) {
    reply(c.body);
    auto got = GetA2APublicationAt(ctx, client, server.URL(), "example.com", "alice");
    // ASSERT ends the test here because error() on the next line needs a result that failed; the
    // body is printed to tell the cases apart.
    ASSERT_FALSE(got.value.has_value()) << c.body;
    EXPECT_EQ(got.value.error().Message(), c.want);
  }

  // Unknown members and nulls are not errors: "x" is passed over, and a null did_vrel reads as the
  // empty string.
  reply(R"({"address":"example.com/alice","did_vrel":null,"a2a":{"card_url":"https://c","x":1}})");
  auto got = GetA2APublicationAt(ctx, client, server.URL(), "example.com", "alice");
  ASSERT_TRUE(got.value.has_value()) << got.value.error().Message();
  EXPECT_EQ(got.value->address, "example.com/alice");
  EXPECT_EQ(got.value->did_vrel, "");
  ASSERT_TRUE(got.value->a2a.has_value());
  EXPECT_EQ(got.value->a2a->card_url, "https://c");
  // A null a2a leaves the optional empty instead of failing the read, so a caller can tell "no
  // publication" from a bad reply.
  reply(R"({"address":"example.com/alice","a2a":null})");
  EXPECT_FALSE(GetA2APublicationAt(ctx, client, server.URL(), "example.com", "alice")
                   .value->a2a.has_value());
}

// The two replies as the registry writes them: keys sorted, optional members left out when
// empty, the route object only when there is one.
TEST(RegistryRecordsText, A2AReplies) {
  A2AWriteResponse w;
  w.status = "active";
  w.assertion_digest = "sha256:d";
  w.address = "example.com/alice";
  w.route_id = "alice";
  // assertion_id and delegation_id are still empty, so their keys must not appear. The whole text
  // is compared, so a change of key order or spacing fails too.
  EXPECT_EQ(A2AWriteResponseToJSON(w),
            R"({"address":"example.com/alice","assertion_digest":"sha256:d",)"
            R"("route_id":"alice","status":"active"})");
  w.assertion_id = "a1";
  w.delegation_id = "d1";
  // route_id is not one of the optional members: once cleared it is still written, as "".
  w.route_id.clear();
  EXPECT_EQ(A2AWriteResponseToJSON(w),
            R"({"address":"example.com/alice","assertion_digest":"sha256:d","assertion_id":"a1",)"
            R"("delegation_id":"d1","route_id":"","status":"active"})");

  A2APublicationLookup lookup;
  lookup.address = "example.com/alice";
  lookup.did_vrel = "did:vrel:A";
  // Without a publication the a2a key is left out rather than written as null.
  EXPECT_EQ(A2APublicationLookupToJSON(lookup),
            R"({"address":"example.com/alice","did_vrel":"did:vrel:A"})");
  A2APublicationLookupA2A p;
  p.status = "active";
  p.card_url = "https://gw/card";
  p.rpc_url = "https://gw/rpc";
  p.route_id = "alice";
  p.gateway_identity = "did:vrel:G";
  p.card_digest_alg = "sha256";
  p.card_digest = "sha256:c";
  p.card_revision = "1";
  p.publication_assertion_id = "p1";
  p.delegation_id = "d1";
  p.published_at = "2026-01-01T00:00:00Z";
  p.expires_at = "2026-02-01T00:00:00Z";
  p.verification = "verified";
  lookup.a2a = p;
  // Once set, a2a comes first, since '2' sorts before 'd' in byte order. The members inside it are
  // sorted the same way, not in the order they were assigned above.
  EXPECT_EQ(A2APublicationLookupToJSON(lookup),
            R"({"a2a":{"card_digest":"sha256:c","card_digest_alg":"sha256",)"
            R"("card_revision":"1","card_url":"https://gw/card","delegation_id":"d1",)"
            R"("expires_at":"2026-02-01T00:00:00Z","gateway_identity":"did:vrel:G",)"
            R"("publication_assertion_id":"p1","published_at":"2026-01-01T00:00:00Z",)"
            R"("route_id":"alice","rpc_url":"https://gw/rpc","status":"active",)"
            R"("verification":"verified"},"address":"example.com/alice","did_vrel":"did:vrel:A"})");
}

TEST(RegistryRecordsText, AddressAndCertificate) {
  RegistryAddress a{.address_id = "addr-1",
                    .domain = "example.com",
                    .name = "alice",
                    .did_vrel = "did:vrel:A",
                    .current_did_key = "did:key:z",
                    .reachability = "public",
                    .created_at = "2026-01-01T00:00:00Z"};
  // nlohmann::json keeps object members in a std::map, so dump() gives sorted keys whatever order
  // ToJSON adds them in. An unset visible_to_team_id is written as null, while an unset delivery
  // has no key.
  EXPECT_EQ(json(ToJSON(a)).dump(),
            R"({"address_id":"addr-1","created_at":"2026-01-01T00:00:00Z",)"
            R"("current_did_key":"did:key:z","did_vrel":"did:vrel:A","domain":"example.com",)"
            R"("name":"alice","reachability":"public","visible_to_team_id":null})");
  a.visible_to_team_id = "core:example.com";
  a.delivery = RegistryDelivery{.origin = "https://mail.example.com"};
  json j = ToJSON(a);
  EXPECT_EQ(j["visible_to_team_id"], "core:example.com");
  EXPECT_EQ(j["delivery"].dump(), R"({"origin":"https://mail.example.com"})");

  RegistryCertificate c{.certificate_id = "c1",
                        .team_id = "core:example.com",
                        .member_did_key = "did:key:m",
                        .alias = "alice",
                        .identity_scope = "persistent",
                        .issued_at = "2026-01-01T00:00:00Z"};
  // The text holds just the six members set above, with no null standing in for one that was left
  // unset.
  EXPECT_EQ(json(ToJSON(c)).dump(),
            R"({"alias":"alice","certificate_id":"c1","identity_scope":"persistent",)"
            R"("issued_at":"2026-01-01T00:00:00Z","member_did_key":"did:key:m",)"
            R"("team_id":"core:example.com"})");

  // Round trip of the address with both optional members filled, so FromJSON is shown to restore
  // the plain optional as well as the nested delivery record.
  RegistryAddress back;
  ASSERT_TRUE(FromJSON(json(ToJSON(a)), &back));
  EXPECT_EQ(back.visible_to_team_id, a.visible_to_team_id);
  ASSERT_TRUE(back.delivery.has_value());
  EXPECT_EQ(back.delivery->origin, "https://mail.example.com");
}

TEST_F(RegistryRecordsTest, RecordReadsReportTheBadMember) {
  // GetDIDFull needs a private key. An Ed25519 seed is 32 bytes, and a fixed one gives the same
  // key on each run.
  const std::string key = Ed25519PrivateKeyFromSeed(std::string(32, '\1')).value();
  struct Case {
    const char* body;
    const char* want;
  } did_cases[] = {
      {"[1]", "DID mapping must be an object"},
      {R"({"did_vrel":7})",
       "json: cannot unmarshal number into field DIDMapping.did_vrel of type string"},
      {R"({"created_at":"yesterday","updated_at":"2026-01-01T00:00:00Z"})",
       R"(parse created_at "yesterday": )"},
  };
  for (const auto& c : did_cases) {
    reply(c.body);
    auto got = client.GetDIDFull(ctx, server.URL(), "did:vrel:A", key);
    ASSERT_FALSE(got.has_value()) << c.body;
    // A prefix is compared because the created_at case ends in the time parser's own message,
    // which this test does not pin.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  // The half second in updated_at shows that fractions survive the read; FormatRFC3339Nano must
  // give back "00.5Z" without padding zeros.
  reply(R"({"did_vrel":"did:vrel:A","created_at":"2026-01-01T00:00:00Z",)"
        R"("updated_at":"2026-01-02T00:00:00.5Z"})");
  auto mapping = client.GetDIDFull(ctx, server.URL(), "did:vrel:A", key);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Message();
  EXPECT_EQ(base::FormatRFC3339Nano(mapping->updated_at), "2026-01-02T00:00:00.5Z");

  // The list read has two levels of error: a certificates member that is no array, and an array
  // whose element has a member of the wrong type. The second names the record and the member.
  Case list_cases[] = {
      {R"({"certificates":{}})", "json: cannot unmarshal object into array"},
      {R"({"certificates":[{"alias":3}]})",
       "json: cannot unmarshal number into field RegistryCertificate.alias of type string"},
  };
  for (const auto& c : list_cases) {
    reply(c.body);
    auto got = client.ListCertificates(ctx, server.URL(), "example.com", "core", false);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vrelid
