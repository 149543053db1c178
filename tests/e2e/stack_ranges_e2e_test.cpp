// vrel-stack with numbers at the edge of their range: timestamps centuries away in signed
// requests and stream deadlines, and lifetimes in seconds no clock can add. Each is refused or
// clamped with a clear answer; none may overflow (the dev build stops the stack on any signed
// overflow, which shows up here as a dead connection).
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/base64.h"
#include "base/strings.h"
#include "base/time.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/team_certificate.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace stack_ranges_e2e {
namespace {

constexpr auto kPatience = std::chrono::seconds(60);
constexpr int64_t kMaxSeconds = 100LL * 366 * 24 * 3600;

// The earliest and latest instants a timestamp may name and still be parsed.
constexpr const char* kFarTimes[] = {"1678-01-01T00:00:00Z", "2262-04-11T00:00:00Z"};

class StackRangesTest : public e2e::Session {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    std::string team_key = vrelid::GenerateKeypair().value().private_key;
    key_ = vrelid::GenerateKeypair().value();
    cert_ = vrelid::SignTeamCertificate(team_key, "core:example.com",
                                        vrelid::ComputeDIDKey(key_.public_key), "", "", "amy",
                                        "local", "")
                .value();
  }

  telvo::Client client() {
    auto c =
        telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", key_.private_key, &cert_);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }

  // A request carrying a well-formed DIDKey Authorization (its signature is never reached) and
  // the given timestamp.
  vrelid::HTTPResponse signedAt(const std::string& method, const std::string& url,
                                const std::string& timestamp, const std::string& body = "{}") {
    vrelid::HTTPRequest req;
    req.method = method;
    req.url = url;
    req.headers.Set("Authorization",
                    "DIDKey " + vrelid::ComputeDIDKey(key_.public_key) + " " +
                        base::Base64Encode(std::string(64, '\x01'), base::Base64::kStdRaw));
    req.headers.Set("X-TELVO-Timestamp", timestamp);
    if (method != "GET") {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto resp = vrelid::HTTPClient::API().Do(ctx_.WithTimeout(kPatience), req, 1 << 20);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(vrelid::HTTPResponse{});
  }

  vrelid::Keypair key_;
  vrelid::TeamCertificate cert_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StackRangesTest, TimestampsCenturiesAwayAreOutsideTheWindow) {
  for (const char* at : kFarTimes) {
    SCOPED_TRACE(at);
    auto service = signedAt("GET", stack_->ServiceURL() + "/api/v1/reservations", at);
    EXPECT_EQ(service.status, 401);
    EXPECT_NE(service.body.find("timestamp outside the allowed window"), std::string::npos)
        << service.body;
    std::string did = vrelid::ComputeDIDKey(key_.public_key);
    auto registry = signedAt("POST", stack_->RegistryURL() + "/v1/namespaces", at,
                             R"({"domain":"a.example","controller_did":")" + did + R"("})");
    EXPECT_EQ(registry.status, 401) << registry.body;
    EXPECT_NE(registry.body.find("outside the allowed clock skew"), std::string::npos)
        << registry.body;
  }
  // The stack is still there for everyone else.
  EXPECT_TRUE(client().ReservationList(ctx_, "").has_value());
}

TEST_F(StackRangesTest, StreamDeadlinesCenturiesAwayEndOrAreCapped) {
  auto amy = client();
  // Long past: the stream is connected and ends at once.
  auto past =
      amy->EventStream(ctx_.WithTimeout(kPatience), base::ParseRFC3339(kFarTimes[0]).value());
  ASSERT_TRUE(past.has_value()) << past.error().Message();
  auto first = (*past)->Next(ctx_.WithTimeout(kPatience));
  EXPECT_TRUE(first.has_value()) << first.error().Message();  // "connected"
  auto end = (*past)->Next(ctx_.WithTimeout(kPatience));
  EXPECT_FALSE(end.has_value());
  (void)(*past)->Close();  // already ended; nothing to report

  // Far ahead: held to the stack's own cap, not refused and not wrapped into the past.
  auto future =
      amy->EventStream(ctx_.WithTimeout(kPatience), base::ParseRFC3339(kFarTimes[1]).value());
  ASSERT_TRUE(future.has_value()) << future.error().Message();
  auto connected = (*future)->Next(ctx_.WithTimeout(kPatience));
  EXPECT_TRUE(connected.has_value()) << connected.error().Message();
  (void)(*future)->Close();  // the test is done with it
}

TEST_F(StackRangesTest, LifetimesInSecondsAreBounded) {
  auto amy = client();
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t kDay = 24 * 3600;  // the longest a lock is held without renewal
  struct Case {
    int64_t ttl;
    int status;        // 0 when accepted
    std::string want;  // part of the refusal
  } cases[] = {
      {kHuge, 400, "ttl_seconds must be at most 86400 (24 hours)"},
      {kMaxSeconds + 1, 400, "ttl_seconds must be at most 86400 (24 hours)"},
      {kDay + 1, 400, "ttl_seconds must be at most 86400 (24 hours)"},
      {-5, 422, "ttl_seconds must be positive"},
      {kDay, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    auto got = amy.ReservationAcquire(ctx_, {"repo/file", c.ttl, ""});
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // A day on, not a date before the lock was taken.
      auto expires = base::ParseRFC3339(got->expires_at);
      ASSERT_TRUE(expires.has_value()) << got->expires_at;
      EXPECT_GT(*expires, base::SystemNow() + std::chrono::hours(23));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(vrelid::HTTPStatusCode(got.error()), c.status);
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    }
  }
  auto renew = amy.ReservationRenew(ctx_, {"repo/file", kHuge});
  ASSERT_FALSE(renew.has_value());
  EXPECT_EQ(vrelid::HTTPStatusCode(renew.error()), 400);
  EXPECT_NE(renew.error().Message().find("ttl_seconds must be at most 86400"), std::string::npos)
      << renew.error().Message();
}

}  // namespace
}  // namespace stack_ranges_e2e
