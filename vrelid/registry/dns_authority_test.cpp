#include "vrelid/registry/dns_authority.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/json.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/identity/identifiers.h"
#include "vrelid/identity/settings.h"
#include "vrelid/registry/internal/dns_authority.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

namespace vrelid {
namespace {

// A fixed 32-byte key gives the same DID on every run. It only has to decode as a key; nothing is
// signed with it.
std::string controllerDID() { return ComputeDIDKey(std::string(32, '\x07')); }

// Restores an environment variable on scope exit.
class EnvGuard {
 public:
  // A null value unsets the variable, which is not the same as setting it to an empty string. The
  // old value is copied because the pointer from getenv may not survive setenv. The name is kept
  // as a bare pointer, so it must outlive the guard, as string literals do.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Stays empty when the variable did not exist, so the destructor removes it again instead of
  // leaving it set to nothing.
  std::optional<std::string> old_;
};

TEST(DNSAuthorityTest, RecordParserTable) {
  // Cleared so that the plain http row is refused whatever the shell running the tests has set.
  EnvGuard app("APP_ENV", nullptr), env("ENVIRONMENT", nullptr);
  const std::string c = controllerDID();
  struct Case {
    std::string record;
    std::string want_error;  // empty: parses
    std::string want_registry;
  } cases[] = {
      {"vrelid=v1; controller=" + c + ";", "", std::string(kDefaultRegistryURL)},
      {"vrelid=v1;controller=" + c + ";registry=https://Reg.Example.COM:443/", "",
       "https://reg.example.com"},
      {"vrelid=v1; registry=https://r.example.org:8443; controller=" + c, "",
       "https://r.example.org:8443"},
      {"vrelid=v1; controller=" + c + "; other=x; junk", "", std::string(kDefaultRegistryURL)},
      {"vrelid=v2; controller=" + c, "unsupported vrelid version: v2", ""},
      {"vrelid=; controller=" + c, "unsupported vrelid version: ", ""},
      {"vrelid=v1; controller=" + c + "; controller=" + c,
       "duplicate controller field in vrelid TXT record", ""},
      {"vrelid=v1", "missing controller field in vrelid TXT record", ""},
      {"vrelid=v1; controller=did:key:zNope", "invalid controller DID: did:key:zNope", ""},
      {"vrelid=v1; controller=" + c + "; registry=https://r.example.com/api",
       "invalid registry origin in vrelid TXT record: https://r.example.com/api", ""},
      {"vrelid=v1; controller=" + c + "; registry=http://r.example.com",
       "invalid registry origin in vrelid TXT record: http://r.example.com", ""},
      {"vrelid=v1; controller=" + c + "; registry=https://localhost",
       "invalid registry origin in vrelid TXT record: https://localhost", ""},
  };
  // The rows also show that field order does not matter, that an unknown field and a bare word are
  // ignored, and that an empty version fails like a wrong one, with nothing after the colon in its
  // message.
  for (const auto& tc : cases) {
    auto r = ParseVRELIDTXTRecord(tc.record, "_vrelid.example.com");
    if (tc.want_error.empty()) {
      // The text after << is evaluated only when the assertion fails, so error() is not read from
      // a result that holds a value.
      ASSERT_TRUE(r.has_value()) << tc.record << ": " << r.error().Message();
      EXPECT_EQ(r->controller_did, c);
      EXPECT_EQ(r->registry_url, tc.want_registry) << tc.record;
      EXPECT_EQ(r->dns_name, "_vrelid.example.com");
      // The parser cannot know which domain was asked for and leaves this false;
      // lookupDomainAuthority sets it afterwards.
      EXPECT_FALSE(r->inherited);
    } else {
      // ASSERT, not EXPECT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(r.has_value()) << tc.record;
      EXPECT_EQ(r.error().Message(), tc.want_error);
    }
  }
}

TEST(DNSAuthorityTest, RegistryOriginPolicy) {
  // Kept unset for the whole table, so that a row with a null app_env means no development setting
  // at all.
  EnvGuard env("ENVIRONMENT", nullptr);
  constexpr const char* kLocalIP = "registry URL must not target a local or reserved IP address";
  struct Case {
    const char* app_env;
    const char* url;
    const char* want;  // origin, or the error text
    bool ok;
  } cases[] = {
      {nullptr, "https://r.example.com", "https://r.example.com", true},
      {nullptr, "http://r.example.com", "registry URL must use https unless APP_ENV=development",
       false},
      {"development", "http://r.example.com", "http://r.example.com", true},
      {"Local", "http://r.example.com:8080", "http://r.example.com:8080", true},
      {"production", "http://r.example.com",
       "registry URL must use https unless APP_ENV=development", false},
      {"dev", "https://localhost", "registry URL must not target localhost", false},
      {"dev", "https://a.localhost", "registry URL must not target localhost", false},
      {nullptr, "https://127.0.0.1", "registry URL must not target a local or reserved IP address",
       false},
      {nullptr, "https://10.1.2.3", "registry URL must not target a local or reserved IP address",
       false},
      {nullptr, "https://169.254.1.1",
       "registry URL must not target a local or reserved IP address", false},
      {nullptr, "https://[::1]", "registry URL must not target a local or reserved IP address",
       false},
      {nullptr, "https://[fe80::1]", "registry URL must not target a local or reserved IP address",
       false},
      {nullptr, "https://224.0.0.1", "registry URL must not target a local or reserved IP address",
       false},
      {nullptr, "https://0.0.0.0", "registry URL must not target a local or reserved IP address",
       false},
      {nullptr, "https://8.8.8.8", "registry URL must not use a literal IP address", false},
      {nullptr, "https://[2001:4860::8888]", "registry URL must not use a literal IP address",
       false},
      // Every form the connection reads as 127.0.0.1 or 10.0.0.1, and the names that resolve
      // as localhost.
      {"dev", "https://localhost.", "registry URL must not target localhost", false},
      {"dev", "https://LocalHost.:8443", "registry URL must not target localhost", false},
      {"dev", "https://a.localhost.", "registry URL must not target localhost", false},
      {nullptr, "https://2130706433", kLocalIP, false},
      {nullptr, "https://0x7f000001", kLocalIP, false},
      {nullptr, "https://0X7F.1", kLocalIP, false},
      {nullptr, "https://127.1", kLocalIP, false},
      {nullptr, "https://127.0.1", kLocalIP, false},
      {nullptr, "https://017700000001", kLocalIP, false},
      {nullptr, "https://0177.0.0.01", kLocalIP, false},
      {nullptr, "https://127.0.0.1.", kLocalIP, false},
      {nullptr, "https://%31%32%37.1",
       "parse \"https://%31%32%37.1\": invalid character \"%\" in host name", false},
      {nullptr, "https://10.1", kLocalIP, false},
      {nullptr, "https://167772161", kLocalIP, false},
      {nullptr, "https://0", kLocalIP, false},
      {nullptr, "https://0x", kLocalIP, false},
      {nullptr, "https://[::ffff:7f00:1]", kLocalIP, false},
      {nullptr, "https://[fe80::1%25eth0]",
       "parse \"https://[fe80::1%eth0]\": invalid IPv6 host \"fe80::1%eth0\"", false},
      {nullptr, "https://134744072", "registry URL must not use a literal IP address", false},
      {nullptr, "https://8.8.2056", "registry URL must not use a literal IP address", false},
      // Not an IPv4 form the C library reads, but a host ending in a number is no domain name.
      {nullptr, "https://1.2.3.4.5", "registry URL must not use a literal IP address", false},
      {nullptr, "https://127.0.0.256", "registry URL must not use a literal IP address", false},
      {nullptr, "https://r.example.0x1f", "registry URL must not use a literal IP address", false},
      // Names that only look numeric stay names.
      {nullptr, "https://0x7g.example", "https://0x7g.example", true},
      {nullptr, "https://127.0.0.1.example", "https://127.0.0.1.example", true},
      {nullptr, "https://r.example.com.", "https://r.example.com.", true},
  };
  for (const auto& tc : cases) {
    // Lives for one iteration, so a row's setting does not leak into the next.
    EnvGuard app("APP_ENV", tc.app_env);
    auto r = validateRegistryOrigin(tc.url);
    if (tc.ok) {
      ASSERT_TRUE(r.has_value()) << tc.url << ": " << r.error().Message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.has_value()) << tc.url;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.url;
    }
  }
  // APP_ENV set to anything non-blank wins over ENVIRONMENT.
  EnvGuard app("APP_ENV", "staging");
  // A second guard on ENVIRONMENT in the same scope. Guards unwind in reverse, so this one first
  // restores the unset state and the outer one then restores the value from before the test.
  EnvGuard env2("ENVIRONMENT", "development");
  EXPECT_FALSE(isExplicitDevelopmentEnvironment());
}

TEST(DNSAuthorityTest, RegistryRedirectPolicy) {
  EnvGuard app("APP_ENV", nullptr);
  EnvGuard env("ENVIRONMENT", nullptr);
  struct Case {
    const char* from;
    const char* to;
    const char* want;  // "" when the redirect may be followed
  } cases[] = {
      {"https://r.example.com/v1/a", "https://r.example.com/v1/b", ""},
      {"https://r.example.com/v1/a", "https://other.example/v1/b", ""},
      {"http://127.0.0.1:8080/v1/a", "http://127.0.0.1:8080/v1/b", ""},  // stays where it was
      {"http://r.example.com/v1/a", "https://r.example.com/v1/b", ""},
      {"https://r.example.com/v1/a", "http://r.example.com/v1/b", "https may not become http"},
      {"https://r.example.com/v1/a", "http://other.example/v1/b", "https may not become http"},
      {"https://r.example.com/v1/a", "https://127.0.0.1/v1/b",
       "registry URL must not target a local or reserved IP address"},
      {"https://r.example.com/v1/a", "https://2130706433/v1/b",
       "registry URL must not target a local or reserved IP address"},
      {"https://r.example.com/v1/a", "https://localhost./v1/b",
       "registry URL must not target localhost"},
      {"http://127.0.0.1:8080/v1/a", "http://127.0.0.1:9090/v1/b",
       "registry URL must use https unless APP_ENV=development"},
      {"https://r.example.com/v1/a", "https://r.example.com:8443/v1/b", ""},
      {"https://r.example.com/v1/a", "ftp://r.example.com/x", "not an absolute http(s) URL"},
  };
  for (const auto& c : cases) {
    auto r = checkRegistryRedirect(c.from, c.to);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << c.from << " -> " << c.to << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.from << " -> " << c.to;
      // Compares the whole message, so the target must be quoted exactly as it was passed in.
      EXPECT_EQ(r.error().Message(),
                fmt::format("registry redirect to \"{}\" refused: {}", c.to, c.want));
    }
  }
}

// A registry on 127.0.0.1 that redirects; the second server stands for where a hostile
// redirect would lead, and counts what reaches it.
TEST(DNSAuthorityTest, RegistryCallsFollowOnlyRedirectsThePolicyAllows) {
  EnvGuard app("APP_ENV", "development");  // plain http on loopback for the test servers
  // Atomic because the handler runs on a server thread while the test reads the count from its
  // own.
  std::atomic<int> elsewhere_hits{0};
  httplib::Server elsewhere;
  // Binding before the thread starts makes the port known in time to be written into the redirect
  // targets below.
  int elsewhere_port = elsewhere.bind_to_any_port("127.0.0.1");
  // Matches every path, so a GET that gets through is counted whatever it asks for.
  elsewhere.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere_hits;
    res.set_content(R"({"domain":"stolen.example"})", "application/json");
  });
  // Declared after its server, so it is joined before the server is destroyed.
  std::jthread elsewhere_thread([&] { elsewhere.listen_after_bind(); });

  httplib::Server registry;
  int port = registry.bind_to_any_port("127.0.0.1");
  // The target is captured by value, since the handler outlives the argument it was made from.
  auto redirect = [](std::string to) {
    return [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); };
  };
  registry.Get("/v1/namespaces/ok.example", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"domain":"ok.example"})", "application/json");
  });
  // A relative target, which resolves to the registry's own origin and has to be followed.
  registry.Get("/v1/namespaces/moved.example", redirect("/v1/namespaces/ok.example"));
  std::string away = fmt::format("http://127.0.0.1:{}/v1/namespaces/x", elsewhere_port);
  registry.Get("/v1/namespaces/away.example", redirect(away));
  std::string numeric = fmt::format("http://2130706433:{}/v1/namespaces/x", elsewhere_port);
  registry.Get("/v1/namespaces/numeric.example", redirect(numeric));
  // The trailing dot keeps this from matching "localhost" literally; the policy has to drop it
  // first.
  std::string local = fmt::format("http://localhost.:{}/v1/namespaces/x", elsewhere_port);
  registry.Get("/v1/namespaces/local.example", redirect(local));
  // Two hops: the first stays on the registry and is allowed, the second leaves it. This fails if
  // only the first redirect is checked.
  registry.Get("/v1/namespaces/chain.example", redirect("/v1/namespaces/away.example"));
  std::jthread registry_thread([&] { registry.listen_after_bind(); });

  RegistryClient client;
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  // The return type is spelled out because TRY returns an error from the lambda while the last
  // line returns a value.
  auto get = [&](std::string domain) -> base::Result<nlohmann::json> {
    nlohmann::json out;
    TRY(requestJSON(base::Context::Background(), client,
                    RegistryCall{"GET", base, "/v1/namespaces/" + domain, {}, std::nullopt}, &out));
    return out;
  };

  // Proves that redirects are followed at all. Without it, the refusals below would also fit a
  // client that follows none.
  auto moved = get("moved.example");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->value("domain", ""), "ok.example");

  struct Case {
    std::string domain, target, why;
  } cases[] = {
      {"away.example", away, "registry URL must not target a local or reserved IP address"},
      // curl itself reads the number as the address it connects to.
      {"numeric.example", away, "registry URL must not target a local or reserved IP address"},
      {"local.example", local, "registry URL must not target localhost"},
      {"chain.example", away, "registry URL must not target a local or reserved IP address"},
  };
  for (const Case& c : cases) {
    auto got = get(c.domain);
    ASSERT_FALSE(got.has_value()) << c.domain;
    // Looks for a substring, so text that the request code may put around the policy's message
    // does not matter.
    EXPECT_THAT(got.error().Message(),
                ::testing::HasSubstr(
                    fmt::format("registry redirect to \"{}\" refused: {}", c.target, c.why)))
        << c.domain;
  }
  // An error alone would not show that nothing was sent. The counter shows that no GET reached the
  // second server.
  EXPECT_EQ(elsewhere_hits.load(), 0);

  // Both servers must stop before the jthreads are joined at scope exit, or listen_after_bind
  // would not return and the join would hang. The wait comes first because stop() does nothing on
  // a server that is not running yet, and the second server's thread may barely have started, as
  // nothing ever contacted it.
  for (httplib::Server* s : {&registry, &elsewhere}) {
    while (!s->is_running()) std::this_thread::yield();
    s->stop();
  }
}

TEST(DNSAuthorityTest, RegistryServerOriginDropsOnlyApiPath) {
  // One input covers trimming, lower-casing of scheme and host, removal of the default port and
  // removal of "/api/" with its slash.
  EXPECT_EQ(canonicalRegistryServerOrigin("  HTTPS://Reg.Example.com:443/api/ ").value(),
            "https://reg.example.com");
  auto r = canonicalRegistryServerOrigin("https://reg.example.com/v2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "server URL must not include a path");
  // Port 80 goes with http but stays with https on the next line: only the scheme's own default
  // port is dropped.
  EXPECT_EQ(CanonicalServerOrigin("http://h.example:80/").value(), "http://h.example");
  EXPECT_EQ(CanonicalServerOrigin("https://h.example:80").value(), "https://h.example:80");
  EXPECT_EQ(CanonicalServerOrigin(" ").error().Message(), "server URL must be non-empty");
}

TEST(DNSAuthorityTest, Candidates) {
  // "co.uk" is a public suffix, so "example.co.uk" is the registrable domain and the last
  // candidate; the suffix itself is not asked. The input also checks trimming, case and the
  // trailing dot.
  EXPECT_EQ(candidateDomainsForLookup(" A.B.Example.CO.UK. ", true),
            (std::vector<std::string>{"a.b.example.co.uk", "b.example.co.uk", "example.co.uk"}));
  EXPECT_EQ(candidateDomainsForLookup("a.b.example.co.uk", false),
            (std::vector<std::string>{"a.b.example.co.uk"}));
  // A public suffix has no registrable domain, so it serves as its own boundary and is the only
  // candidate.
  EXPECT_EQ(candidateDomainsForLookup("co.uk", true), (std::vector<std::string>{"co.uk"}));
  EXPECT_TRUE(candidateDomainsForLookup("  ", true).empty());
  // The private section of the suffix list counts: github.io is a public suffix.
  EXPECT_EQ(registeredDomainBoundary("x.y.github.io"), "y.github.io");
}

// A resolver answering from a table; names missing from it are not found.
class FakeResolver : public TXTResolver {
 public:
  // Keyed by the full query name, "_vrelid." included. A value is either a list of records or an
  // error to hand back.
  std::map<std::string, base::Result<std::vector<std::string>>> answers;
  // Keeps the queried names in order, so a test can tell how far a walk went.
  std::vector<std::string> asked;
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   const std::string& name) override {
    asked.push_back(name);
    auto it = answers.find(name);
    if (it != answers.end()) return it->second;
    // The true marks the error as not found, which is what lets a walk go on to the parent. The
    // last value is the timeout flag.
    return base::Fail(base::Error::From(DNSError{name, "no such host", true, false}));
  }
};

TEST(DNSAuthorityTest, DiscoveryWalksUpThroughNotFound) {
  const std::string c = controllerDID();
  FakeResolver r;
  // An unrelated TXT record and spaces around the wanted one: selection has to trim first and then
  // go by the prefix.
  r.answers.emplace("_vrelid.example.co.uk",
                    std::vector<std::string>{"google-site-verification=abc",
                                             " vrelid=v1; controller=" + c + " "});
  auto ctx = base::Context::Background();
  auto auth = DiscoverAuthoritativeRegistry(ctx, &r, "a.b.example.co.uk");
  ASSERT_TRUE(auth.has_value()) << auth.error().Message();
  EXPECT_TRUE(auth->inherited);
  EXPECT_EQ(auth->dns_name, "_vrelid.example.co.uk");
  EXPECT_EQ(auth->controller_did, c);
  // One query each for a.b.example.co.uk, b.example.co.uk and example.co.uk. The walk ends at the
  // third, which has the record.
  EXPECT_EQ(r.asked.size(), 3u);

  // Looked up exactly, the same domain fails with the resolver's own not-found error.
  auto exact = VerifyExactDomainAuthority(ctx, &r, "a.b.example.co.uk");
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(isTXTNotFound(exact.error()));
  EXPECT_EQ(exact.error().Message(), "lookup _vrelid.a.b.example.co.uk: no such host");

  // Found at the domain itself: not inherited.
  auto own = DiscoverAuthoritativeRegistry(ctx, &r, "Example.co.uk.");
  ASSERT_TRUE(own.has_value());
  // Capital letters and a trailing dot in the request do not make the result look inherited,
  // because both names are compared in canonical form.
  EXPECT_FALSE(own->inherited);
}

TEST(DNSAuthorityTest, DiscoveryStopsAtOtherFailuresAndDefaultsWhenNothingFound) {
  const std::string c = controllerDID();
  auto ctx = base::Context::Background();
  FakeResolver r;
  // The timeout sits between a name that is not found and a parent with a good record. A walk that
  // skipped over it would succeed, so the failure below shows that it stops there.
  r.answers.emplace("_vrelid.b.example.co.uk",
                    base::Fail(base::Error::From(DNSError{"x", "i/o timeout", false, true})));
  r.answers.emplace("_vrelid.example.co.uk",
                    std::vector<std::string>{"vrelid=v1; controller=" + c});
  auto timed_out = DiscoverAuthoritativeRegistry(ctx, &r, "a.b.example.co.uk");
  ASSERT_FALSE(timed_out.has_value());
  // The resolver's error keeps its type on the way out, so a caller can still tell a timeout from
  // other failures.
  EXPECT_EQ(timed_out.error().As<DNSError>()->timeout, true);

  // With an empty table both a.example.com and example.com are not found, and the walk ends with
  // the default registry and no error.
  FakeResolver empty;
  auto none = DiscoverAuthoritativeRegistry(ctx, &empty, "a.example.com");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->registry_url, kDefaultRegistryURL);
  EXPECT_EQ(none->controller_did, "");
  EXPECT_EQ(none->dns_name, "");

  // The second record has no controller. Records are counted before they are parsed, so the error
  // concerns their number and not that field.
  FakeResolver two;
  two.answers.emplace("_vrelid.example.com",
                      std::vector<std::string>{"vrelid=v1; controller=" + c, "vrelid=v1"});
  auto dup = VerifyExactDomainAuthority(ctx, &two, "example.com");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "multiple vrelid TXT records found at _vrelid.example.com");

  // The record contains "vrelid=v1" but does not start with it, so it is not selected.
  FakeResolver other;
  other.answers.emplace("_vrelid.example.com", std::vector<std::string>{"v=spf1 vrelid=v1"});
  EXPECT_EQ(VerifyExactDomainAuthority(ctx, &other, "example.com").error().Message(),
            "no vrelid TXT record found at _vrelid.example.com");
  // A blank domain yields no candidates and fails before the resolver is asked.
  EXPECT_EQ(VerifyExactDomainAuthority(ctx, &other, " ").error().Message(), "invalid domain");
}

// A one-question DNS responder on 127.0.0.1: answers TXT queries for one name with two
// records (the second split in two character-strings) and NXDOMAIN for every other name.
class TinyDNSServer {
 public:
  // sin_port stays zero, so the system picks a free port, which getsockname then reads back. The
  // thread starts last, once the socket and port it and the test rely on are set.
  explicit TinyDNSServer(std::string name) : name_(std::move(name)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  // The thread is joined before the socket is closed, so serve() does not use a closed descriptor.
  // It notices the stop request after at most one idle poll of 20 ms.
  ~TinyDNSServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to the stop token when no query arrives. A timeout
      // and an error are treated alike: try again.
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes, so anything shorter carries no question.
      if (n < 12) continue;
      // Question name as text, and the end of the question section.
      std::string qname;
      size_t pos = 12;
      // A name is a run of labels, each a length byte and that many characters, ended by a zero
      // byte. For "example.test" pos goes from 12 to 20 to 25, where the zero byte stands.
      while (pos < size_t(n) && q[pos] != 0) {
        if (!qname.empty()) qname += '.';
        qname.append(reinterpret_cast<char*>(q + pos + 1), q[pos]);
        pos += q[pos] + 1;
      }
      // Five more bytes: the zero that ends the name, two for the type and two for the class.
      size_t qend = pos + 5;
      // The reply starts as a copy of the query up to the end of its question. This keeps the
      // query's id, by which the resolver matches the answer, and cuts off whatever followed the
      // question.
      std::string resp(reinterpret_cast<char*>(q), qend);
      resp[2] = char(0x81);  // response, recursion desired
      bool match = qname == name_;
      resp[3] = char(match ? 0x80 : 0x83);  // recursion available; NXDOMAIN when no match
      resp[6] = 0;
      resp[7] = char(match ? 2 : 0);  // answer count
      // The authority and additional counts are cleared because a query may announce an additional
      // record, and that part was not copied.
      resp[8] = resp[9] = resp[10] = resp[11] = 0;
      if (match) {
        addTXT(resp, {"vrelid=v1; controller=abc"});
        addTXT(resp, {"hello ", "world"});
      }
      sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  static void addTXT(std::string& resp, std::vector<std::string> parts) {
    std::string rdata;
    // Each character-string is a length byte followed by its text, so a part can hold at most 255
    // bytes.
    for (const auto& s : parts) rdata += char(s.size()) + s;
    // The two top bits of 0xC00C mark a pointer and the rest is the offset 12, where the
    // question's name begins right after the header.
    resp += std::string("\xC0\x0C", 2);          // name: pointer to the question
    // The explicit lengths matter from here on: the literals contain zero bytes, at which a plain
    // C string would end.
    resp += std::string("\x00\x10\x00\x01", 4);  // TXT, IN
    resp += std::string("\x00\x00\x00\x3C", 4);  // TTL 60
    // The data length, high byte first, counts the length bytes as well: "hello " and "world" take
    // 7 + 6 = 13.
    resp += char(rdata.size() >> 8);
    resp += char(rdata.size() & 0xFF);
    resp += rdata;
  }

  std::string name_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(TXTResolverTest, CaresResolverAgainstLocalResponder) {
  TinyDNSServer server("_vrelid.example.test");
  // Given an address, the resolver asks the local responder and not the system's name servers.
  NetTXTResolver resolver("127.0.0.1:" + std::to_string(server.port()));
  // An upper bound, so a lost packet or a stuck lookup fails the test instead of hanging it.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto got = resolver.LookupTXT(ctx, "_vrelid.example.test");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The second record's two character-strings come back joined with nothing between them; the
  // space belongs to the first part.
  EXPECT_EQ(*got, (std::vector<std::string>{"vrelid=v1; controller=abc", "hello world"}));

  auto missing = resolver.LookupTXT(ctx, "_vrelid.nothing.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isTXTNotFound(missing.error()));

  // Cancelled before the lookup starts, and for a name the responder would answer, so the error
  // can only come from the context.
  auto [cancelled, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto c = resolver.LookupTXT(cancelled, "_vrelid.example.test");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace vrelid
