// vrel-stack under abuse: oversized and unbounded bodies, many open event streams, clients that
// trickle their headers, unsigned members slipped into a signed record, and a certificate
// revoked at the registry. Each test shows the stack still answers everyone else and refuses
// what it must.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "telvo/client.h"
#include "tests/e2e/session.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/http/http.h"
#include "vrelid/http/http_errors.h"
#include "vrelid/identity/encryption_key.h"
#include "vrelid/identity/team_certificate.h"
#include "vrelid/registry/internal/registry_request.h"
#include "vrelid/registry/registry_client.h"
#include "vrelid/registry/registry_request.h"

// Each test file keeps its helpers in its own namespace: the files build together.
namespace stack_abuse_e2e {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A generous bound for the test's own waits; nothing here measures speed.
constexpr auto kPatience = std::chrono::seconds(60);

// Gives 0 for an error that carries no HTTP status, so a transport failure can't pass for an
// expected code such as 503 or 404.
int statusOf(const base::Error& err) { return vrelid::HTTPStatusCode(err).value_or(0); }

// The port of "http://127.0.0.1:PORT".
int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A plain TCP connection to 127.0.0.1, for requests no HTTP client would send.
class RawConnection {
 public:
  // Never fails by itself: it only records whether the connect worked, so a test checks
  // Connected() before it sends. If no socket could be made, fd_ stays negative, the connect fails
  // too and the destructor has nothing to close.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice. With copying
  // deleted there is no implicit move either, which is why a list of connections holds them by
  // unique_ptr.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return connected_; }

  // Sends all of `data`; false once the peer has gone.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; without it SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what has arrived, waiting up to `wait` for something. Returns false once the peer
  // has closed (or reset) the connection.
  bool Poll(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout counts as "still open", and so does a failed poll. A wait of 0 looks without
    // blocking, as the trickling thread needs.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // recv gives 0 for an orderly close and a negative value for an error such as a reset; callers
    // see both as closed. One call takes at most 4096 bytes, so a longer reply needs repeated
    // calls.
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Everything the peer sent until it closed, within kPatience.
  std::string ReadUntilClosed() {
    // Waits in slices of 200 ms so that the deadline is looked at between them. At the deadline it
    // returns what has come so far, so a peer that never closes costs the full kPatience and shows
    // up only in what the caller then checks. Bytes gathered by earlier Poll calls are included.
    auto end = Clock::now() + kPatience;
    while (Clock::now() < end && Poll(std::chrono::milliseconds(200))) {
    }
    return received_;
  }

  const std::string& Received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// "HTTP/1.1 413 ..." -> 413.
int statusLine(const std::string& response) {
  // "HTTP/1.1 " is 9 characters and the code 3 more, so anything under 12 holds no full status.
  // The 0 returned for an empty or foreign reply matches none of the codes the tests expect.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

// Fixture for the tests below. Each test starts the stack itself rather than in SetUp, because
// some need their own flags, such as a cap on event streams or a short request timeout.
class StackAbuseTest : public e2e::Session {
 protected:
  void start(const std::vector<std::string>& args = {}) {
    ASSERT_NO_FATAL_FAILURE(StartStack(args));
  }

  // The certificate names the did:key of this very key pair, so the two are made and used
  // together.
  struct Member {
    vrelid::Keypair key;
    vrelid::TeamCertificate cert;
  };

  // Makes a new key on each call and has the team key sign a certificate for it. Calls with the
  // same team key and team id therefore give different members of one team. The two empty strings
  // before the alias leave the did:vrel and the address unset, which goes with the "local" scope.
  static Member member(const std::string& team_private_key, const std::string& team_id,
                       const std::string& alias) {
    Member m;
    m.key = vrelid::GenerateKeypair().value();
    m.cert = vrelid::SignTeamCertificate(team_private_key, team_id,
                                         vrelid::ComputeDIDKey(m.key.public_key), "", "", alias,
                                         "local", "")
                 .value();
    return m;
  }

  telvo::Client clientFor(const Member& m) {
    auto c = telvo::Client::NewWithCertificate(stack_->ServiceURL() + "/api", m.key.private_key,
                                               &m.cert);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return std::move(*c);
  }

  // Sends a request without any member's key or certificate. A transport failure is recorded as a
  // test failure and a default response is returned, so callers can read the status without a
  // check of their own.
  vrelid::HTTPResponse raw(const std::string& method, const std::string& url,
                           const std::string& body = "") {
    vrelid::HTTPRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    auto resp = vrelid::HTTPClient::API().Do(ctx_.WithTimeout(kPatience), req, 1 << 20);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(vrelid::HTTPResponse{});
  }

  // Has no deadline of its own. Single calls add kPatience with WithTimeout, while event streams
  // take it bare so that the test's 60 seconds don't cut them off while they are meant to stay
  // open.
  base::Context ctx_ = base::Context::Background();
};

// First sends an oversized body through the HTTP client, then writes heads by hand that such a
// client would not produce, and checks the exact refusal for each on both listeners.
TEST_F(StackAbuseTest, BodiesPastTheLimitOrWithoutALengthAreRefused) {
  start();
  // Through a real client on both listeners: a body past the limit is refused before it is
  // read, and the listener goes on serving.
  std::string big(5u << 20, 'x');
  // The oversized body is 5 << 20 = 5,242,880 bytes.
  for (const std::string& url :
       {stack_->ServiceURL() + "/api/v1/connect", stack_->RegistryURL() + "/v1/did"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(raw("POST", url, big).status, 413);
    // The two routes may answer "{}" differently, so only the absence of 413 is checked: the small
    // body got past the size limit, and the listener is still there after the refusal.
    EXPECT_NE(raw("POST", url, "{}").status, 413);
  }

  // Bodies the limit could not bound as they are read: chunked, compressed, a header flood.
  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  // Each filler line is 10 + 1000 + 2 = 1012 bytes and the opening lines are 37, so the loop stops
  // after 130 fillers at 131,597 bytes, just past 128 KiB (131,072).
  std::string flood = "GET /v1/did/x/key HTTP/1.1\r\nHost: x\r\n";
  while (flood.size() < (128u << 10)) flood += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // The blank line completes the head, so the refusal expected is for its size and not for a
  // request left unfinished.
  flood += "\r\n";
  const Case cases[] = {
      {"chunked", "POST /v1/did HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"gzip",
       "POST /v1/did HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n",
       415},
      {"declared too large",
       "POST /v1/did HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"header flood", flood, 431},
  };
  for (int port : {portOf(stack_->ServiceURL()), portOf(stack_->RegistryURL())}) {
    // Each case gets a connection of its own, since the stack is expected to close it after
    // refusing.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on port " + std::to_string(port));
      RawConnection conn(port);
      ASSERT_TRUE(conn.Connected());
      (void)conn.Send(c.request);  // a flood may be cut off while it is sent
      // None of the POST cases sends a single body byte: no chunk, none of the 4 gzip bytes, none
      // of the 999999999999 declared. The expected status can thus only come from the head, and a
      // stack that waited for the body would run into kPatience instead.
      EXPECT_EQ(statusLine(conn.ReadUntilClosed()), c.want) << conn.Received();
    }
  }
}

// A head whose framing two readers could take differently, or that cannot be parsed at all, is
// refused with one 400 and the connection closes: what follows it (here a request of its own)
// is never served. On both listeners.
TEST_F(StackAbuseTest, AmbiguousRequestHeadsAreRefusedAndClose) {
  start();
  // A complete, well-formed request of 39 bytes. If the stack read on after a bad head, this would
  // earn a visible second response.
  const std::string next = "GET /v1/did/x/key HTTP/1.1\r\nHost: x\r\n\r\n";
  // Left without its closing blank line, so that each case can add the framing headers it tests
  // and end the head itself.
  const std::string post = "POST /v1/did HTTP/1.1\r\nHost: x\r\n";
  // The NUL case passes its length, 43, explicitly: 28 bytes of request line, 8 for "X-Note: ", 3
  // for the value and 4 for the line ends. Built from the bare literal, the string would stop at
  // the NUL and the case would test a truncated head.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n"},
      {"request line with extra spaces", "GET  /v1/did/x/key HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unknown version", "GET /v1/did/x/key HTTP/2.7\r\nHost: x\r\n\r\n"},
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}"},
      {"two lengths in one field", post + "Content-Length: 2, 40\r\n\r\n{}"},
      {"length continued on a folded line", post + "Content-Length: 2\r\n 0\r\n\r\n{}"},
      {"length on a folded line", post + "Content-Length:\r\n 2\r\n\r\n{}"},
      {"signed length", post + "Content-Length: +2\r\n\r\n{}"},
      {"length beside a coding",
       post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}"},
      {"NUL in a value", std::string("GET /v1/did/x/key HTTP/1.1\r\nX-Note: a\0b\r\n\r\n", 43)},
      {"CR in a value", "GET /v1/did/x/key HTTP/1.1\r\nX-Note: a\rb\r\n\r\n"},
      {"bare LF", "GET /v1/did/x/key HTTP/1.1\nHost: x\n\n"},
      {"space before the colon", post + "Content-Length : 2\r\n\r\n{}"},
      // Refused by the library after the checks, before its body is read: the body is not
      // taken for the next request.
      {"unknown method with a body", "BREW /v1/did HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(next.size()) + "\r\n\r\n"},
  };
  for (int port : {portOf(stack_->ServiceURL()), portOf(stack_->RegistryURL())}) {
    for (const auto& [name, request] : cases) {
      SCOPED_TRACE(name + " on port " + std::to_string(port));
      RawConnection conn(port);
      ASSERT_TRUE(conn.Connected());
      // Two copies are needed for the unknown method: its declared length of 39 makes the first
      // copy exactly its body, and the second is a request that follows it. For the other cases
      // both copies are trailing requests.
      ASSERT_TRUE(conn.Send(request + next + next));
      std::string got = conn.ReadUntilClosed();
      EXPECT_EQ(statusLine(got), 400) << got;
      // The search begins at index 1 to pass over the first response's own status line at 0, so a
      // hit means a second response was sent.
      EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "more than one response:\n" << got;
    }
  }

  // A length given twice alike, and requests one after another on a connection, are served.
  RawConnection conn(portOf(stack_->RegistryURL()));
  // Three requests go out in one write. The last asks for the connection to be closed, which lets
  // ReadUntilClosed return as soon as the answers are in rather than wait out kPatience.
  ASSERT_TRUE(
      conn.Send("GET /v1/did/x/key HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                "Content-Length: 0\r\n\r\n" +
                next + "GET /v1/did/x/key HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = conn.ReadUntilClosed();
  size_t answers = 0;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1)) {
    ++answers;
    // What the route makes of the made-up identity "x" doesn't matter here; only a 400 would mean
    // that the framing was refused.
    EXPECT_NE(got.substr(at, 12), "HTTP/1.1 400") << got;
  }
  EXPECT_EQ(answers, 3u) << got;
}

// A second stack asked for a port the first listens on refuses to start, and says why.
TEST_F(StackAbuseTest, PortInUseIsRefused) {
  start();
  // Drops the scheme, leaving the "host:port" form that --service-addr takes and that the error
  // message repeats.
  std::string taken = stack_->ServiceURL().substr(std::string("http://").size());
  base::ProcessOptions o;
  // The registry gets port 0, meaning any free port, so the service address is the only one that
  // can clash.
  o.args = {VREL_STACK_BIN,    "--service-addr", taken,
            "--registry-addr", "127.0.0.1:0",    "--ephemeral"};
  o.capture_stderr = true;
  auto p = base::Process::Start(std::move(o));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // ReadAll has a result only once the process has ended; running into the timeout means the
  // second stack went on to serve.
  auto out = (*p)->ReadAll(ctx_.WithTimeout(kPatience));
  ASSERT_TRUE(out.has_value()) << "the second stack is still running";
  EXPECT_EQ(base::ExitCode(out->status), 1);
  EXPECT_EQ(out->out, "");
  EXPECT_EQ(out->err, "vrel-stack: cannot listen on " + taken + ": bind: address already in use\n");
}

// The library would compress any JSON reply for a client that accepts it; a small one goes out
// as it is, on both listeners.
TEST_F(StackAbuseTest, SmallRepliesGoUncompressedWhateverTheClientAccepts) {
  start();
  struct Case {
    int port;
    const char* path;
    int want;
  };
  // An error reply is included beside a successful one, so both kinds are checked.
  const Case cases[] = {{portOf(stack_->RegistryURL()), "/health", 200},
                        {portOf(stack_->ServiceURL()), "/api/v1/no-such-route", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawConnection conn(c.port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(std::string("GET ") + c.path +
                          " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br, gzip, deflate\r\n"
                          "Connection: close\r\n\r\n"));
    std::string reply = conn.ReadUntilClosed();
    EXPECT_EQ(statusLine(reply), c.want) << reply;
    size_t body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Header names are case-insensitive, so the head is lowercased before the search. Only the
    // part before the blank line is searched, which keeps the body's text out of it.
    EXPECT_EQ(base::ToLowerASCII(reply.substr(0, body)).find("content-encoding"), std::string::npos)
        << reply;
    // Skips the 4 bytes of the blank line. A body that starts with "{" is readable JSON, which
    // rules out compressed bytes sent without the header saying so.
    EXPECT_TRUE(reply.substr(body + 4).starts_with("{")) << reply;
  }
}

// Holds 70 event streams open at once and checks that ordinary requests are still answered, both
// for a member without streams and for the one holding them all.
TEST_F(StackAbuseTest, ManyOpenStreamsLeaveOtherRoutesAnswered) {
  start();
  std::string team_key = vrelid::GenerateKeypair().value().private_key;
  Member amy = member(team_key, "core:example.com", "amy");
  Member bob = member(team_key, "core:example.com", "bob");
  auto amy_client = clientFor(amy);
  auto bob_client = clientFor(bob);

  // Keeps the streams alive until the test ends; letting one go out of scope inside the loop would
  // mean fewer than 70 are open when the other routes are tried.
  std::vector<std::unique_ptr<vrelid::AgentEventStream>> streams;
  for (int i = 0; i < 70; ++i) {
    auto s = amy_client->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(10));
    ASSERT_TRUE(s.has_value()) << "stream " << i << ": " << s.error().Message();
    // Waits for the stream's first event, so each one is known to be served, and not merely
    // accepted, before the next is opened.
    auto connected = (*s)->Next(ctx_.WithTimeout(kPatience));
    ASSERT_TRUE(connected.has_value()) << "stream " << i << ": " << connected.error().Message();
    streams.push_back(std::move(*s));
  }
  auto beat = bob_client->Heartbeat(ctx_.WithTimeout(kPatience));
  ASSERT_TRUE(beat.has_value()) << beat.error().Message();
  EXPECT_EQ(beat->alias, "bob");
  auto roster = amy_client->ListAgents(ctx_.WithTimeout(kPatience));
  ASSERT_TRUE(roster.has_value()) << roster.error().Message();
}

// Fills a cap of 2, checks that the third stream is refused while other requests still work, then
// closes one stream and checks that a new one gets in.
TEST_F(StackAbuseTest, StreamsPastTheCapAreRefusedClearly) {
  start({"--max-event-streams", "2"});
  std::string team_key = vrelid::GenerateKeypair().value().private_key;
  Member amy = member(team_key, "core:example.com", "amy");
  auto client = clientFor(amy);

  std::vector<std::unique_ptr<vrelid::AgentEventStream>> streams;
  for (int i = 0; i < 2; ++i) {
    auto s = client->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(10));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ASSERT_TRUE((*s)->Next(ctx_.WithTimeout(kPatience)).has_value());
    streams.push_back(std::move(*s));
  }
  auto third = client->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(10));
  ASSERT_FALSE(third.has_value());
  // The status is checked as well as the failure, so a dropped connection, which statusOf gives as
  // 0, does not count as a clear refusal.
  EXPECT_EQ(statusOf(third.error()), 503) << third.error().Message();
  ASSERT_TRUE(client->Heartbeat(ctx_.WithTimeout(kPatience)).has_value());

  // A closed stream frees its place.
  ASSERT_TRUE(streams.back()->Close().has_value());
  streams.pop_back();
  auto end = Clock::now() + kPatience;
  // Only a starting value, since the result must outlive the loop; the loop's first pass replaces
  // it.
  base::Result<std::unique_ptr<vrelid::AgentEventStream>> again = base::Fail("not tried");
  while (Clock::now() < end) {
    again = client->EventStream(ctx_, base::SystemNow() + std::chrono::minutes(10));
    // The place need not be free the moment Close returns, so a 503 is tried again every 100 ms
    // until kPatience runs out. Any other error ends the loop at once and is reported by the
    // assertion below.
    if (again.has_value() || statusOf(again.error()) != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(again.has_value()) << again.error().Message();
}

// Opens 40 connections that never finish their request line, keeps them trickling from a second
// thread, and meanwhile asks the registry an ordinary question. Afterwards each slow connection
// must have been answered 408 and closed.
TEST_F(StackAbuseTest, SlowHeaderSendersNeitherStallTheRegistryNorKeepTheirConnections) {
  start({"--request-timeout", "2"});
  int port = portOf(stack_->RegistryURL());
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->Connected());
    // Stops in the middle of the path, so the stack has no complete line to act on and each later
    // "x" only lengthens the path.
    ASSERT_TRUE(slow.back()->Send("GET /v1/did/"));
  }

  // Every slow sender keeps sending, a byte at a time, well inside the per-read timeout.
  std::atomic<bool> stop{false};
  // Written only by the trickling thread and read by the test after the join. The elements of a
  // vector<bool> share storage, so even different indexes may not be touched by two threads at
  // once.
  std::vector<bool> closed(slow.size(), false);
  std::thread trickle([&] {
    auto end = Clock::now() + kPatience;
    while (!stop && Clock::now() < end) {
      bool all_closed = true;
      for (size_t i = 0; i < slow.size(); ++i) {
        if (closed[i]) continue;
        // Poll comes before Send so that an answer already waiting is kept in received_ before a
        // failed send marks the connection closed; the 408 is looked for there at the end.
        if (!slow[i]->Poll(std::chrono::milliseconds(0)) || !slow[i]->Send("x")) {
          closed[i] = true;
        } else {
          all_closed = false;
        }
      }
      if (all_closed) break;
      // With a byte about every 100 ms, a limit on the gap between reads would never run out.
      // These connections end only if the time for the whole head is bounded.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  vrelid::RegistryClient registry;
  registry.default_registry_url = stack_->RegistryURL();
  auto kp = vrelid::GenerateKeypair().value();
  // The key was just made and never registered, so 404 is the right answer. It shows that the
  // registry handled the lookup while the slow senders were at work, where a stall would end in a
  // timeout without a status.
  auto answered =
      registry.ResolveKey(ctx_.WithTimeout(kPatience), vrelid::ComputeStableID(kp.public_key));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(statusOf(answered.error()), 404) << answered.error().Message();

  // The join comes before stop is set: the thread must end by itself, once all connections are
  // closed or kPatience is over. Setting stop first could end it early, with connections not yet
  // marked closed.
  trickle.join();
  stop = true;
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed[i]);
    EXPECT_EQ(statusLine(slow[i]->Received()), 408) << slow[i]->Received();
  }
}

// Publishes a validly signed encryption key with extra members slipped in, then checks the
// registry's stored record member by member and has the client verify it.
TEST_F(StackAbuseTest, RegistryServesOnlyTheSignedMembersOfAnEncryptionKey) {
  start();
  vrelid::RegistryClient registry;
  registry.default_registry_url = stack_->RegistryURL();
  auto kp = vrelid::GenerateKeypair().value();
  std::string did_key = vrelid::ComputeDIDKey(kp.public_key);
  std::string did_vrel = vrelid::ComputeStableID(kp.public_key);
  // The identity must exist first: the key is published under it and read back from its record.
  ASSERT_TRUE(registry.RegisterIdentity(ctx_, "", did_key, did_vrel, kp.private_key).has_value());

  auto x = vrelid::GenerateX25519Keypair().value();
  auto assertion = vrelid::BuildEncryptionKeyAssertion(kp.private_key, did_key, did_vrel,
                                                       x.public_key, "", base::SysTime{})
                       .value();
  // The assertion is signed before the body is altered, so its signature covers neither of the
  // members added here.
  json body = vrelid::EncryptionKeyAssertionToJSON(assertion);
  body["note"] = "not signed";
  body["delivery_hint"] = {{"url", "https://elsewhere.example/"}};
  body["identity_stable_id"] = "  " + did_vrel + " ";  // signed in its trimmed form
  // Sent by hand because the body has to carry members that are not part of the assertion.
  auto published =
      raw("POST", stack_->RegistryURL() + "/v1/did/" + did_vrel + "/encryption-key", body.dump());
  ASSERT_EQ(published.status, 200) << published.body;

  auto record = raw("GET", stack_->RegistryURL() + "/v1/did/" + did_vrel + "/key");
  ASSERT_EQ(record.status, 200) << record.body;
  json served = json::parse(record.body)["encryption_key"];
  json want = {
      {"operation", "publish_encryption_key"},
      {"version", "telvo-e2ee-key-v1"},
      {"identity_did", did_key},
      {"identity_stable_id", did_vrel},
      {"custody", "self"},
      {"encryption_key_id", assertion.encryption_key_id},
      {"encryption_public_key", base::Base64Encode(x.public_key, base::Base64::kStdRaw)},
      {"algorithm", "x25519"},
      {"created_at", assertion.created_at},
      {"not_before", assertion.not_before},
      {"expires_at", assertion.expires_at},
      {"signature", assertion.signature},
  };
  // Compares the whole object, so an extra member fails the test just as a missing or changed one
  // does: "note" and "delivery_hint" must be gone, and the identity must be back without its
  // spaces.
  EXPECT_EQ(served, want) << served.dump();

  // What the client makes of it still verifies.
  auto resolved = registry.ResolveKey(ctx_, did_vrel);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  ASSERT_TRUE(resolved->encryption_key.has_value());
  EXPECT_TRUE(vrelid::VerifyEncryptionKeyAssertion(&*resolved->encryption_key, did_key, did_vrel,
                                                   base::SystemNow())
                  .has_value());
}

// Sets up a namespace, a team and two registered certificates at the registry, revokes one, and
// checks that the service refuses that member and still answers the other.
TEST_F(StackAbuseTest, CertificateRevokedAtTheRegistryIsRefusedByTheService) {
  start();
  vrelid::RegistryClient registry;
  registry.default_registry_url = stack_->RegistryURL();
  std::string domain = "revoke.example";
  std::string controller = vrelid::GenerateKeypair().value().private_key;
  // Order matters from here on: the namespace is registered with its controller key, the team is
  // created under it with that key, and the certificates are then registered and revoked with the
  // team key.
  ASSERT_TRUE(
      registry
          .RegisterNamespaceAt(ctx_, "", domain, vrelid::didKeyOfPrivateKey(controller), controller)
          .has_value());
  std::string team_key = vrelid::GenerateKeypair().value().private_key;
  auto team = registry.CreateTeam(ctx_, "", domain, "core", "Core",
                                  vrelid::didKeyOfPrivateKey(team_key), controller);
  ASSERT_TRUE(team.has_value()) << team.error().Message();

  // Takes the team id from the registry's answer, so the certificates name the team that was
  // actually created.
  Member amy = member(team_key, team->team_id, "amy");
  Member bob = member(team_key, team->team_id, "bob");
  for (const Member* m : {&amy, &bob}) {
    auto registered = registry.RegisterCertificate(ctx_, "", domain, "core", &m->cert, team_key);
    ASSERT_TRUE(registered.has_value()) << registered.error().Message();
  }
  auto amy_client = clientFor(amy);
  auto bob_client = clientFor(bob);
  // Shows that the certificate is accepted before the revocation, so the later refusal can't come
  // from a faulty setup. It also means the service has already admitted this member once and must
  // still notice the change.
  ASSERT_TRUE(amy_client->Heartbeat(ctx_).has_value());

  ASSERT_TRUE(
      registry.RevokeCertificate(ctx_, "", domain, "core", amy.cert.certificate_id, team_key)
          .has_value());
  // Asked straight after the revocation, with no wait or retry, so the refusal has to take effect
  // on the very next request.
  auto refused = amy_client->Heartbeat(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(statusOf(refused.error()), 401) << refused.error().Message();
  // A 401 could have other causes, so the message must also name the revocation.
  EXPECT_NE(refused.error().Message().find("revoked"), std::string::npos)
      << refused.error().Message();
  // The team's other members are unaffected.
  ASSERT_TRUE(bob_client->Heartbeat(ctx_).has_value());
}

}  // namespace
}  // namespace stack_abuse_e2e
