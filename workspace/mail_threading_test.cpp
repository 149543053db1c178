// Mail threading and the flag readers of `vrel mail send`: which conversation a target joins,
// who the recipient is inside it, which request field carries it, and the flag refusals.
#include "workspace/mail_threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/cli_error.h"
#include "base/json.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "tests/support/recording_server.h"
#include "tests/support/temp_dir.h"
#include "vrelconfig/selection.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/message_signature.h"
#include "vrelid/service/service_client.h"
#include "workspace/mail_send.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace workspace {
namespace {

// Tells a usage refusal from other failures: an error carrying a CLIError gives that error's own
// code, and one without it counts as 1. The flag tests below expect 2 for refused flags and 1 for
// a body file that cannot be opened.
int mailExitCode(const base::Error& err) {
  const base::CLIError* c = err.As<base::CLIError>();
  return c == nullptr ? 1 : c->ExitCode();
}

// The defaults make an active mail conversation, so a case names just the property it varies. DIDs
// and addresses go into separate lists, which lets a case put an identity in the wrong one.
telvo::ConversationItem conv(std::string id, std::vector<std::string> dids,
                             std::vector<std::string> addresses, std::string status = "active",
                             std::string type = "mail") {
  telvo::ConversationItem c;
  c.conversation_type = std::move(type);
  c.conversation_id = std::move(id);
  c.status = std::move(status);
  c.participant_dids = std::move(dids);
  c.participant_addresses = std::move(addresses);
  return c;
}

// A client whose own identity is did:vrel:me / acme/me.
telvo::Client selfClient() {
  // No server is started for this client; the tests that use it pass their conversations and
  // messages in by hand.
  auto svc = vrelid::Client::New("http://127.0.0.1:1").value();
  // Both an address and a stable id are set because a participant list may name the caller by
  // either, and the caller has to be left out of both lists.
  svc->SetAddress("acme/me");
  svc->SetStableID("did:vrel:me");
  return telvo::Client(svc);
}

TEST(MailThreading, ConversationMatch) {
  struct Case {
    std::string name;
    telvo::ConversationItem item;
    std::string kind, value;
    bool want;
  };
  // Matching ignores case and outer blanks, so " DID:VREL:Bob " is did:vrel:bob. A blank status
  // counts as active, while "open" does not. The kind selects the list that is searched: acme/bob
  // among the DIDs is no match for an address. A blank value must match nothing, or it would join
  // a conversation whose list has a blank entry. An alias is refused even when both lists hold the
  // same text.
  const Case cases[] = {
      {"did", conv("c", {"did:vrel:me", " DID:VREL:Bob "}, {}), "did", "did:vrel:bob", true},
      {"address", conv("c", {}, {"acme/bob"}), "address", " ACME/bob ", true},
      {"empty status", conv("c", {"did:vrel:bob"}, {}, " "), "did", "did:vrel:bob", true},
      {"closed", conv("c", {"did:vrel:bob"}, {}, "closed"), "did", "did:vrel:bob", false},
      {"open", conv("c", {"did:vrel:bob"}, {}, "open"), "did", "did:vrel:bob", false},
      {"chat", conv("c", {"did:vrel:bob"}, {}, "", "chat"), "did", "did:vrel:bob", false},
      {"no id", conv(" ", {"did:vrel:bob"}, {}), "did", "did:vrel:bob", false},
      {"blank value", conv("c", {""}, {}), "did", " ", false},
      {"address in dids", conv("c", {"acme/bob"}, {}), "address", "acme/bob", false},
      {"alias kind", conv("c", {"bob"}, {"bob"}), "alias", "bob", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailConversationMatchesTarget(c.kind, c.value, c.item), c.want) << c.name;
  }
}

TEST(MailThreading, RecipientInsideAListedConversation) {
  telvo::Client me = selfClient();
  struct Case {
    std::string name;
    telvo::ConversationItem item;
    std::string kind, value;
  };
  // The caller's own identities are left out first. One remaining DID wins, even though an address
  // was searched; otherwise one remaining address; otherwise the searched target itself. In the
  // second case did:a and did:b are two candidates, so the addresses decide: acme/me is the
  // caller, the blank is dropped and acme/b is left.
  const Case cases[] = {
      {"one other did and address",
       conv("c", {"did:vrel:me", "did:key:bob"}, {"acme/me", "acme/bob"}), "did", "did:key:bob"},
      {"two dids one address",
       conv("c", {"did:vrel:me", "did:a", "did:b"}, {"acme/me", "", "acme/b"}), "address",
       "acme/b"},
      {"two of each", conv("c", {"did:a", "did:b"}, {"x/a", "x/b"}), "address", "x/searched"},
  };
  for (const auto& c : cases) {
    // The searched value appears in no item, so a result of x/searched can come from nothing but
    // the fallback. Its padding shows that the fallback trims.
    auto t = MailConversationParticipantTarget(&me, "address", " x/searched ", c.item);
    EXPECT_EQ(t.conversation_id, "c") << c.name;
    EXPECT_EQ(t.kind, c.kind) << c.name;
    EXPECT_EQ(t.value, c.value) << c.name;
  }
  // Without a client there is no own identity to leave out. The item that gave did:key:bob above
  // now leaves the searched target as the answer.
  auto none = MailConversationParticipantTarget(nullptr, "did", "did:x", cases[0].item);
  EXPECT_EQ(none.kind, "did");
  EXPECT_EQ(none.value, "did:x");
}

TEST(MailThreading, RecipientFromAnInboxMessage) {
  telvo::Client me = selfClient();
  telvo::InboxMessage m;
  m.conversation_id = " c1 ";
  m.from_address = "acme/bob";
  m.from_did = "did:key:bob";
  m.from_stable_id = "did:vrel:bob";
  m.to_address = "acme/me";
  m.to_stable_id = "did:vrel:me";
  // Either side of the message may match: acme/bob is its sender and did:vrel:me its recipient.
  // The kind still matters, as the same address searched as an alias does not match.
  EXPECT_TRUE(MailIdentityMatchesTarget("address", "ACME/bob", m));
  EXPECT_TRUE(MailIdentityMatchesTarget("did", "did:vrel:me", m));
  EXPECT_FALSE(MailIdentityMatchesTarget("alias", "acme/bob", m));

  // The matching side names its strongest identity.
  auto t = MailInboxMessageParticipantTarget(&me, "address", "acme/bob", m);
  // The id comes back trimmed from " c1 ". The search was by address, yet the answer is the stable
  // id, which ranks ahead of both did:key:bob and acme/bob.
  EXPECT_EQ(t.conversation_id, "c1");
  EXPECT_EQ(t.kind, "did");
  EXPECT_EQ(t.value, "did:vrel:bob");
  // Matched through the own side: the first side that is not the caller.
  t = MailInboxMessageParticipantTarget(&me, "did", "did:key:nobody", m);
  // did:key:nobody is on neither side of the message, so the sides are tried in order. The sender
  // is not the caller and is taken, again under its stable id.
  EXPECT_EQ(t.value, "did:vrel:bob");
  // A sender known only by address.
  telvo::InboxMessage only_addr;
  // With both sender DID fields left empty, the order of strength runs down to its last choice,
  // the address.
  only_addr.conversation_id = "c2";
  only_addr.from_address = "acme/carol";
  t = MailInboxMessageParticipantTarget(&me, "address", "acme/carol", only_addr);
  EXPECT_EQ(t.kind, "address");
  EXPECT_EQ(t.value, "acme/carol");
  // Without a client and without a match: the searched target.
  t = MailInboxMessageParticipantTarget(nullptr, "did", " did:x ", only_addr);
  // The message does name a sender, acme/carol, but it is not used: it does not match the search,
  // and without a client nothing tells which side is the caller. The searched value is returned
  // trimmed.
  EXPECT_EQ(t.kind, "did");
  EXPECT_EQ(t.value, "did:x");
}

// bob's mail as the inbox lists it, signed by a key of his.
nlohmann::json signedByBob(const std::string& conversation_id = "c7") {
  // An Ed25519 seed is 32 bytes long. A fixed one gives bob the same key, and so the same did:key,
  // on every call.
  std::string key = vrelid::Ed25519PrivateKeyFromSeed(std::string(32, 'b')).value();
  vrelid::MessageEnvelope env;
  // Keep these fields in step with the JSON returned below. The signature is made over the
  // envelope but checked against the message as listed, so a value changed in one place alone can
  // leave the mail unverified.
  env.from = "acme/bob";
  env.from_did = vrelid::ComputeDIDKey(vrelid::Ed25519PublicKeyOf(key));
  env.to = "acme/me";
  env.type = "mail";
  env.subject = "s";
  env.body = "b";
  env.timestamp = "2026-01-05T09:30:00Z";
  env.from_stable_id = "did:vrel:bob";
  env.message_id = "m1";
  // The conversation id goes into the signed envelope as well as the JSON, so a message for
  // another conversation has to be signed anew, not copied with its id replaced.
  env.conversation_id = conversation_id;
  // A did:key contains the public key itself, so this from_did gives the reader the key that the
  // signature was made with.
  return {{"message_id", "m1"},
          {"conversation_id", conversation_id},
          {"from_alias", "bob"},
          {"from_address", "acme/bob"},
          {"from_did", env.from_did},
          {"from_stable_id", "did:vrel:bob"},
          {"to_address", "acme/me"},
          {"subject", "s"},
          {"body", "b"},
          {"created_at", env.timestamp},
          {"signature", vrelid::SignMessage(key, env).value()}};
}

// With no conversation listing, recent inbox mail tells where to thread, but only mail that
// verified: carol's unsigned message threads nothing.
TEST(MailThreading, InboxFallbackWhenTheListingFails) {
  testsupport::RecordingServer svc;
  // Atomic because the test changes it while the server's handler, running on another thread,
  // reads it.
  std::atomic<bool> inbox_fails = false;
  // Both messages name a sender address and a conversation, so a search by address could match
  // either. What sets carol's apart is that it has no signature and no sender DID.
  nlohmann::json inbox = {{"messages",
                           {signedByBob(),
                            {{"message_id", "m2"},
                             {"conversation_id", "c8"},
                             {"from_alias", "carol"},
                             {"from_address", "acme/carol"},
                             {"subject", "s"},
                             {"body", "b"},
                             {"created_at", "2026-01-05T09:30:00Z"}}}}};
  svc.Respond([&](const httplib::Request& req, httplib::Response& res) {
    // The conversation listing fails throughout the test, which sends each search to the inbox.
    // The inbox itself answers until the flag is set.
    if (req.path == "/v1/conversations" || inbox_fails) {
      res.status = 500;
      res.set_content("{\"detail\":\"down\"}", "application/json");
      return;
    }
    res.set_content(inbox.dump(), "application/json");
  });
  auto svc_client = vrelid::Client::New(svc.URL()).value();
  svc_client->SetAddress("acme/me");
  telvo::Client client(svc_client);
  auto ctx = base::Context::Background();
  auto found = FindUniqueMailConversationForTarget(ctx, &client, "address", "acme/bob");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  // c7 can come from nowhere but bob's inbox message. The search gave an address, and the result
  // names his stable id, as a direct call to the inbox step would.
  EXPECT_EQ(found->conversation_id, "c7");
  EXPECT_EQ(found->kind, "did");
  EXPECT_EQ(found->value, "did:vrel:bob");
  auto unsigned_only = FindUniqueMailConversationForTarget(ctx, &client, "address", "acme/carol");
  ASSERT_TRUE(unsigned_only.has_value()) << unsigned_only.error().Message();
  // Carol's message matches the address but is passed over. The outcome is a success with an empty
  // target, so a caller must test Found() as well as the error.
  EXPECT_FALSE(unsigned_only->Found());

  // Listing and inbox both failing: nothing found and no error, so the mail goes unthreaded.
  inbox_fails = true;
  // The same search found c7 a moment ago, so the different outcome is due to the inbox failure
  // alone.
  auto none = FindUniqueMailConversationForTarget(ctx, &client, "address", "acme/bob");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->Found());
}

// The listing names the conversations with bob; each is read (to verify it) only when it can
// change the answer: the newest verified one is continued, and one with other participants
// that verifies makes the target ambiguous whatever its place in the listing.
TEST(MailThreading, ListedConversationsReadOnlyAsFarAsNeeded) {
  testsupport::RecordingServer svc;
  const std::string prefix = "/v1/messages/conversations/";
  // Guards listing, verified and reads, which the test thread sets up and inspects while the
  // server's handler uses them on its own threads.
  std::mutex mu;
  // Conversation ids in the order they were fetched. The cases compare this list exactly, so an
  // extra read or a different order fails as surely as a wrong answer.
  std::vector<std::string> reads;
  nlohmann::json listing;
  std::set<std::string> verified;  // conversations holding bob's signed mail
  svc.Respond([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.path == "/v1/conversations") {
      res.set_content(listing.dump(), "application/json");
      return;
    }
    // Any path other than the listing is taken to be a read of one conversation. A path shorter
    // than the prefix would make substr throw.
    std::string id = req.path.substr(prefix.size());
    reads.push_back(id);
    // The unsigned variant keeps bob's address and the right conversation id, so what separates
    // the two answers is whether the message can be verified.
    nlohmann::json message = verified.contains(id)
                                 ? signedByBob(id)
                                 : nlohmann::json{{"message_id", "u-" + id},
                                                  {"conversation_id", id},
                                                  {"from_alias", "bob"},
                                                  {"from_address", "acme/bob"},
                                                  {"subject", "s"},
                                                  {"body", "b"},
                                                  {"created_at", "2026-01-05T09:30:00Z"}};
    res.set_content(nlohmann::json{{"messages", {message}}}.dump(), "application/json");
  });
  auto svc_client = vrelid::Client::New(svc.URL()).value();
  svc_client->SetAddress("acme/me");
  telvo::Client client(svc_client);
  auto ctx = base::Context::Background();
  // With third set, carol joins the participants. That makes the conversation a different one from
  // the plain pair with bob, not a duplicate to be settled by time.
  auto item = [](const std::string& id, const std::string& at, bool third) {
    nlohmann::json addresses = third ? nlohmann::json{"acme/me", "acme/bob", "acme/carol"}
                                     : nlohmann::json{"acme/me", "acme/bob"};
    return nlohmann::json{{"conversation_type", "mail"},
                          {"conversation_id", id},
                          {"status", "active"},
                          {"participant_addresses", addresses},
                          {"last_message_at", at}};
  };
  struct Case {
    const char* name;
    std::vector<nlohmann::json> listed;
    std::set<std::string> verified;
    std::string want;  // conversation continued; "ambiguous" for the refusal
    std::vector<std::string> reads;
  };
  // Candidates are read newest first. Once one verifies, others with the same participants cannot
  // change the answer and are skipped: in the first case c3 at 10:00 is read, and c1 and c2 are
  // not, though both would verify. A different set of participants must still be checked, so in
  // the fourth case c1 is skipped but the older c9 is read, verifies and makes the target
  // ambiguous. In the fifth, c9 is newest and read first, does not verify, and c3 is continued.
  const Case cases[] = {
      {"newest of one pair, listed last",
       {item("c1", "2026-03-01T09:00:00Z", false), item("c2", "not a time", false),
        item("c3", "2026-03-01T10:00:00Z", false)},
       {"c1", "c2", "c3"},
       "c3",
       {"c3"}},
      {"newest does not verify",
       {item("c1", "2026-03-01T09:00:00Z", false), item("c3", "2026-03-01T10:00:00Z", false)},
       {"c1"},
       "c1",
       {"c3", "c1"}},
      {"equal times: the smallest id",
       {item("c2", "2026-03-01T10:00:00Z", false), item("c1", "2026-03-01T10:00:00Z", false)},
       {"c1", "c2"},
       "c1",
       {"c1"}},
      {"an older conversation with carol too verifies",
       {item("c3", "2026-03-01T10:00:00Z", false), item("c1", "2026-03-01T09:00:00Z", false),
        item("c9", "2026-02-01T09:00:00Z", true)},
       {"c1", "c3", "c9"},
       "ambiguous",
       {"c3", "c9"}},
      {"the conversation with carol does not verify",
       {item("c3", "2026-03-01T10:00:00Z", false), item("c9", "2026-03-02T09:00:00Z", true)},
       {"c3"},
       "c3",
       {"c9", "c3"}},
      {"none verifies", {item("c1", "2026-03-01T09:00:00Z", false)}, {}, "", {"c1"}},
  };
  for (const auto& c : cases) {
    {
      // The lock has to be released before the search starts. The handler takes the same mutex, so
      // holding it across the call would leave the request waiting for an answer that cannot come.
      std::lock_guard lock(mu);
      listing = {{"conversations", c.listed}};
      verified = c.verified;
      reads.clear();
    }
    auto found = FindUniqueMailConversationForTarget(ctx, &client, "address", "acme/bob");
    if (c.want == "ambiguous") {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error().Message(),
                "multiple mail conversations match acme/bob; use --conversation-id to choose one");
    } else {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error().Message();
      // An empty want stands for nothing found, since an unfound target has an empty conversation
      // id.
      EXPECT_EQ(found->conversation_id, c.want) << c.name;
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(reads, c.reads) << c.name;
  }
}

TEST(MailThreading, UniqueConversation) {
  std::map<std::string, MailConversationCandidate> found;
  // An empty map is a success with an empty target, not an error.
  EXPECT_FALSE(UniqueMailConversationTarget(found, "did:x").value().Found());
  // " did:X " and "did:x" become one entry once trimmed and put in lower case, and the blank is
  // dropped. Sorting matters because candidates are compared by this list: the same people named
  // in another order must give an equal one.
  auto pair = MailConversationParticipants({" did:X ", "did:me", "", "did:x"});
  EXPECT_EQ(pair, (std::vector<std::string>{"did:me", "did:x"}));
  found["c2"] = {{"c2", "did", "did:x"}, pair, "2026-03-01T10:00:00Z"};
  EXPECT_EQ(UniqueMailConversationTarget(found, "did:x").value().conversation_id, "c2");

  // Two conversations of the same two identities (both sides wrote first at the same moment):
  // the most recently active, then the smallest id, whatever the order of the listing.
  struct Case {
    std::string c1_activity, c2_activity, want;
  };
  // Times are compared as instants, not as text: 11:00+02:00 is 09:00 UTC and loses to 10:00Z,
  // though its text sorts higher. A time that cannot be read loses to one that can. Two blank
  // times are a tie, which the smaller id wins.
  const Case cases[] = {
      {"2026-03-01T10:00:01Z", "2026-03-01T10:00:00Z", "c1"},
      {"2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", "c2"},
      {"2026-03-01T11:00:00+02:00", "2026-03-01T10:00:00Z", "c2"},  // 09:00 UTC
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", "c1"},
      {"", "", "c1"},
      {"not a time", "2026-03-01T10:00:00Z", "c2"},
  };
  for (const auto& c : cases) {
    // The map is ordered by key, so c1 comes before c2 in every case. Where c2 wins, it does so by
    // its time and not by its position.
    found["c1"] = {{"c1", "did", "did:x"}, pair, c.c1_activity};
    found["c2"].last_activity = c.c2_activity;
    auto chosen = UniqueMailConversationTarget(found, "did:x");
    ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
    EXPECT_EQ(chosen->conversation_id, c.want) << c.c1_activity << " / " << c.c2_activity;
  }

  // A third conversation with someone else as well: which one is meant cannot be told.
  found["c3"] = {{"c3", "did", "did:x"},
                 MailConversationParticipants({"did:x", "did:me", "did:y"}),
                 "2026-03-01T12:00:00Z"};
  // c3 is the most recent of the three and still does not win. Recency settles matters just
  // between conversations with equal participants, and did:y makes this one differ from the pair.
  auto three = UniqueMailConversationTarget(found, "did:x");
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().Message(),
            "multiple mail conversations match did:x; use --conversation-id to choose one");
}

TEST(MailThreading, RecipientFieldsAndSelf) {
  struct Want {
    std::string to_alias, to_did, to_stable_id, to_address;
  };
  struct Case {
    std::string kind, value;
    Want want;
  };
  // The prefix decides between the two DID fields: did:vrel:bob goes to to_stable_id and
  // did:key:z6Mk to to_did. A kind with no field of its own, such as "conversation", ends up in
  // to_alias. The blank alias leaves the request untouched.
  const Case cases[] = {
      {"did", "did:key:z6Mk", {.to_did = "did:key:z6Mk"}},
      {"did", " did:vrel:bob ", {.to_stable_id = "did:vrel:bob"}},
      {"address", "acme/bob", {.to_address = "acme/bob"}},
      {"alias", "bob", {.to_alias = "bob"}},
      {"conversation", "c", {.to_alias = "c"}},
      {"alias", "  ", {}},
  };
  for (const auto& c : cases) {
    telvo::SendMessageRequest req;
    ApplyMailRecipientTarget(&req, c.kind, c.value);
    telvo::SendMessageRequest want;
    want.to_alias = c.want.to_alias;
    want.to_did = c.want.to_did;
    want.to_stable_id = c.want.to_stable_id;
    want.to_address = c.want.to_address;
    // Comparing the whole request as JSON also catches a value written to a second field, which
    // checking the expected field alone would miss.
    EXPECT_EQ(telvo::ToJSON(req), telvo::ToJSON(want)) << c.kind << c.value;
    EXPECT_EQ(RequestHasRecipient(req), !base::IsBlank(c.value));
  }

  vrelconfig::Selection sel;
  // The selection holds no address as such; its domain and alias together make acme/me, which the
  // roster address is compared with below, ignoring case.
  sel.stable_id = "did:vrel:me";
  sel.did = "did:key:me";
  sel.domain = "acme";
  sel.alias = "me";
  vrelid::AgentView agent;
  // A roster entry with all identities blank must not count as the caller's own.
  EXPECT_FALSE(AgentMatchesSelection(&sel, agent));
  agent.address = "ACME/me";
  EXPECT_TRUE(AgentMatchesSelection(&sel, agent));
  agent.address = "acme/other";
  // One matching identity is enough: the key matches the selection's did even though the address
  // now names someone else.
  agent.did_key = "did:key:me";
  EXPECT_TRUE(AgentMatchesSelection(&sel, agent));
  EXPECT_FALSE(AgentMatchesSelection(nullptr, agent));
}

TEST(MailFlags, Target) {
  struct Case {
    std::string to, did, address, conversation;
    std::string kind, value, err;
  };
  // A --to value is sorted by its form: a did: prefix makes it a DID, a slash an address, and a
  // plain word an alias. Surrounding blanks are dropped. A conversation id already settles where
  // the mail goes, so it is refused together with a recipient, just as two recipient flags are.
  const Case cases[] = {
      {" bob ", "", "", "", "alias", "bob", ""},
      {"acme/bob", "", "", "", "address", "acme/bob", ""},
      {"did:key:z6Mk", "", "", "", "did", "did:key:z6Mk", ""},
      {"", "did:key:z6Mk", "", "", "did", "did:key:z6Mk", ""},
      {"", "", " acme/bob ", "", "address", "acme/bob", ""},
      {"", "", "", " c1 ", "conversation", "c1", ""},
      {"bob", "", "", "c1", "", "", "--conversation-id cannot be combined with recipient flags"},
      {"", "", "", "", "", "",
       "missing required recipient flag: one of --to, --to-did, or --to-address"},
      {"bob", "did:x", "", "", "", "",
       "recipient flags are mutually exclusive: use only one of --to, --to-did, or --to-address"},
  };
  for (const auto& c : cases) {
    auto t = ResolveMailTarget(c.to, c.did, c.address, c.conversation);
    if (!c.err.empty()) {
      ASSERT_FALSE(t.has_value()) << c.err;
      EXPECT_EQ(t.error().Message(), c.err);
      // Wrong combinations of flags are usage errors, hence 2 and not the general 1.
      EXPECT_EQ(mailExitCode(t.error()), 2);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->value, c.value);
  }
}

TEST(MailFlags, Body) {
  testsupport::TempDir tmp;
  // One trailing newline is removed and no more, so "text\n\n" keeps its first newline. A file
  // holding a lone newline is left with nothing and is refused as empty.
  tmp.Write("two", "text\n\n");
  tmp.Write("nl", "\n");
  // These two files sit on either side of the limit of 4194304 bytes (4 × 1024 × 1024): exactly
  // that many is accepted and one more is refused.
  tmp.Write("full", std::string(kMaxMessageBodyBytes, 'a'));
  tmp.Write("over", std::string(kMaxMessageBodyBytes + 1, 'a'));
  EXPECT_EQ(ResolveMailBody("hi", "").value(), "hi");
  EXPECT_EQ(ResolveMailBody("", tmp.Join("two")).value(), "text\n");
  EXPECT_EQ(ResolveMailBody("", tmp.Join("full")).value().size(), kMaxMessageBodyBytes);
  struct Case {
    std::string body, file, err;
    int code;
  };
  // The first case names a file that exists and can be read, so its refusal comes from giving both
  // flags. The last is the one failure that is not a usage error: the file cannot be opened, and
  // the exit code is 1.
  const Case cases[] = {
      {"hi", tmp.Join("two"), "--body and --body-file are mutually exclusive", 2},
      {"", tmp.Join("nl"), "body file \"" + tmp.Join("nl") + "\" is empty", 2},
      {"", "", "missing required flag: --body or --body-file", 2},
      {"", tmp.Join("over"),
       "body file \"" + tmp.Join("over") +
           "\" is larger than 4194304 bytes, the most the service takes in one message",
       2},
      {"", tmp.Join("missing"),
       "read body file \"" + tmp.Join("missing") + "\": open " + tmp.Join("missing") +
           ": no such file or directory",
       1},
  };
  for (const auto& c : cases) {
    auto r = ResolveMailBody(c.body, c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(mailExitCode(r.error()), c.code);
  }
}

}  // namespace
}  // namespace workspace
