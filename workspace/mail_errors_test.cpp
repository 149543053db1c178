// The readable errors of mail and chat refusals.
#include "workspace/mail_errors.h"

#include <gtest/gtest.h>

#include "telvo/addressing.h"
#include "vrelid/http/http_errors.h"

namespace workspace {
namespace {

TEST(MailErrors, ServiceErrorMappers) {
  auto api = [](int status, std::string body) {
    return base::Error::From(vrelid::APIError{status, std::move(body)});
  };
  EXPECT_EQ(NetworkError(api(404, "{}"), "bob").Message(), "agent not found: bob");
  // Compared as a whole error, not by message: a status other than 404 must come back untouched.
  base::Error e500 = api(500, "boom");
  EXPECT_EQ(NetworkError(e500, "bob"), e500);
  // The cause is itself a 404, so this shows that the resolution error is recognised before the
  // status is looked at; otherwise the text would be "agent not found: acme/bob".
  base::Error registry404 = api(404, "{}");
  base::Error resolution = telvo::NewRecipientResolutionError("acme/bob", "mail", &registry404);
  EXPECT_EQ(NetworkError(resolution, "acme/bob").Message(),
            "resolve recipient \"acme/bob\" for signed mail: " + registry404.Message());
  EXPECT_EQ(
      MailShowConversationError(api(404, R"({"detail":"Conversation not found"})"), "c1").Message(),
      "mail conversation not found: c1");
  // The detail has no full stop of its own; the mapper adds it before the hint.
  EXPECT_EQ(MailShowConversationError(
                api(404, R"({"detail":"This is legacy mail without a conversation"})"), "m1")
                .Message(),
            "This is legacy mail without a conversation. Show it with: vrel mail show "
            "--message-id m1");
  // Not JSON, so the trimmed body itself is the detail.
  EXPECT_EQ(HTTPErrorDetail(api(400, "  plain  ")), "plain");
}

}  // namespace
}  // namespace workspace
