// What a relay between `vrel` and the service may change in the messages it hands over: the
// sender's alias, the record an encrypted envelope is carried in. Neither is shown as a clean,
// verified message. A small proxy in the test stands for the relay.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "tests/e2e/session.h"
#include "tests/support/recording_server.h"
#include "vrelid/http/http.h"

namespace vrel_display_e2e {
namespace {

using json = nlohmann::json;

// Forwards every request to the service and hands back its answer, the answers to inbox and
// conversation reads first passed through `rewrite`.
class RewritingRelay {
 public:
  RewritingRelay(std::string upstream, std::function<void(json&)> rewrite)
      : upstream_(std::move(upstream)), rewrite_(std::move(rewrite)) {
    server_.Respond([this](const httplib::Request& req, httplib::Response& res) {
      auto got = testsupport::ForwardTo(upstream_, req);
      if (!got) {
        res.status = 502;
        return;
      }
      res.status = got->status;
      std::string body = got->body;
      if (req.method == "GET" && got->status == 200 &&
          (req.path.ends_with("/messages/inbox") ||
           req.path.find("/conversations/") != std::string::npos)) {
        json doc = json::parse(body, nullptr, false);
        if (doc.is_object() && doc.contains("messages") && doc["messages"].is_array()) {
          rewrite_(doc);
          body = doc.dump();
        }
      }
      res.set_content(body, "application/json");
    });
  }
  std::string URL() const { return server_.URL(); }

 private:
  std::string upstream_;
  std::function<void(json&)> rewrite_;
  testsupport::RecordingServer server_;
};

class DisplayE2ETest : public e2e::TwoAgentSession {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoAgentSession::SetUp());
    carol_ = bind("carol");
  }
  std::string carol_;
};

// A relay renames carol to alice in bob's inbox. bob's text output names carol's signed address,
// never alice, and marks the mail; --json says "failed" with the reason.
TEST_F(DisplayE2ETest, RenamedSenderIsNotShownAsTheAlias) {
  RewritingRelay relay(stack_->ServiceURL(), [](json& doc) {
    for (auto& m : doc["messages"]) {
      if (m.value("from_alias", "") == "carol") m["from_alias"] = "alice";
    }
  });
  e2e::Env via_relay{{"TELVO_URL", relay.URL()}};

  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "hello", "--body", "from carol"});
  auto text = run(bob_, {"mail", "inbox"}, via_relay);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.find("- alice"), std::string::npos) << text.out;
  // (carol signs by her alias, or by her team address once the conversation exists.)
  EXPECT_NE(text.out.find("- carol — hello [VERIFICATION FAILED]: "), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(R"(the service names the sender "alice" but "carol" signed)"),
            std::string::npos)
      << text.out;

  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "again", "--body", "still carol"});
  auto listed = run(bob_, {"--json", "mail", "inbox"}, via_relay);
  ASSERT_EQ(listed.code, 0) << listed.err;
  json doc = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["messages"].is_array() && doc["messages"].size() == 1)
      << listed.out;
  const json& m = doc["messages"][0];
  EXPECT_EQ(m.value("verification_status", ""), "failed") << listed.out;
  EXPECT_EQ(m.value("from_address", ""), "local/carol") << listed.out;
  EXPECT_EQ(m.value("verification_error", ""),
            R"(the service names the sender "alice" but "local/carol" signed the message)");

  // Without the relay the same sender reads clean, under its alias.
  ok(carol_, {"mail", "send", "--to", "bob", "--subject", "direct", "--body", "carol here"});
  std::string direct = ok(bob_, {"mail", "inbox"});
  EXPECT_NE(direct.find("- carol — direct: carol here\n"), std::string::npos) << direct;
}

// A relay carries carol's encrypted mail under another conversation than the one its envelope
// was sealed for: bob sees it failed, with that reason and none of its text.
TEST_F(DisplayE2ETest, EnvelopeUnderAnotherConversationFails) {
  RewritingRelay relay(stack_->ServiceURL(), [](json& doc) {
    for (auto& m : doc["messages"]) {
      if (m.contains("encrypted_envelope")) m["conversation_id"] = "replayed-conversation";
    }
  });
  ok(carol_,
     {"mail", "send", "--to", "bob", "--subject", "sealed", "--body", "secret words", "--e2ee"});
  auto listed = run(bob_, {"--json", "mail", "inbox"}, {{"TELVO_URL", relay.URL()}});
  ASSERT_EQ(listed.code, 0) << listed.err;
  json doc = json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc["messages"].is_array() && doc["messages"].size() == 1)
      << listed.out;
  const json& m = doc["messages"][0];
  EXPECT_EQ(m.value("verification_status", ""), "failed") << listed.out;
  EXPECT_NE(m.value("verification_error", "").find("not to the record's \"replayed-conversation\""),
            std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.out.find("secret words"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace vrel_display_e2e
