// The runner's decisions and service requests per arriving message, for the arrival patterns the
// dispatcher must batch: a burst of mail with an event each, one chat session flooding (an event
// per message) while a few mails arrive, and a trickle of one mail per decision. The service is
// an in-memory model that counts the requests the dispatcher's listings and resolutions would
// make (a listing reads one inbox page and the pending chat; a mail is read and acknowledged, a
// chat session read and marked read), so the counts are the dispatcher's own, whatever the
// machine. Counters per arriving message: decisions, requests and agent runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/vrel/run/dispatcher.h"

namespace {

using vrelcli::RunBacklog;
using vrelcli::RunDispatcher;
using vrelcli::RunHandover;
using vrelcli::RunWakeResolution;

struct Service {
  struct Mail {
    std::string id;
    bool read = false;
  };
  std::vector<Mail> mails;
  std::map<std::string, int> chat_unread;  // session -> unread messages
  std::map<std::string, std::vector<std::string>> chat_ids;
  int64_t requests = 0;

  vrelid::AgentEvent mailEvent(const std::string& id) {
    vrelid::AgentEvent e;
    e.type = "actionable_mail";
    e.message_id = id;
    return e;
  }
  vrelid::AgentEvent chatEvent(const std::string& session, const std::string& id) {
    vrelid::AgentEvent e;
    e.type = "actionable_chat";
    e.session_id = session;
    e.message_id = id;
    return e;
  }

  vrelcli::RunBacklogReader Reader() {
    return [this](const base::Context&, std::string_view cursor) -> base::Result<RunBacklog> {
      requests += 2;
      size_t from = cursor.empty() ? 0 : std::stoul(std::string(cursor)) + 1;
      RunBacklog b;
      size_t taken = 0, i = from;
      for (; i < mails.size() && taken < vrelcli::kRunBacklogPage; ++i) {
        if (mails[i].read) continue;
        ++taken;
        b.wakes.push_back(mailEvent(mails[i].id));
      }
      b.more = i < mails.size();
      if (i > from) b.next_cursor = std::to_string(i - 1);
      for (const auto& [session, n] : chat_unread) {
        if (n > 0) b.wakes.push_back(chatEvent(session, ""));
      }
      return b;
    };
  }
  vrelcli::RunWakeResolver Resolver(std::shared_ptr<RunHandover> handover) {
    return [this, handover](const base::Context&,
                            const vrelid::AgentEvent& e) -> base::Result<RunWakeResolution> {
      requests += 2;
      std::vector<std::string> consumed;
      if (e.type == "actionable_chat") {
        int& n = chat_unread[e.session_id];
        if (n == 0) return RunWakeResolution{.skip = true, .cycle_context = ""};
        n = 0;
        for (const auto& id : chat_ids[e.session_id]) consumed.push_back("chatmsg " + id);
        chat_ids[e.session_id].clear();
      } else {
        for (auto& m : mails) {
          if (m.id == e.message_id) {
            if (m.read) return RunWakeResolution{.skip = true, .cycle_context = ""};
            m.read = true;
          }
        }
        consumed.push_back("mail " + e.message_id);
      }
      TRY(handover->Add({e.type + e.session_id + e.message_id}, "message"));
      return RunWakeResolution{.skip = false,
                               .cycle_context = "",
                               .handed_ahead = true,
                               .handed_ids = std::move(consumed)};
    };
  }
};

struct Counts {
  int64_t decisions = 0, runs = 0;
};

void decideUntilIdle(RunDispatcher& d, Counts* c) {
  for (int i = 0; i < 100000 && d.Pending(); ++i) {
    auto r = d.Next(base::Context::Background(), false, std::nullopt);
    ++c->decisions;
    if (!r || r->skip) continue;
    ++c->runs;
    d.RunFinished(base::Context::Background(), true);
  }
}

void report(benchmark::State& state, const Service& s, const Counts& c, int64_t messages) {
  double n = static_cast<double>(messages);
  state.counters["decisions_per_msg"] = static_cast<double>(c.decisions) / n;
  state.counters["requests_per_msg"] = static_cast<double>(s.requests) / n;
  state.counters["runs_per_msg"] = static_cast<double>(c.runs) / n;
  state.SetItemsProcessed(state.iterations() * messages);
}

// N mails arrive while the agent works, each with its event.
void BM_BurstWhileWorking(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service s;
  Counts c;
  for (auto _ : state) {
    s = Service{};
    c = Counts{};
    auto handover = *RunHandover::Open("");
    RunDispatcher d("", "", s.Resolver(handover), nullptr, handover, s.Reader());
    (void)d.ListBacklog(base::Context::Background());
    for (int i = 0; i < n; ++i) {
      s.mails.push_back({fmt::format("m{}", i), false});
      d.Hint(s.mailEvent(s.mails.back().id));
    }
    decideUntilIdle(d, &c);
  }
  report(state, s, c, n);
}
BENCHMARK(BM_BurstWhileWorking)->Arg(20)->Arg(200)->Arg(2000);

// One chat session gets N messages (an event each) while 5 mails arrive among them; then the
// stale events of the session come in again after the run that took it.
void BM_ChatFloodBesideMail(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service s;
  Counts c;
  for (auto _ : state) {
    s = Service{};
    c = Counts{};
    auto handover = *RunHandover::Open("");
    RunDispatcher d("", "", s.Resolver(handover), nullptr, handover, s.Reader());
    (void)d.ListBacklog(base::Context::Background());
    std::vector<vrelid::AgentEvent> events;
    for (int i = 0; i < n; ++i) {
      std::string id = fmt::format("c{}", i);
      ++s.chat_unread["s1"];
      s.chat_ids["s1"].push_back(id);
      events.push_back(s.chatEvent("s1", id));
      d.Hint(events.back());
      if (i % (n / 5) == 0) {
        s.mails.push_back({fmt::format("m{}", i), false});
        d.Hint(s.mailEvent(s.mails.back().id));
      }
    }
    decideUntilIdle(d, &c);
    for (const auto& e : events) d.Hint(e);
    decideUntilIdle(d, &c);
  }
  report(state, s, c, n + 5);
}
BENCHMARK(BM_ChatFloodBesideMail)->Arg(300)->Arg(1500);

// One mail and its event per decision: the runner is never behind.
void BM_Trickle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Service s;
  Counts c;
  for (auto _ : state) {
    s = Service{};
    c = Counts{};
    auto handover = *RunHandover::Open("");
    RunDispatcher d("", "", s.Resolver(handover), nullptr, handover, s.Reader());
    (void)d.ListBacklog(base::Context::Background());
    for (int i = 0; i < n; ++i) {
      s.mails.push_back({fmt::format("m{}", i), false});
      d.Hint(s.mailEvent(s.mails.back().id));
      decideUntilIdle(d, &c);
    }
  }
  report(state, s, c, n);
}
BENCHMARK(BM_Trickle)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
