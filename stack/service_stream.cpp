// Event streams: server-sent event responses that carry what the event hub publishes for one
// subscriber until the requested deadline. The agent event stream starts with "connected"; the
// chat stream (service_chat.cpp) starts with the replayed messages.
#include "base/strings.h"
#include "stack/service.h"
#include "vrelid/identity/identifiers.h"

namespace stack {

namespace {
// A comment line every few seconds finds streams whose reader went away.
constexpr auto kKeepAlive = std::chrono::seconds(5);
}  // namespace

bool Service::admitStream(Call& c) {
  if (open_streams_.fetch_add(1) >= options_.max_streams) {
    open_streams_.fetch_sub(1);
    c.res.set_header("Retry-After", "30");
    Refuse(c.res, 503, "too many open event streams; retry later");
    return false;
  }
  return true;
}

void Service::serveStream(Call& c, std::shared_ptr<EventHub::Subscriber> sub,
                          base::SysTime deadline, std::string first) {
  // The deadline comes from the client: any time the clock can hold, far past or far future.
  auto remaining =
      std::min<base::Duration>(base::SubSaturating(deadline, now()), options_.max_stream);
  auto end = std::chrono::steady_clock::now() +
             std::max<base::Duration>(remaining, base::Duration::zero());

  // A revocation of the certificate that opened the stream ends it. Bound first and checked
  // after, so a revocation between the request's admission and here is not missed.
  if (c.caller.team && !c.caller.certificate_id.empty()) {
    if (auto parts = vrelid::ParseTeamID(c.caller.team_id)) {
      hub_.Bind(sub, vrelid::BuildTeamID(parts->domain, parts->name), c.caller.certificate_id);
    }
    if (CertificateRevokedAt(*registry_, c.caller.team_id, c.caller.certificate_id)) {
      hub_.End(sub);
    }
  }

  c.res.set_header("Cache-Control", "no-cache");
  c.res.set_chunked_content_provider(
      "text/event-stream",
      [this, sub, end, first = std::move(first)](size_t, httplib::DataSink& sink) mutable {
        if (!first.empty()) {
          std::string frames = std::move(first);
          first.clear();
          return sink.write(frames.data(), frames.size());
        }
        auto t = std::chrono::steady_clock::now();
        if (t >= end) {
          sink.done();
          return true;
        }
        std::string frame;
        switch (hub_.Next(sub, std::min(end, t + kKeepAlive), &frame)) {
          case EventHub::Wait::kFrame:
            return sink.write(frame.data(), frame.size());
          case EventHub::Wait::kTimeout:
            if (std::chrono::steady_clock::now() >= end) {
              sink.done();
              return true;
            }
            return sink.write(": keep-alive\n\n", 14);
          case EventHub::Wait::kStopped:
            // The end of the stream (a revocation, the stack stopping), not a lost connection.
            sink.done();
            return true;
        }
        return false;
      },
      [this, sub](bool) {
        hub_.Unsubscribe(sub);
        open_streams_.fetch_sub(1);
      });
}

void Service::eventStream(Call& c) {
  if (!c.HasQuery("deadline")) return Refuse(c.res, 422, "deadline is required");
  auto deadline = base::ParseRFC3339(c.Query("deadline"));
  if (!deadline) return Refuse(c.res, 422, "deadline must be an RFC 3339 time");

  if (!admitStream(c)) return;
  std::string connected;
  std::shared_ptr<EventHub::Subscriber> sub;
  {
    WriteScope lock(*this, &c);
    Agent& a = agentOf(c.caller);
    a.seen = true;
    a.last_seen = now();
    MarkAgent(a);
    connected =
        EventHub::Frame("connected", json{{"agent_id", a.id}, {"team_id", a.team_id}}.dump());
    // Subscribed before the response starts, so an event sent after "connected" was read
    // always reaches this stream.
    sub = hub_.Subscribe(a.id);
  }
  serveStream(c, std::move(sub), *deadline, std::move(connected));
}

}  // namespace stack
