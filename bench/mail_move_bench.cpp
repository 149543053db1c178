// The first start of the stack on a store whose mail an earlier stack kept (message records and
// conversations, no listing index and no count): the time the start takes to index 100,000
// mails before the stack can listen, beside a start on the same store once indexed, and the
// commits and records written meanwhile.
//
// The mail is what a team writes: 50 agents, each mail to one other in one of 5,000
// conversations, half of it read. The store is on disk (a data directory), as the stack keeps it.
//
// Goal (release build): 100,000 mails indexed within 3 s. Printed beside the figures, not
// checked. VREL_BENCH_SMALL=1 runs 10,000 mails; VREL_BENCH_TINY=1 runs 100 (CI's smoke run).
// Command-line arguments are ignored.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/scale.h"
#include "stack/registry.h"
#include "stack/service.h"
#include "stack/store.h"
#include "vrelid/encoding/wire_json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using stack::json;

constexpr const char* kTeam = "core:example.com";

stack::MailParty agent(int n) {
  stack::MailParty p;
  p.agent_id = fmt::format("agent-{:03}", n);
  p.team_id = kTeam;
  p.alias = fmt::format("member{}", n);
  p.did_key = fmt::format("did:key:z6Mk{:040}", n);
  p.address = p.alias + "@" + kTeam;
  return p;
}

// Writes `mails` messages in the earlier layout: records without their place in the
// conversation, conversations without their counts.
void fill(stack::Store& store, int mails) {
  constexpr int kAgents = 50;
  const int conversations = std::max(1, mails / 20);
  std::map<int, stack::MailConversationRecord> convs;
  stack::Batch batch;
  auto commit = [&] {
    if (auto ok = store.Commit(batch); !ok) {
      std::fprintf(stderr, "commit: %s\n", ok.error().Message().c_str());
      std::exit(1);
    }
    batch.clear();
  };
  for (int i = 0; i < mails; ++i) {
    const int c = i % conversations;
    // Each conversation between two agents, either of them writing.
    const int a = c % kAgents, b = (c / kAgents + a + 1) % kAgents;
    stack::MailRecord m;
    m.seq = static_cast<uint64_t>(i);
    m.id = fmt::format("msg-{:08}", i);
    m.conversation_id = fmt::format("conv-{:06}", c);
    m.from = agent(i % 2 == 0 ? a : b);
    m.to = agent(i % 2 == 0 ? b : a);
    m.created_at = "2026-01-01T00:00:00Z";
    if (i % 2 == 0) m.read_at = "2026-01-01T00:01:00Z";
    m.kept_bytes = 300;
    json j = json::parse(stack::MailRecordText(m));
    j.erase("position");
    batch.Put("svc_mail", fmt::format("{:020}", i), j.dump());
    batch.Put("svc_mail_entries", fmt::format("{:020}", i),
              json{{"message_id", m.id}, {"body", "a message of the bench"}}.dump());
    auto [it, fresh] = convs.try_emplace(c);
    if (fresh) {
      it->second.id = m.conversation_id;
      it->second.subject = "bench";
      it->second.participants = {m.from, m.to};
    }
    if (batch.size() >= 4096) commit();
  }
  for (const auto& [n, conv] : convs) {
    json j = json::parse(stack::MailConversationText(conv));
    j.erase("count");
    j.erase("last");
    batch.Put("svc_mail_conversations", conv.id, j.dump());
  }
  commit();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Start {
  double ms = 0;
  stack::StoreCounters counters;
};

Start start(const fs::path& dir) {
  auto store = stack::Store::Open(stack::StoreOptions{.data_dir = dir.string()});
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
    std::exit(1);
  }
  stack::StoreCounters before = (*store)->Counters();
  auto t0 = Clock::now();
  stack::Service service(stack::NewRegistry(), stack::ServiceOptions{}, store->get());
  if (auto ok = service.Load(); !ok) {
    std::fprintf(stderr, "load: %s\n", ok.error().Message().c_str());
    std::exit(1);
  }
  Start s;
  s.ms = ms(Clock::now() - t0);
  stack::StoreCounters after = (*store)->Counters();
  s.counters = {after.reads - before.reads, after.writes - before.writes,
                after.commits - before.commits};
  return s;
}

}  // namespace

int main() {
  int mails = 100000;
  if (const char* v = std::getenv("VREL_BENCH_SMALL"); v != nullptr && *v == '1') mails = 10000;
  if (bench::Tiny()) mails = 100;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vrel-mail-move-{}", getpid());
  fs::create_directories(dir);
  {
    auto store = stack::Store::Open(stack::StoreOptions{.data_dir = dir.string()});
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().Message().c_str());
      return 1;
    }
    fill(**store, mails);
  }
  const Start moved = start(dir);
  const Start again = start(dir);
  std::printf("start of a stack on %d mails of the earlier layout (goal: within 3000 ms)\n", mails);
  std::printf("%-26s %10s %10s %10s %8s\n", "start", "ms", "reads", "writes", "commits");
  for (const auto& [what, s] :
       {std::pair{"indexing the mail", moved}, {"indexed already", again}}) {
    std::printf("%-26s %10.0f %10llu %10llu %8llu\n", what, s.ms,
                static_cast<unsigned long long>(s.counters.reads),
                static_cast<unsigned long long>(s.counters.writes),
                static_cast<unsigned long long>(s.counters.commits));
  }
  std::printf("goal %s\n", moved.ms <= 3000 ? "met" : "NOT MET");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
