// vrel-stack at growing sizes: the cost of one member's request as the stack around it fills
// up, printed as curves. Each row gives the size, the cost and two ratios: the cost over the
// first row's, and the size over the first row's. A cost that follows the caller's own work
// keeps the first ratio near 1 while the second grows; one that scans the whole stack follows
// the second (and a quadratic one outruns it).
//
// Every curve runs on a stack of its own, filled as a real team's members would fill it, within
// what the stack lets one caller hold (the README's holdings table): several senders and
// readers, readers reading their mail and chats as they come, tasks closed as work is done, so
// that no curve stops at a bound instead of measuring its size.
//
//   work ready      GET /v1/tasks/ready by a member, at growing numbers of team tasks made by
//                   four members (and GET /v1/claims, whose few claims should cost the same at
//                   any number)
//   small inbox     GET /v1/messages/inbox and /v1/conversations of a member holding 60 mails,
//                   at growing numbers of mails held by other members
//   chat pending    GET /v1/chat/pending and /v1/chat/sessions of a member in 2 sessions, at
//                   growing numbers of other members' sessions (each read by the member it was
//                   opened toward soon after)
//   paged listings  GET /v1/reservations and GET /v1/status, one page of 100 (the first, and the
//                   one after it by its cursor), at growing numbers of locks the team holds (up
//                   to 40,000, the most one team holds); the page should cost the same at any
//                   number
//   listing pages   one page of 100 (the first, and the one after it by its cursor) of the task
//                   listings, a task's comments, the instructions history, the claims and the
//                   team's workspaces with their claims, at 1,000, 10,000 and 100,000 rows (tasks
//                   with one in ten claimed and most of the rest closed, comments of one closed
//                   task, versions); the page should cost the same at any number
//   conversations   GET /v1/conversations, one page of 100 (the first, and the one after it by
//                   its cursor), at 1,000, 10,000 and 100,000 conversations of the member
//   history         GET /v1/chat/sessions/{id}/messages, the newest page of 100 and the one
//                   before it, at 1,000, 10,000 and 100,000 messages of the session (its two
//                   members reading each other as they talk)
//   rows            GET /v1/messages/inbox of a member at 1,000, 10,000 and 100,000 mails of its
//                   own; GET /v1/agents and GET /v1/status (its first page, and all of its pages)
//                   at 10, 40 and 100 members of the largest profile with 20 claims each: the
//                   time and the bytes of each answer
//   status, roster  GET /v1/status (the first page, and one in the claims section by its cursor)
//                   and the whole roster (GET /v1/agents, every page), at 1,000, 10,000 and
//                   40,000 claims (the most open tasks one team holds) with titles of 1,000
//                   bytes, every member's profile at its largest; the largest page's bytes beside
//                   them, which must stay within 4 MiB
//   mail memory     the stack's resident memory per stored mail, against the request's bytes
//   start-up        a stack with a data directory holding 100,000 mails (and 1,000,000 with
//                   VREL_BENCH_LARGE=1), 10,000 tasks, or 1,000 versions of a 256 KiB
//                   instructions document, each stored through the routes by members, then
//                   stopped and started again: the time from start to its listening line and
//                   its resident memory then
//   durable         (only when picked) the stack with a data directory beside --ephemeral: mail
//                   send, inbox page, chat post, task create and status at 1,000, 10,000 and
//                   100,000 rows, the ratio of the two, and the resident memory with about 1 GB
//                   of mail stored
//   store cost      (only when picked) on durable stacks that measure the state lock's longest
//                   hold: the unread listing from the oldest and the newest at 20,000 and
//                   100,000 mails read, with another member's latency meanwhile; mail sends by
//                   1, 4 and 16 callers at once; a page of 3,000 conversations with another
//                   member's latency meanwhile (storeCostCurve)
//   event fan-out   POST /v1/tasks by one member while every member of the team has its event
//                   stream open, at growing numbers of members: the stack's CPU time per task
//                   (from /proc, until every stream has the announcement) and the request time
//
// Goals (release build): one listing page at 100,000 rows within 2x of the same at 1,000;
// fan-out at 200 streaming members under 20 ms of stack CPU per task;
// work ready at 20,000 tasks under 100 ms; the small inbox at 50,000 other mails within 2x of
// the same at 100; one page of conversations or history at 100,000 within 2x of the same at
// 1,000; listening within 1 s and under 100 MB resident whatever is stored; each durable request
// within 2x of the same with --ephemeral. They are printed beside the figures, not checked.
// Requests are signed by the members' own team certificates, through the client library, on
// connections kept open.
//
// VREL_BENCH_SMALL=1 divides every size by 10 (a quick look); VREL_BENCH_TINY=1 by 1,000 (each
// curve runs once, as CI runs it, to show that none stopped working); VREL_BENCH_LARGE=1 adds
// the start-up with 1,000,000 stored mails; VREL_BENCH_VREL names the `vrel` that makes the
// members (untimed);
// VREL_BENCH_CURVES=ready,inbox,chat,paging,pages,conversations,history,rows,status,mailmemory,
// fanout,startup,durable,storecost picks curves (`all`: every one; unset: every one but durable
// and storecost).
// Command-line arguments are ignored, so that scripts/bench can pass Google Benchmark flags to
// every program.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "bench/stack_env.h"
#include "bench/timed_process.h"
#include "clientsetup/client.h"
#include "telvo/client.h"
#include "tests/e2e/stack_process.h"
#include "vrelid/service/agent_event.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

e2e::StackProcess* g_stack = nullptr;  // stopped on the way out, also when a step fails

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stack_scale_bench: %s\n", what.c_str());
  if (g_stack != nullptr) g_stack->Stop();
  std::_Exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The CPU time (user + system) the process has used, in ms; /proc counts it in clock ticks.
double processCPUms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) die("read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command name start at the third (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether this is a tiny run (VREL_BENCH_TINY=1): each step is then timed once.
bool g_tiny = false;

// Times `step` at least 3 and at most `most` times, stopping after about 3 s; its median in ms.
double timeMedian(const std::function<void()>& step, int most = 30) {
  if (g_tiny) most = 1;
  std::vector<double> t;
  auto start = Clock::now();
  while (static_cast<int>(t.size()) < most &&
         (t.size() < 3 || Clock::now() - start < std::chrono::seconds(3))) {
    auto t0 = Clock::now();
    step();
    t.push_back(ms(Clock::now() - t0));
  }
  return median(t);
}

struct Point {
  long long size;
  std::vector<double> values;
};

// Prints a curve: each column of values with its ratio to the first row's, and the size ratio.
void printCurve(const std::string& title, const std::string& size_name,
                const std::vector<std::string>& columns, const std::vector<Point>& points) {
  std::printf("\n%s\n%12s", title.c_str(), size_name.c_str());
  for (const auto& c : columns) std::printf(" %16s %7s", c.c_str(), "ratio");
  std::printf(" %10s\n", "size ratio");
  for (const auto& p : points) {
    std::printf("%12lld", p.size);
    for (size_t i = 0; i < p.values.size(); ++i) {
      double first = points.front().values[i];
      std::printf(" %16.3f %7.2f", p.values[i], first > 0 ? p.values[i] / first : 0.0);
    }
    std::printf(" %10.1f\n", static_cast<double>(p.size) / static_cast<double>(points[0].size));
  }
}

// How large the curves run: every size divided by `divisor` (kept at least at a floor each curve
// names, such as two pages), and whether the opt-in large sizes run too.
struct Scale {
  long long divisor = 1;
  bool large = false;
  long long Of(long long size, long long least = 1) const {
    return std::max(size / divisor, least);
  }
};

class Bench {
 public:
  Bench(fs::path root, std::vector<std::string> env, std::string service)
      : root_(std::move(root)), env_(std::move(env)), service_(std::move(service)) {}

  // The member with that alias, made (`vrel init` in a directory of its own) on first use.
  telvo::Client& Member(const std::string& alias) {
    for (auto& m : members_) {
      if (m.alias == alias) return *m.client;
    }
    std::string dir = (root_ / alias).string();
    fs::create_directories(dir);
    bench::TimedRun run =
        bench::RunTimed({vrel_, "init", "--alias", alias, "--do-not-touch-agents-md"}, dir, env_,
                        (root_ / "init.log").string());
    if (!run.error.empty()) die(run.error);
    members_.push_back({alias, std::make_unique<telvo::Client>(clientOf(alias))});
    return *members_.back().client;
  }

  // Members `prefix`1..`count`, in order.
  std::vector<telvo::Client*> Members(const std::string& prefix, int count) {
    std::vector<telvo::Client*> out;
    for (int i = 1; i <= count; ++i) out.push_back(&Member(prefix + std::to_string(i)));
    return out;
  }

  // Points every member made so far at another stack on the same data (one started again).
  void Reconnect(const std::string& service) {
    service_ = service;
    for (auto& m : members_) m.client = std::make_unique<telvo::Client>(clientOf(m.alias));
  }

  void Get(telvo::Client& c, const std::string& path, json* out = nullptr) {
    json ignored;
    if (auto r = c.Service().Get(ctx_, path, out != nullptr ? out : &ignored); !r) {
      die("GET " + path + ": " + r.error().Message());
    }
  }
  void Post(telvo::Client& c, const std::string& path, const nlohmann::ordered_json& body,
            json* out = nullptr) {
    json ignored;
    if (auto r = c.Service().Post(ctx_, path, &body, out != nullptr ? out : &ignored); !r) {
      die("POST " + path + ": " + r.error().Message());
    }
  }
  void Patch(telvo::Client& c, const std::string& path, const nlohmann::ordered_json& body) {
    json ignored;
    if (auto r = c.Service().Patch(ctx_, path, &body, &ignored); !r) {
      die("PATCH " + path + ": " + r.error().Message());
    }
  }
  // `c` has read its chat session up to `message_id` (its own messages count as read already).
  void MarkRead(telvo::Client& c, const std::string& session, const std::string& message_id) {
    Post(c, "/v1/chat/sessions/" + session + "/read", {{"up_to_message_id", message_id}});
  }

  // Runs `count` steps over the members' clients at once (step(client, i)), the k-th client
  // taking every i with i % clients == k: what each member makes, and so holds, is known before
  // the run, whatever the order the stack answers in.
  void Parallel(const std::vector<telvo::Client*>& clients, long long count,
                const std::function<void(telvo::Client&, long long)>& step) {
    std::vector<std::jthread> workers;
    const long long n = static_cast<long long>(clients.size());
    for (long long k = 0; k < n; ++k) {
      workers.emplace_back([&, k] {
        for (long long i = k; i < count; i += n) step(*clients[static_cast<size_t>(k)], i);
      });
    }
  }

  const base::Context& ctx() const { return ctx_; }

 private:
  struct Made {
    std::string alias;
    std::unique_ptr<telvo::Client> client;
  };
  telvo::Client clientOf(const std::string& alias) {
    auto client =
        clientsetup::ResolveCertificateClient((root_ / alias).string(), service_, "default:local");
    if (!client) die(alias + "'s client: " + client.error().Message());
    if (!client->has_value()) die(alias + "'s client: no workspace in " + (root_ / alias).string());
    return std::move(**client);
  }
  fs::path root_;
  std::vector<std::string> env_;
  std::string service_;
  // The program that makes members; VREL_BENCH_VREL names another build of it.
  std::string vrel_ = std::getenv("VREL_BENCH_VREL") != nullptr && *std::getenv("VREL_BENCH_VREL")
                          ? std::getenv("VREL_BENCH_VREL")
                          : VREL_BIN;
  std::vector<Made> members_;
  base::Context ctx_ = base::Context::Background();
};

nlohmann::ordered_json taskBody(const std::string& title) {
  return {{"title", title}, {"priority", 2}};
}

void workReadyCurve(Bench& b, const Scale& s) {
  // Four members make the tasks: one member keeps only so many open at once.
  std::vector<telvo::Client*> owners = b.Members("taskowner", 4);
  telvo::Client& owner = *owners[0];
  std::vector<Point> points;
  long long made = 0;
  for (long long size : {100LL, 1000LL, 10000LL, 20000LL}) {
    size = s.Of(size, 8);
    // Every task open and free: each is ready, and the listing is as long as the team's tasks.
    b.Parallel(owners, size - made, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/tasks", taskBody("task " + std::to_string(made + i)));
    });
    made = size;
    double ready = timeMedian([&] { b.Get(owner, "/v1/tasks/ready"); }, 10);
    double blocked = timeMedian([&] { b.Get(owner, "/v1/tasks/blocked"); }, 10);
    double claims = timeMedian([&] { b.Get(owner, "/v1/claims"); }, 10);
    points.push_back({size, {ready, blocked, claims}});
  }
  printCurve("work ready / blocked / claims, by team tasks (goal: ready under 100 ms at 20,000)",
             "tasks", {"ready ms", "blocked ms", "claims ms"}, points);
}

void smallInboxCurve(Bench& b, const Scale& s) {
  telvo::Client& small = b.Member("smallbox");
  telvo::Client& friendly = b.Member("friend");
  b.Member("busybox");
  std::vector<telvo::Client*> senders = b.Members("sender", 4);
  // The small inbox: 60 mails in 10 conversations.
  for (int conv = 0; conv < 10; ++conv) {
    json first;
    b.Post(friendly, "/v1/messages",
           {{"to_alias", "smallbox"}, {"subject", "topic"}, {"body", "hello"}}, &first);
    std::string id = first.value("conversation_id", "");
    for (int i = 1; i < 6; ++i) {
      b.Post(friendly, "/v1/messages",
             {{"to_alias", "smallbox"}, {"conversation_id", id}, {"body", "more"}});
    }
  }
  std::vector<Point> points;
  long long held = 0;
  for (long long size : {100LL, 1000LL, 10000LL, 50000LL}) {
    size = s.Of(size, 8);
    // Each sender's mail to the busy member, a conversation of its own each (12,500 unread
    // from each sender at the largest size, within what one sender may leave unread).
    b.Parallel(senders, size - held, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/messages",
             {{"to_alias", "busybox"},
              {"subject", "load " + std::to_string(held + i)},
              {"body", std::string(300, 'x')}});
    });
    held = size;
    double inbox = timeMedian([&] { b.Get(small, "/v1/messages/inbox?limit=50"); });
    double unread = timeMedian([&] { b.Get(small, "/v1/messages/inbox?unread_only=true"); });
    double convs = timeMedian([&] { b.Get(small, "/v1/conversations?limit=20"); });
    points.push_back({size, {inbox, unread, convs}});
  }
  printCurve("small inbox (60 mails), by mail held by others (goal: 50,000 within 2x of 100)",
             "other mail", {"inbox ms", "unread ms", "convs ms"}, points);
}

void chatCurve(Bench& b, const Scale& s) {
  telvo::Client& small = b.Member("chatsmall");
  telvo::Client& peer = b.Member("chatpeer");
  // The load is spread over every pair of talkers, each opening its share toward each other,
  // and each talker reads the sessions opened toward it as they come, as a member answering its
  // chats does: the team's sessions pile up, its unread ones do not.
  const int kTalkers = 8;
  const size_t kReadEvery = 50;
  std::vector<telvo::Client*> talkers = b.Members("talker", kTalkers);
  for (int i = 0; i < 2; ++i) {
    b.Post(peer, "/v1/chat/sessions",
           {{"to_aliases", nlohmann::ordered_json::array({"chatsmall"})}, {"message", "hi"}});
  }
  // Sessions opened toward each talker and not read by it yet: (session, its first message).
  struct Unread {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> sessions;
  };
  std::vector<Unread> unread(kTalkers);
  auto readOwn = [&](int t, size_t at_least) {
    std::vector<std::pair<std::string, std::string>> mine;
    {
      std::lock_guard lock(unread[static_cast<size_t>(t)].mu);
      if (unread[static_cast<size_t>(t)].sessions.size() < at_least) return;
      mine.swap(unread[static_cast<size_t>(t)].sessions);
    }
    for (const auto& [session, message] : mine) {
      b.MarkRead(*talkers[static_cast<size_t>(t)], session, message);
    }
  };
  std::vector<Point> points;
  long long held = 0;
  for (long long size : {100LL, 1000LL, 10000LL, 50000LL}) {
    size = s.Of(size, kTalkers);
    // Sessions among the talkers, each with one message for its other member: session j is
    // opened by talker j mod kTalkers, toward each other talker in turn.
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < kTalkers; ++t) {
        workers.emplace_back([&, t] {
          long long j = held + (t - held % kTalkers + kTalkers) % kTalkers;
          for (; j < size; j += kTalkers) {
            int to = (t + 1 + static_cast<int>((j / kTalkers) % (kTalkers - 1))) % kTalkers;
            json opened;
            b.Post(
                *talkers[static_cast<size_t>(t)], "/v1/chat/sessions",
                {{"to_aliases", nlohmann::ordered_json::array({"talker" + std::to_string(to + 1)})},
                 {"message", "load"}},
                &opened);
            {
              std::lock_guard lock(unread[static_cast<size_t>(to)].mu);
              unread[static_cast<size_t>(to)].sessions.emplace_back(opened.value("session_id", ""),
                                                                    opened.value("message_id", ""));
            }
            readOwn(t, kReadEvery);
          }
        });
      }
    }
    for (int t = 0; t < kTalkers; ++t) readOwn(t, 0);
    held = size;
    double pending = timeMedian([&] { b.Get(small, "/v1/chat/pending"); });
    double sessions = timeMedian([&] { b.Get(small, "/v1/chat/sessions"); });
    points.push_back({size, {pending, sessions}});
  }
  printCurve("chat pending and sessions of a member in 2 sessions, by other sessions", "sessions",
             {"pending ms", "sessions ms"}, points);
}

void pagingCurve(Bench& b, const Scale& s) {
  // Eight holders: one member holds only so many locks at once (5,000 each at the largest).
  std::vector<telvo::Client*> holders = b.Members("holder", 8);
  telvo::Client& reader = b.Member("lockreader");
  std::vector<Point> points;
  long long held = 0;
  // One page, and the page its cursor names next.
  auto twoPages = [&](const std::string& path, double* first, double* second) {
    json page;
    b.Get(reader, path, &page);
    std::string cursor = page.value("next_cursor", "");
    if (cursor.empty()) die(path + ": no next page");
    std::string next = path + "&cursor=" + cursor;  // URL-safe already
    *first = timeMedian([&] { b.Get(reader, path); });
    *second = timeMedian([&] { b.Get(reader, next); });
  };
  // Up to 40,000 locks: the most one team holds at once.
  for (long long size : {1000LL, 10000LL, 40000LL}) {
    size = s.Of(size, 300);  // more than two pages
    b.Parallel(holders, size - held, [&](telvo::Client& c, long long i) {
      char key[32];
      std::snprintf(key, sizeof key, "lock/%07lld", held + i);
      b.Post(c, "/v1/reservations", {{"resource_key", key}, {"ttl_seconds", 86400}});
    });
    held = size;
    double list_first, list_next, status_first, status_next;
    twoPages("/v1/reservations?limit=100", &list_first, &list_next);
    twoPages("/v1/status?limit=100", &status_first, &status_next);
    points.push_back({size, {list_first, list_next, status_first, status_next}});
  }
  printCurve("one page of 100 of lock list and status, by locks the team holds", "locks",
             {"locks 1st ms", "locks 2nd ms", "status 1st ms", "status 2nd ms"}, points);
}

// The status and the roster with large rows: every member's profile as large as the stack
// keeps, and claims with long titles. A page's cost follows its own rows and its text stays
// within the listing bound whatever the team holds.
void statusRosterCurve(Bench& b, const Scale& s) {
  std::vector<telvo::Client*> members = b.Members("statusmember", 4);
  telvo::Client& reader = b.Member("statusreader");
  members.push_back(&reader);
  for (telvo::Client* c : members) {
    nlohmann::ordered_json profile = {{"human_name", std::string(250, 'h')},
                                      {"hostname", std::string(250, 'n')},
                                      {"workspace_path", "/" + std::string(4000, 'p')}};
    json ignored;
    if (auto r = c->Service().Patch(b.ctx(), "/v1/agents/me", &profile, &ignored); !r) {
      die("PATCH /v1/agents/me: " + r.error().Message());
    }
  }
  std::vector<Point> points;
  long long made = 0;
  // Up to 40,000 claimed tasks, the most one team keeps open (8,000 made by each member).
  for (long long size : {1000LL, 10000LL, 40000LL}) {
    size = s.Of(size, 600);  // more than a page
    b.Parallel(members, size - made, [&](telvo::Client& c, long long i) {
      json task;
      b.Post(c, "/v1/tasks", taskBody(std::to_string(made + i) + std::string(990, 't')), &task);
      json ignored;
      nlohmann::ordered_json claim = {{"status", "in_progress"}};
      const std::string path = "/v1/tasks/" + task.value("task_ref", "");
      if (auto r = c.Service().Patch(b.ctx(), path, &claim, &ignored); !r) {
        die("PATCH " + path + ": " + r.error().Message());
      }
    });
    made = size;
    json page;
    b.Get(reader, "/v1/status", &page);
    size_t largest = page.dump().size();
    std::string cursor = page.value("next_cursor", "");
    if (cursor.empty()) die("/v1/status: no next page");
    json next;
    b.Get(reader, "/v1/status?cursor=" + cursor, &next);
    largest = std::max(largest, next.dump().size());
    double first = timeMedian([&] { b.Get(reader, "/v1/status"); }, 10);
    double second = timeMedian([&] { b.Get(reader, "/v1/status?cursor=" + cursor); }, 10);
    double roster = timeMedian(
        [&] {
          if (auto r = reader->ListAgents(b.ctx()); !r) die("roster: " + r.error().Message());
        },
        10);
    points.push_back({size, {first, second, roster, static_cast<double>(largest) / 1024.0}});
  }
  printCurve("status and roster with large rows, by claims (goal: page within 4096 KiB, flat)",
             "claims", {"status 1st ms", "status 2nd ms", "roster ms", "page KiB"}, points);
}

void listingPagesCurve(Bench& b, const Scale& s) {
  std::vector<telvo::Client*> makers = b.Members("pagemaker", 4);
  telvo::Client& claimer = b.Member("pageclaimer");
  telvo::Client& reader = b.Member("pagereader");
  json first_task;
  b.Post(reader, "/v1/tasks", taskBody("discussed"), &first_task);
  const std::string discussed = first_task.value("task_ref", "");
  // The long discussion is of a task done: comments on a closed task are kept without counting
  // against their authors' open comments, as a team's record of finished work.
  b.Patch(reader, "/v1/tasks/" + discussed, {{"status", "closed"}});
  std::vector<Point> points;
  long long made = 1, comments = 0, versions = 1;
  // One page of 100, and the page its cursor names next: the median of both, in ms.
  auto twoPages = [&](const std::string& path) {
    json page;
    b.Get(reader, path, &page);
    std::string cursor = page.value("next_cursor", "");
    double first = timeMedian([&] { b.Get(reader, path); }, 10);
    if (cursor.empty()) return first;  // one page holds it all
    std::string next = path + "&cursor=" + cursor;
    return (first + timeMedian([&] { b.Get(reader, next); }, 10)) / 2;
  };
  for (long long size : {1000LL, 10000LL, 100000LL}) {
    size = s.Of(size, 300);
    // Tasks, one in ten claimed by one member (its claims fill pages of the workspace rows), one
    // in ten left open and free, the rest closed by their maker once made, as work gets done: at
    // 100,000 rows the team holds 20,000 open, 5,000 made by each maker, within what a team
    // keeps open.
    std::mutex mu;
    std::vector<std::string> to_claim;
    b.Parallel(makers, size - made, [&](telvo::Client& c, long long i) {
      json t;
      const long long k = made + i;
      b.Post(c, "/v1/tasks", taskBody("page " + std::to_string(k)), &t);
      if (k % 10 == 0) {
        std::lock_guard lock(mu);
        to_claim.push_back(t.value("task_ref", ""));
      } else if (k % 10 != 5) {
        b.Patch(c, "/v1/tasks/" + t.value("task_ref", ""), {{"status", "closed"}});
      }
    });
    b.Parallel({&claimer}, static_cast<long long>(to_claim.size()),
               [&](telvo::Client& c, long long i) {
                 json ignored;
                 nlohmann::ordered_json body = {{"status", "in_progress"}};
                 std::string path = "/v1/tasks/" + to_claim[static_cast<size_t>(i)];
                 if (auto r = c.Service().Patch(b.ctx(), path, &body, &ignored); !r) {
                   die("PATCH " + path + ": " + r.error().Message());
                 }
               });
    made = size;
    b.Parallel(makers, size - comments, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/tasks/" + discussed + "/comments",
             {{"body", "comment " + std::to_string(comments + i)}});
    });
    comments = size;
    b.Parallel(makers, size - versions,
               [&](telvo::Client& c, long long) { b.Post(c, "/v1/instructions/reset", {}); });
    versions = size;
    points.push_back(
        {size,
         {twoPages("/v1/tasks?limit=100"), twoPages("/v1/tasks/ready?limit=100"),
          twoPages("/v1/tasks/" + discussed + "/comments?limit=100"),
          twoPages("/v1/instructions/history?limit=100"), twoPages("/v1/claims?limit=100"),
          twoPages("/v1/workspaces/team?include_claims=true&limit=100"),
          twoPages("/v1/workspaces/team?only_with_claims=true&include_claims="
                   "true&limit=100")}});
  }
  printCurve("one page of 100 of each listing, by rows (goal: 100,000 within 2x of 1,000)", "rows",
             {"tasks ms", "ready ms", "comments ms", "versions ms", "claims ms", "workspaces ms",
              "with claims ms"},
             points);
}

// The answer to GET `path` as `c`: its time (the median, in ms) and its bytes.
std::pair<double, double> timedBytes(Bench& b, telvo::Client& c, const std::string& path) {
  size_t bytes = 0;
  double t = timeMedian(
      [&] {
        auto r = c.Service().DoRaw(b.ctx(), "GET", path, "", nullptr);
        if (!r || r->status != 200) die("GET " + path + ": " + (r ? r->body : r.error().Message()));
        bytes = r->body.size();
      },
      10);
  return {t, static_cast<double>(bytes) / 1024.0};
}

// The inbox, the status and the roster at large rows. A member's inbox at 1,000, 10,000 and
// 100,000 mails of its own (the default page, 200, and the unread ones); then the team's roster
// and status at growing numbers of members, each with the largest profile the stack keeps and 20
// claims (the status's first page of 100, and every page of it). Time and KiB of each answer.
void largeRowsCurve(Bench& b, const Scale& s) {
  telvo::Client& reader = b.Member("rowsreader");
  // 25,000 unread mails from each sender at the largest size.
  std::vector<telvo::Client*> senders = b.Members("rowsender", 4);
  std::vector<Point> points;
  long long made = 0;
  for (long long size : {1000LL, 10000LL, 100000LL}) {
    size = s.Of(size, 300);
    b.Parallel(senders, size - made, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/messages",
             {{"to_alias", "rowsreader"},
              {"subject", "row " + std::to_string(made + i)},
              {"body", std::string(300, 'x')}});
    });
    made = size;
    auto [page_ms, page_kib] = timedBytes(b, reader, "/v1/messages/inbox");
    auto [most_ms, most_kib] = timedBytes(b, reader, "/v1/messages/inbox?limit=200");
    auto [unread_ms, unread_kib] = timedBytes(b, reader, "/v1/messages/inbox?unread_only=true");
    points.push_back({size, {page_ms, page_kib, most_ms, most_kib, unread_ms, unread_kib}});
  }
  printCurve("a member's inbox, by its mails", "mails",
             {"page ms", "page KiB", "200 ms", "200 KiB", "unread ms", "unread KiB"}, points);

  points.clear();
  long long members = 0;
  for (long long size : {10LL, 40LL, 100LL}) {
    size = s.Of(size, 4);
    for (; members < size; ++members) {
      telvo::Client& m = b.Member("rowmember" + std::to_string(members));
      json ignored;
      nlohmann::ordered_json profile = {{"human_name", std::string(256, 'h')},
                                        {"hostname", std::string(253, 'n')},
                                        {"workspace_path", "/" + std::string(4095, 'p')}};
      if (auto r = m.Service().Patch(b.ctx(), "/v1/agents/me", &profile, &ignored); !r) {
        die("PATCH /v1/agents/me: " + r.error().Message());
      }
      for (int t = 0; t < 20; ++t) {
        json task;
        b.Post(m, "/v1/tasks", taskBody("claimed " + std::to_string(t)), &task);
        nlohmann::ordered_json claim = {{"status", "in_progress"}};
        std::string path = "/v1/tasks/" + task.value("task_ref", "");
        if (auto r = m.Service().Patch(b.ctx(), path, &claim, &ignored); !r) {
          die("PATCH " + path + ": " + r.error().Message());
        }
      }
    }
    auto [agents_ms, agents_kib] = timedBytes(b, reader, "/v1/agents");
    auto [status_ms, status_kib] = timedBytes(b, reader, "/v1/status?limit=100");
    // Every page of the status, as `vrel workspace status` reads it.
    double all_kib = 0;
    double all_ms = timeMedian(
        [&] {
          all_kib = 0;
          std::string cursor;
          for (int pages = 0; pages < 10000; ++pages) {
            std::string path = "/v1/status" + (cursor.empty() ? "" : "?cursor=" + cursor);
            auto r = reader.Service().DoRaw(b.ctx(), "GET", path, "", nullptr);
            if (!r || r->status != 200) die("GET " + path);
            all_kib += static_cast<double>(r->body.size()) / 1024.0;
            json page = json::parse(r->body, nullptr, false);
            cursor = page.is_object() ? page.value("next_cursor", "") : "";
            if (cursor.empty()) break;
          }
        },
        10);
    points.push_back({size, {agents_ms, agents_kib, status_ms, status_kib, all_ms, all_kib}});
  }
  printCurve(
      "the roster and the status, by members of the largest profile with 20 claims each", "members",
      {"agents ms", "agents KiB", "status ms", "status KiB", "all pages ms", "all KiB"}, points);
}

// The stack's resident memory in KiB, from /proc.
long long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  die("read /proc/" + std::to_string(pid) + "/status");
}

// A member's conversation list, at growing numbers of its conversations: the first page of 100
// and the one its cursor names next should cost the same at any number.
void conversationsCurve(Bench& b, const Scale& s) {
  std::vector<telvo::Client*> senders = b.Members("convsender", 4);
  telvo::Client& reader = b.Member("convreader");
  std::vector<Point> points;
  long long made = 0;
  for (long long size : {1000LL, 10000LL, 100000LL}) {
    size = s.Of(size, 300);
    // Each mail begins a conversation of its own with the reader.
    b.Parallel(senders, size - made, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/messages",
             {{"to_alias", "convreader"},
              {"subject", "topic " + std::to_string(made + i)},
              {"body", "hello"}});
    });
    made = size;
    json page;
    b.Get(reader, "/v1/conversations?limit=100", &page);
    std::string cursor = page.value("next_cursor", "");
    if (cursor.empty()) die("/v1/conversations: no next page");
    double first = timeMedian([&] { b.Get(reader, "/v1/conversations?limit=100"); });
    double next =
        timeMedian([&] { b.Get(reader, "/v1/conversations?limit=100&cursor=" + cursor); });
    points.push_back({size, {first, next}});
  }
  printCurve("one page of 100 of a member's conversations, by its conversations (goal: within 2x)",
             "convs", {"1st page ms", "2nd page ms"}, points);
}

// One chat session's history, at growing numbers of its messages: the newest page of 100 and the
// one before it should cost the same at any number.
void historyCurve(Bench& b, const Scale& s) {
  telvo::Client& talker = b.Member("historytalker");
  telvo::Client& reader = b.Member("historyreader");
  json created;
  b.Post(talker, "/v1/chat/sessions",
         {{"to_aliases", nlohmann::ordered_json::array({"historyreader"})}, {"message", "0"}},
         &created);
  const std::string path = "/v1/chat/sessions/" + created.value("session_id", "") + "/messages";
  std::vector<Point> points;
  long long made = 1;
  for (long long size : {1000LL, 10000LL, 100000LL}) {
    size = s.Of(size, 300);
    // The two talk in turn, each reading the other's messages every 500 of its own (a mark up to
    // its own newest message reads everything before it).
    b.Parallel({&talker, &reader}, size - made, [&](telvo::Client& c, long long i) {
      json sent;
      b.Post(c, path, {{"body", "message " + std::to_string(made + i)}}, &sent);
      if ((i / 2) % 500 == 499) {
        b.MarkRead(c, created.value("session_id", ""), sent.value("message_id", ""));
      }
    });
    made = size;
    json page;
    b.Get(reader, path + "?limit=100", &page);
    std::string cursor = page.value("next_cursor", "");
    if (cursor.empty()) die(path + ": no page before the newest");
    double newest = timeMedian([&] { b.Get(reader, path + "?limit=100"); });
    double before = timeMedian([&] { b.Get(reader, path + "?limit=100&cursor=" + cursor); });
    points.push_back({size, {newest, before}});
  }
  printCurve("one page of 100 of a chat session's history, by its messages (goal: within 2x)",
             "messages", {"newest ms", "before ms"}, points);
}

// What a stored mail costs the stack: its resident memory grown by a batch of mails of one body
// size, per mail, against the bytes of its request.
void mailMemoryCurve(Bench& b, pid_t stack_pid, const Scale& s) {
  std::vector<telvo::Client*> senders = {&b.Member("memsender1"), &b.Member("memsender2")};
  b.Member("memreader");
  std::vector<Point> points;
  for (long long body : {10LL, 100LL, 1000LL, 10000LL}) {
    const long long count = s.Of(body >= 10000 ? 2000 : 20000, 200);
    const std::string text(static_cast<size_t>(body), 'x');
    nlohmann::ordered_json sample = {{"to_alias", "memreader"}, {"subject", "s"}, {"body", text}};
    const double request = static_cast<double>(sample.dump().size());
    long long before = residentKiB(stack_pid);
    b.Parallel(senders, count,
               [&](telvo::Client& c, long long) { b.Post(c, "/v1/messages", sample); });
    long long after = residentKiB(stack_pid);
    double per_mail = static_cast<double>(after - before) * 1024.0 / static_cast<double>(count);
    points.push_back({body, {per_mail, request, per_mail / request}});
  }
  printCurve("stack memory per stored mail, by body bytes (each mail its own conversation)",
             "body bytes", {"bytes/mail", "request B", "mem/request"}, points);
}

void fanOutCurve(Bench& b, pid_t stack_pid, const Scale& s) {
  struct Stream {
    std::unique_ptr<vrelid::AgentEventStream> stream;
    std::jthread reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  std::atomic<long long> announced{0};
  telvo::Client& creator = b.Member("creator");
  int open = 0;
  auto openStream = [&](telvo::Client& c) {
    auto s = c.Service().EventStream(b.ctx(), base::SystemNow() + std::chrono::hours(1));
    if (!s) die("event stream: " + s.error().Message());
    auto st = std::make_unique<Stream>();
    st->stream = std::move(*s);
    vrelid::AgentEventStream* raw = st->stream.get();
    base::Context ctx = b.ctx();
    st->reader = std::jthread([raw, ctx, &announced] {
      for (;;) {
        auto ev = raw->Next(ctx);
        if (!ev) return;
        if (ev->type == vrelid::agent_events::kWorkAvailable) announced.fetch_add(1);
      }
    });
    streams.push_back(std::move(st));
  };
  openStream(creator);
  ++open;
  const int kTasks = 40;
  std::vector<Point> points;
  for (int size : {10, 50, 100, 200}) {
    size = static_cast<int>(s.Of(size, 2));
    for (; open < size; ++open) openStream(b.Member("streamer" + std::to_string(open)));
    // Every other streaming member gets each task's announcement.
    announced = 0;
    double cpu0 = processCPUms(stack_pid);
    std::vector<double> create;
    for (int i = 0; i < kTasks; ++i) {
      auto t0 = Clock::now();
      b.Post(creator, "/v1/tasks", taskBody("fan-out " + std::to_string(i)));
      create.push_back(ms(Clock::now() - t0));
    }
    auto until = Clock::now() + std::chrono::seconds(120);
    long long want = static_cast<long long>(kTasks) * (open - 1);
    while (announced.load() < want && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (announced.load() < want) die("not every stream got the announcements");
    double cpu = (processCPUms(stack_pid) - cpu0) / kTasks;
    points.push_back({size, {cpu, median(create)}});
  }
  printCurve("task create with every member streaming events (goal: under 20 ms CPU at 200)",
             "members", {"stack CPU ms", "create ms"}, points);
  for (auto& s : streams) (void)s->stream->Close();
  streams.clear();
}

// A stack of a curve's own, on loopback: --ephemeral, or with `args`; its members' state in a
// HOME of the curve's (this process's HOME moves there too).
struct CurveStack {
  std::unique_ptr<e2e::StackProcess> process;
  std::unique_ptr<Bench> bench;

  CurveStack(const fs::path& dir, std::vector<std::string> args,
             const std::vector<std::string>& stack_env = {}) {
    fs::create_directories(dir / "home");
    if (args.empty()) args = {"--ephemeral"};
    auto started = e2e::StackProcess::Start(args, std::chrono::seconds(30), stack_env);
    if (!started) die(started.error().Message());
    process = std::move(*started);
    g_stack = process.get();
    env_ = bench::StackEnvironment((dir / "home").string(), *process);
    bench = std::make_unique<Bench>(dir, env_, process->ServiceURL());
  }
  ~CurveStack() {
    if (process != nullptr) Stop();
  }
  void Stop() {
    if (g_stack == process.get()) g_stack = nullptr;
    process->Stop(std::chrono::seconds(60));
    process.reset();
  }

 private:
  std::vector<std::string> env_;
};

// The same stack durable (a data directory) and --ephemeral, in one run: per-request cost of a
// mail send, an inbox page, a chat post, a task create and a status page at 1,000, 10,000 and
// 100,000 rows of each (mails to the reader, messages of its sessions, team tasks), then the
// stack's resident memory once about 1 GB of mail is stored. The members hold what a working
// team holds: the reader reads its chats every 1,000 messages of a session and acknowledges the
// large mails as they come; four tasks in five are closed by their maker once made.
void durableCurve(const fs::path& root, const Scale& s) {
  const std::vector<std::string> columns = {"mail send ms", "inbox ms", "chat post ms", "task ms",
                                            "status ms"};
  std::vector<Point> by_kind[2];
  for (bool durable : {true, false}) {
    const fs::path dir = root / (durable ? "durable" : "ephemeral");
    CurveStack stack(dir, durable ? std::vector<std::string>{"--data-dir", (dir / "state").string()}
                                  : std::vector<std::string>{"--ephemeral"});
    Bench& b = *stack.bench;
    std::vector<telvo::Client*> writers = b.Members("dwriter", 4);
    telvo::Client& reader = b.Member("dreader");
    std::mutex reader_mu;  // the reader's client, shared by the writers' threads
    // One session per writer with the reader: posts are spread over them.
    std::vector<std::string> sessions;
    for (size_t i = 0; i < writers.size(); ++i) {
      json opened;
      b.Post(*writers[i], "/v1/chat/sessions", {{"to_aliases", {"dreader"}}, {"message", "hello"}},
             &opened);
      sessions.push_back(opened.value("session_id", ""));
    }
    auto writerIndex = [&](telvo::Client& c) {
      size_t w = 0;
      for (size_t k = 0; k < writers.size(); ++k) {
        if (writers[k] == &c) w = k;
      }
      return w;
    };
    auto mail = [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/messages",
             {{"to_alias", "dreader"}, {"subject", "s"}, {"body", "mail " + std::to_string(i)}});
    };
    std::vector<std::atomic<long long>> posted(writers.size());
    auto post = [&](telvo::Client& c, long long i) {
      size_t w = writerIndex(c);
      json sent;
      b.Post(c, "/v1/chat/sessions/" + sessions[w] + "/messages",
             {{"body", "chat " + std::to_string(i)}}, &sent);
      if (++posted[w] % 1000 == 0) {
        std::lock_guard lock(reader_mu);
        b.MarkRead(reader, sessions[w], sent.value("message_id", ""));
      }
    };
    // Four tasks in five are closed by their maker once made (each writer makes every fourth,
    // so each keeps one in five of its own open: 5,000 at 100,000 rows).
    auto task = [&](telvo::Client& c, long long i) {
      json made;
      b.Post(c, "/v1/tasks", taskBody("task " + std::to_string(i)), &made);
      if (i % 5 != 0) b.Patch(c, "/v1/tasks/" + made.value("task_ref", ""), {{"status", "closed"}});
    };
    std::vector<Point>& points = by_kind[durable ? 0 : 1];
    long long made = 0;
    for (long long size : {1000LL, 10000LL, 100000LL}) {
      size = s.Of(size, 20);
      b.Parallel(writers, size - made, mail);
      b.Parallel(writers, size - made, post);
      b.Parallel(writers, size - made, [&](telvo::Client& c, long long i) { task(c, made + i); });
      made = size;
      long long n = 0;
      double send = timeMedian([&] { mail(*writers[0], ++n); }, 20);
      double inbox = timeMedian([&] { b.Get(reader, "/v1/messages/inbox?limit=100"); }, 20);
      double chat = timeMedian([&] { post(*writers[0], ++n); }, 20);
      double create = timeMedian(
          [&] { b.Post(*writers[0], "/v1/tasks", taskBody("timed " + std::to_string(++n))); }, 20);
      double status = timeMedian([&] { b.Get(reader, "/v1/status"); }, 20);
      points.push_back({size, {send, inbox, chat, create, status}});
    }
    printCurve(std::string("per-request cost, ") +
                   (durable ? "durable (data directory)" : "--ephemeral") +
                   ", by rows of each kind",
               "rows", columns, points);
    // About 1 GB of mail bodies stored: what the stack keeps resident beside it. The reader
    // acknowledges each writer's mails 256 at a time (16 MiB), within what one sender may leave
    // unread toward one member.
    const long long body = 64 * 1024;
    const long long count = s.Of((1LL << 30) / body, 16);
    const std::string text(static_cast<size_t>(body), 'x');
    long long before = residentKiB(stack.process->Pid());
    auto t0 = Clock::now();
    std::vector<std::vector<std::string>> to_ack(writers.size());
    auto ackAll = [&](std::vector<std::string>& ids) {
      std::lock_guard lock(reader_mu);
      for (const std::string& id : ids)
        b.Post(reader, "/v1/messages/" + id + "/ack", nlohmann::ordered_json::object());
      ids.clear();
    };
    b.Parallel(writers, count, [&](telvo::Client& c, long long) {
      json sent;
      b.Post(c, "/v1/messages", {{"to_alias", "dreader"}, {"subject", "big"}, {"body", text}},
             &sent);
      std::vector<std::string>& mine = to_ack[writerIndex(c)];
      mine.push_back(sent.value("message_id", ""));
      if (mine.size() >= 256) ackAll(mine);
    });
    for (auto& ids : to_ack) ackAll(ids);
    double fill_s = ms(Clock::now() - t0) / 1000.0;
    long long after = residentKiB(stack.process->Pid());
    double inbox = timeMedian([&] { b.Get(reader, "/v1/messages/inbox?limit=10"); }, 10);
    std::printf(
        "\nresident memory, %s: %lld MiB before, %lld MiB after storing %lld MiB of mail "
        "(%lld mails in %.1f s, each acknowledged by the reader); an inbox page of 10 of them: "
        "%.3f ms\n",
        durable ? "durable" : "--ephemeral", before / 1024, after / 1024,
        count * body / (1024 * 1024), count, fill_s, inbox);
  }
  // Durable over --ephemeral, request by request.
  std::vector<Point> ratio;
  for (size_t row = 0; row < by_kind[0].size(); ++row) {
    Point p{by_kind[0][row].size, {}};
    for (size_t col = 0; col < columns.size(); ++col) {
      double e = by_kind[1][row].values[col];
      p.values.push_back(e > 0 ? by_kind[0][row].values[col] / e : 0.0);
    }
    ratio.push_back(p);
  }
  printCurve("durable over --ephemeral, by rows of each kind (goal: each within 2x)", "rows",
             {"mail send x", "inbox x", "chat post x", "task x", "status x"}, ratio);
}

// The `q` quantile (0..1) of `v`.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// What the store costs the requests that share it, each part on a durable stack of its own (a
// data directory) that measures the state lock's longest hold:
//   unread     the unread listing, oldest first (what `vrel mail inbox` and a runner read) and
//              newest first, of a member holding 20,000 and 100,000 mails it read and 3 it did
//              not; and another member's GET /v1/chat/pending meanwhile (p50, p99, requests a
//              second), while the listing is asked for over and over
//   sends      POST /v1/messages by 1, 4 and 16 callers at once, each to a reader of its own:
//              p50 and p99 of one send, and sends a second
//   convs      the first page of 100 of a member's 3,000 conversations, and another member's
//              small request meanwhile (p50, p99)
// The longest hold of each part is over all of its requests, the filling ones included.
void storeCostCurve(const fs::path& root, const Scale& s) {
  struct Part {
    fs::path dir;
    std::unique_ptr<CurveStack> stack;
    std::string holds;
    Part(const fs::path& root, const std::string& name) : dir(root / name) {
      holds = (dir / "lock-holds").string();
      fs::create_directories(dir);
      stack = std::make_unique<CurveStack>(
          dir, std::vector<std::string>{"--data-dir", (dir / "state").string()},
          std::vector<std::string>{"VREL_STACK_LOCK_HOLDS=" + holds});
    }
    // Stops the stack; its longest hold of the state lock, in ms.
    double Stop() {
      stack->Stop();
      std::ifstream in(holds);
      long long us = 0;
      in >> us;
      return static_cast<double>(us) / 1000.0;
    }
  };
  // `load` over and over on one thread while `probe` is timed on another for about 2 s: the
  // probe's p50 and p99 in ms and its requests a second.
  auto beside = [&](const std::function<void()>& load, const std::function<void()>& probe) {
    std::atomic<bool> done{false};
    std::jthread loader([&] {
      while (!done) load();
    });
    std::vector<double> t;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(g_tiny ? 100 : 2000)) {
      auto t0 = Clock::now();
      probe();
      t.push_back(ms(Clock::now() - t0));
    }
    done = true;
    double secs = ms(Clock::now() - start) / 1000.0;
    return std::vector<double>{quantile(t, 0.5), quantile(t, 0.99),
                               static_cast<double>(t.size()) / secs};
  };

  {
    Part part(root, "unread");
    Bench& b = *part.stack->bench;
    telvo::Client& reader = b.Member("ureader");
    telvo::Client& other = b.Member("uother");
    std::vector<telvo::Client*> senders = b.Members("usender", 4);
    // Another member with a chat session: its pending chat is the probe.
    b.Post(*senders[0], "/v1/chat/sessions", {{"to_aliases", {"uother"}}, {"message", "hi"}});
    std::vector<Point> points;
    long long held = 0;
    for (long long size : {20000LL, 100000LL}) {
      size = s.Of(size, 20);
      // Mail the reader reads as it comes, 100 at a time (its client used by one thread at once).
      std::mutex mu, reader_mu;
      std::vector<std::string> ids;
      auto readSome = [&](size_t at_least) {
        std::vector<std::string> mine;
        {
          std::lock_guard lock(mu);
          if (ids.size() < at_least) return;
          mine.swap(ids);
        }
        std::lock_guard lock(reader_mu);
        for (const std::string& id : mine) {
          b.Post(reader, "/v1/messages/" + id + "/ack", nlohmann::ordered_json::object());
        }
      };
      b.Parallel(senders, size - held, [&](telvo::Client& c, long long i) {
        json sent;
        b.Post(c, "/v1/messages",
               {{"to_alias", "ureader"}, {"subject", "s"}, {"body", "read " + std::to_string(i)}},
               &sent);
        {
          std::lock_guard lock(mu);
          ids.push_back(sent.value("message_id", ""));
        }
        if (i % 100 == 0) readSome(100);
      });
      readSome(0);
      held = size;
      // Three it has not read.
      std::vector<std::string> unread;
      for (int i = 0; i < 3; ++i) {
        json sent;
        b.Post(*senders[0], "/v1/messages",
               {{"to_alias", "ureader"}, {"subject", "s"}, {"body", "new"}}, &sent);
        unread.push_back(sent.value("message_id", ""));
      }
      const std::string oldest = "/v1/messages/inbox?order=oldest&unread_only=true&limit=50";
      const std::string newest = "/v1/messages/inbox?unread_only=true&limit=50";
      json page;
      b.Get(reader, oldest, &page);
      if (page["messages"].size() != 3) die("the unread listing lists " + page.dump());
      double from_oldest = timeMedian([&] { b.Get(reader, oldest); });
      double from_newest = timeMedian([&] { b.Get(reader, newest); });
      std::vector<double> probe =
          beside([&] { b.Get(reader, oldest); }, [&] { b.Get(other, "/v1/chat/pending"); });
      points.push_back({size, {from_oldest, from_newest, probe[0], probe[1], probe[2]}});
      for (const std::string& id : unread) {
        b.Post(reader, "/v1/messages/" + id + "/ack", nlohmann::ordered_json::object());
      }
    }
    double longest = part.Stop();
    printCurve("unread listing (3 unread), by mails read; another member's chat pending meanwhile",
               "read mails",
               {"oldest ms", "newest ms", "other p50 ms", "other p99 ms", "other req/s"}, points);
    std::printf("state lock's longest hold (unread part, filling included): %.3f ms\n", longest);
  }

  {
    Part part(root, "sends");
    Bench& b = *part.stack->bench;
    std::vector<telvo::Client*> senders = b.Members("ssender", 16);
    std::vector<telvo::Client*> readers = b.Members("sreader", 16);
    (void)readers;
    std::vector<Point> points;
    const long long each = s.Of(2000, 5);
    for (long long callers : {1LL, 4LL, 16LL}) {
      std::vector<std::vector<double>> times(static_cast<size_t>(callers));
      auto start = Clock::now();
      {
        std::vector<std::jthread> workers;
        for (long long k = 0; k < callers; ++k) {
          workers.emplace_back([&, k] {
            const std::string to = "sreader" + std::to_string(k + 1);
            for (long long i = 0; i < each / callers + 1; ++i) {
              auto t0 = Clock::now();
              b.Post(*senders[static_cast<size_t>(k)], "/v1/messages",
                     {{"to_alias", to}, {"subject", "s"}, {"body", "send " + std::to_string(i)}});
              times[static_cast<size_t>(k)].push_back(ms(Clock::now() - t0));
            }
          });
        }
      }
      double secs = ms(Clock::now() - start) / 1000.0;
      std::vector<double> all;
      for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
      points.push_back(
          {callers,
           {quantile(all, 0.5), quantile(all, 0.99), static_cast<double>(all.size()) / secs}});
    }
    double longest = part.Stop();
    printCurve("mail send, by callers at once", "callers", {"p50 ms", "p99 ms", "sends/s"}, points);
    std::printf("state lock's longest hold (sends part): %.3f ms\n", longest);
  }

  {
    Part part(root, "convs");
    Bench& b = *part.stack->bench;
    std::vector<telvo::Client*> senders = b.Members("csender", 4);
    telvo::Client& bob = b.Member("cbob");
    telvo::Client& other = b.Member("cother");
    const long long convs = s.Of(3000, 200);
    b.Parallel(senders, convs, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/messages",
             {{"to_alias", "cbob"}, {"subject", "topic " + std::to_string(i)}, {"body", "hi"}});
    });
    double page = timeMedian([&] { b.Get(bob, "/v1/conversations?limit=100"); });
    std::vector<double> probe = beside([&] { b.Get(bob, "/v1/conversations?limit=100"); },
                                       [&] { b.Get(other, "/v1/chat/pending"); });
    double longest = part.Stop();
    printCurve("a page of 100 of a member's conversations; another member's request meanwhile",
               "convs", {"page ms", "other p50 ms", "other p99 ms", "other req/s"},
               {{convs, {page, probe[0], probe[1], probe[2]}}});
    std::printf("state lock's longest hold (conversations part): %.3f ms\n", longest);
  }
}

// The bytes of the files under `dir`.
long long bytesUnder(const fs::path& dir) {
  long long total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<long long>(it->file_size(ec));
  }
  return total;
}

// A stack whose data directory holds what members stored: how long it takes, started again on
// it, to print its listening line, and its resident memory then. Everything is stored through
// the routes by members, as a team stores it, so the records are the stack's own whatever its
// format; the largest size (1,000,000 mails) takes a while to fill and is opt-in.
void startupCurve(const fs::path& root, const Scale& s) {
  struct Row {
    std::string what;
    double start_ms;
    long long rss_kib;
    double first_ms;
    long long first_rss_kib;
    long long store_bytes;
  };
  std::vector<Row> rows;
  // Stops the stack, starts it again on its data directory (timed, up to its listening line) and
  // points the members at it; then `member`'s first request (GET `path`) and the resident
  // memory after it, for a stack that reads what it needs only once asked.
  auto restart = [&](CurveStack& stack, const fs::path& state, const std::string& what,
                     const std::string& member, const std::string& path) {
    stack.Stop();
    std::vector<std::string> args = {"--data-dir", state.string()};
    auto t0 = Clock::now();
    auto started = e2e::StackProcess::Start(args, std::chrono::hours(2));
    double took = ms(Clock::now() - t0);
    if (!started) die(what + ": start again: " + started.error().Message());
    stack.process = std::move(*started);
    g_stack = stack.process.get();
    long long rss = residentKiB(stack.process->Pid());
    stack.bench->Reconnect(stack.process->ServiceURL());
    auto t1 = Clock::now();
    stack.bench->Get(stack.bench->Member(member), path);
    double first = ms(Clock::now() - t1);
    rows.push_back({what, took, rss, first, residentKiB(stack.process->Pid()), bytesUnder(state)});
  };
  {
    const fs::path dir = root / "startup-empty";
    CurveStack stack(dir, {"--data-dir", (dir / "state").string()});
    stack.bench->Member("alone");
    restart(stack, dir / "state", "one member", "alone", "/v1/status");
  }
  {
    // Mails among eight senders and eight readers, each sender writing to each reader in turn:
    // at 1,000,000 mails each holds 15,625 unread toward each reader.
    const fs::path dir = root / "startup-mail";
    CurveStack stack(dir, {"--data-dir", (dir / "state").string()});
    Bench& b = *stack.bench;
    const int n = s.divisor >= 1000 ? 2 : 8;
    std::vector<telvo::Client*> senders = b.Members("msender", n);
    b.Members("mreader", n);
    long long made = 0;
    auto fill = [&](long long size) {
      b.Parallel(senders, size - made, [&](telvo::Client& c, long long i) {
        const long long k = made + i;
        b.Post(c, "/v1/messages",
               {{"to_alias", "mreader" + std::to_string((k / n) % n + 1)},
                {"subject", "stored " + std::to_string(k)},
                {"body", "mail " + std::to_string(k) + " " + std::string(200, 'x')}});
      });
      made = size;
    };
    std::vector<long long> sizes = {100000};
    if (s.large) sizes.push_back(1000000);
    for (long long size : sizes) {
      size = s.Of(size, 50);
      auto t0 = Clock::now();
      fill(size);
      std::printf("(stored %lld mails through the routes in %.1f s)\n", size,
                  ms(Clock::now() - t0) / 1000.0);
      restart(stack, dir / "state", std::to_string(size) + " mails", "mreader1",
              "/v1/messages/inbox?limit=100");
    }
  }
  {
    // Tasks made by four members, open (2,500 of each member's at 10,000).
    const fs::path dir = root / "startup-tasks";
    CurveStack stack(dir, {"--data-dir", (dir / "state").string()});
    Bench& b = *stack.bench;
    std::vector<telvo::Client*> makers = b.Members("tmaker", 4);
    const long long size = s.Of(10000, 20);
    b.Parallel(makers, size, [&](telvo::Client& c, long long i) {
      b.Post(c, "/v1/tasks", taskBody("stored task " + std::to_string(i)));
    });
    restart(stack, dir / "state", std::to_string(size) + " tasks", "tmaker1",
            "/v1/tasks?limit=100");
  }
  {
    // Versions of the team's instructions, each as large as the stack keeps, each published and
    // activated by one member in turn (what `vrel instructions` does for a new text).
    const fs::path dir = root / "startup-versions";
    CurveStack stack(dir, {"--data-dir", (dir / "state").string()});
    Bench& b = *stack.bench;
    telvo::Client& author = b.Member("author");
    const long long size = s.Of(1000, 2);
    std::string text(256 * 1024, 'i');
    auto t0 = Clock::now();
    for (long long v = 0; v < size; ++v) {
      std::string head = "# version " + std::to_string(v) + "\n";
      std::copy(head.begin(), head.end(), text.begin());
      json published;
      b.Post(author, "/v1/instructions",
             {{"created_by_alias", "author"},
              {"document", {{"body_md", text}, {"format", "markdown"}}}},
             &published);
      b.Post(author,
             "/v1/instructions/" + published.value("team_instructions_id", "") + "/activate",
             nlohmann::ordered_json::object());
    }
    std::printf("(stored %lld versions of 256 KiB through the routes in %.1f s)\n", size,
                ms(Clock::now() - t0) / 1000.0);
    restart(stack, dir / "state", std::to_string(size) + " versions of 256 KiB", "author",
            "/v1/instructions/history?limit=100");
  }
  std::printf(
      "\nstart-up of a stack on its data directory, by what it holds "
      "(goal: listening within 1000 ms and under 100 MB resident, whatever is stored)\n");
  std::printf("%-28s %12s %11s %13s %11s %9s %s\n", "stored", "listening ms", "resident MB",
              "1st request ms", "then MB", "store MB", "goal");
  for (const Row& r : rows) {
    bool met = r.start_ms <= 1000 && r.rss_kib < 100 * 1024 && r.first_rss_kib < 100 * 1024;
    std::printf("%-28s %12.0f %11.1f %13.1f %11.1f %9.1f %s\n", r.what.c_str(), r.start_ms,
                static_cast<double>(r.rss_kib) / 1024.0, r.first_ms,
                static_cast<double>(r.first_rss_kib) / 1024.0,
                static_cast<double>(r.store_bytes) / (1024.0 * 1024.0), met ? "met" : "NOT MET");
  }
}

}  // namespace

int main() {
  Scale s;
  if (const char* v = std::getenv("VREL_BENCH_SMALL"); v != nullptr && *v == '1') s.divisor = 10;
  if (const char* v = std::getenv("VREL_BENCH_TINY"); v != nullptr && *v == '1') {
    s.divisor = 1000;
    g_tiny = true;
  }
  if (const char* v = std::getenv("VREL_BENCH_LARGE"); v != nullptr && *v == '1') s.large = true;

  fs::path root = fs::temp_directory_path() / ("vrel-stack-scale-" + std::to_string(getpid()));
  fs::create_directories(root);

  // VREL_BENCH_CURVES picks curves by name (comma-separated; `all` for every one).
  const char* picked = std::getenv("VREL_BENCH_CURVES");
  const std::string pick = picked != nullptr ? picked : "";
  auto wanted = [&](const std::string& name) {
    if (pick.empty() || pick == "all") return true;
    return ("," + pick + ",").find("," + name + ",") != std::string::npos;
  };
  // Each curve on a stack of its own: what one curve's members hold does not count against
  // another's, and each curve's sizes are what its team holds. This process speaks for the
  // members through the library, with their commands' state.
  auto onOwnStack = [&](const std::string& name, const std::function<void(Bench&, pid_t)>& curve) {
    if (!wanted(name)) return;
    CurveStack stack(root / name, {});
    curve(*stack.bench, stack.process->Pid());
    std::fflush(stdout);
  };
  onOwnStack("ready", [&](Bench& b, pid_t) { workReadyCurve(b, s); });
  onOwnStack("inbox", [&](Bench& b, pid_t) { smallInboxCurve(b, s); });
  onOwnStack("chat", [&](Bench& b, pid_t) { chatCurve(b, s); });
  onOwnStack("paging", [&](Bench& b, pid_t) { pagingCurve(b, s); });
  onOwnStack("pages", [&](Bench& b, pid_t) { listingPagesCurve(b, s); });
  onOwnStack("conversations", [&](Bench& b, pid_t) { conversationsCurve(b, s); });
  onOwnStack("history", [&](Bench& b, pid_t) { historyCurve(b, s); });
  onOwnStack("rows", [&](Bench& b, pid_t) { largeRowsCurve(b, s); });
  onOwnStack("status", [&](Bench& b, pid_t) { statusRosterCurve(b, s); });
  onOwnStack("mailmemory", [&](Bench& b, pid_t pid) { mailMemoryCurve(b, pid, s); });
  onOwnStack("fanout", [&](Bench& b, pid_t pid) { fanOutCurve(b, pid, s); });
  if (wanted("startup")) startupCurve(root, s);
  // Not among the default curves: it fills two more stacks with about 1 GB each.
  if (!pick.empty() && wanted("durable")) durableCurve(root, s);
  // Not among the default curves either: three more durable stacks.
  if (!pick.empty() && wanted("storecost")) storeCostCurve(root, s);
  std::fflush(stdout);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
