/*
 * Fans event frames out to the open streams of each agent. Publishing appends one shared frame to
 * the queue of each live stream of the named agents, and the stream's own thread takes frames out
 * through Next. While a Deferral is open on the publishing thread, its hub's frames wait there
 * until a flush or its destruction. The hub's mutex guards the subscriber map and the stream
 * bindings, each stream's mutex its queue and ended flag; where both are held, the hub's is taken
 * first.
 */
#include "stack/service_events.h"

#include <algorithm>

namespace stack {

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe(const std::string& agent_id) {
  auto sub = std::make_shared<Subscriber>();
  sub->agent_id_ = agent_id;
  std::lock_guard lock(mu_);
  by_agent_[agent_id].push_back(sub);
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  auto it = by_agent_.find(sub->agent_id_);
  if (it == by_agent_.end()) return;
  std::erase(it->second, sub);
  if (it->second.empty()) by_agent_.erase(it);
}

void EventHub::Bind(const std::shared_ptr<Subscriber>& sub, const std::string& team_id,
                    const std::string& certificate_id) {
  std::lock_guard lock(mu_);
  sub->team_id_ = team_id;
  sub->certificate_id_ = certificate_id;
}

void EventHub::end(Subscriber& sub) {
  {
    std::lock_guard lock(sub.mu_);
    sub.ended_ = true;
    // Frames still queued are dropped, as Next reports an ended stream before it looks at the
    // queue.
    sub.frames_.clear();
  }
  sub.cv_.notify_all();
}

// A revocation is rare; it may look at every open stream.
void EventHub::EndCertificate(const std::string& team_id, const std::string& certificate_id) {
  // An empty id would otherwise match the team's streams bound with an empty certificate id.
  if (certificate_id.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& [agent_id, subs] : by_agent_) {
    for (auto& sub : subs) {
      if (sub->certificate_id_ == certificate_id && sub->team_id_ == team_id) end(*sub);
    }
  }
}

void EventHub::End(const std::shared_ptr<Subscriber>& sub) { end(*sub); }

std::string EventHub::Frame(const std::string& event, const std::string& data) {
  // Data never holds a newline: it is compact JSON.
  return "event: " + event + "\ndata: " + data + "\n\n";
}

int EventHub::Publish(const std::string& agent_id, const std::string& event,
                      const std::string& data) {
  return Publish(std::span<const std::string>(&agent_id, 1), event, data);
}

namespace {
// The innermost deferral open on this thread (of any hub).
thread_local EventHub::Deferral* current_deferral = nullptr;
}  // namespace

// A deferral inside another of the same hub is joined: Publish passes it over and uses the
// outermost. With hub A deferred, then B, then A again, a frame of A lands in the first, so
// discarding the third does not drop it.
EventHub::Deferral::Deferral(EventHub& hub) : hub_(hub), outer_(current_deferral) {
  joined_ = false;
  for (Deferral* d = outer_; d != nullptr; d = d->outer_) {
    if (&d->hub_ == &hub_) joined_ = true;
  }
  current_deferral = this;
}

EventHub::Deferral::~Deferral() {
  Flush();
  current_deferral = outer_;
}

void EventHub::Deferral::Flush() {
  // Taken out first, so a later flush, such as the destructor's, sends nothing twice.
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (const Held& h : held) hub_.deliver(h.agent_ids, h.frame);
}

void EventHub::Deferral::Discard() { held_.clear(); }

// Returns how many streams got the frame, or 0 when it is held for a later flush.
int EventHub::Publish(std::span<const std::string> agent_ids, const std::string& event,
                      const std::string& data) {
  auto frame = std::make_shared<const std::string>(Frame(event, data));
  for (Deferral* d = current_deferral; d != nullptr; d = d->outer_) {
    if (&d->hub_ != this || d->joined_) continue;
    d->held_.push_back(Deferral::Held{{agent_ids.begin(), agent_ids.end()}, std::move(frame)});
    return 0;
  }
  return deliver(agent_ids, frame);
}

int EventHub::deliver(std::span<const std::string> agent_ids,
                      const std::shared_ptr<const std::string>& frame) {
  int n = 0;
  std::lock_guard lock(mu_);
  for (const auto& agent_id : agent_ids) {
    auto it = by_agent_.find(agent_id);
    if (it == by_agent_.end()) continue;
    for (auto& sub : it->second) {
      {
        std::lock_guard sub_lock(sub->mu_);
        if (sub->ended_) continue;
        sub->frames_.push_back(frame);
      }
      sub->cv_.notify_one();  // only its own stream thread waits on it
      ++n;
    }
  }
  return n;
}

EventHub::Wait EventHub::Next(const std::shared_ptr<Subscriber>& sub,
                              std::chrono::steady_clock::time_point until, std::string* frame) {
  std::unique_lock lock(sub->mu_);
  sub->cv_.wait_until(lock, until,
                      [&] { return stopping_.load() || sub->ended_ || !sub->frames_.empty(); });
  // An ended stream stops at once, while a stopping hub still hands out queued frames, one a call,
  // before kStopped.
  if (sub->ended_) return Wait::kStopped;
  if (!sub->frames_.empty()) {
    *frame = *sub->frames_.front();
    sub->frames_.pop_front();
    return Wait::kFrame;
  }
  return stopping_.load() ? Wait::kStopped : Wait::kTimeout;
}

void EventHub::Stop() {
  // The flag stays set, so a stream subscribed later also gets kStopped once its queue is empty.
  stopping_.store(true);
  std::lock_guard lock(mu_);
  for (auto& [agent_id, subs] : by_agent_) {
    for (auto& sub : subs) {
      // Taken and released so that a stream between its check and its wait sees the flag.
      { std::lock_guard sub_lock(sub->mu_); }
      sub->cv_.notify_all();
    }
  }
}

}  // namespace stack
