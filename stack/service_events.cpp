#include "stack/service_events.h"

namespace stack {

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe(const std::string& agent_id) {
  auto sub = std::make_shared<Subscriber>();
  sub->agent_id = agent_id;
  std::lock_guard lock(mu_);
  subs_.push_back(sub);
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  subs_.remove(sub);
}

void EventHub::Bind(const std::shared_ptr<Subscriber>& sub, const std::string& team_id,
                    const std::string& certificate_id) {
  std::lock_guard lock(mu_);
  sub->team_id = team_id;
  sub->certificate_id = certificate_id;
}

void EventHub::EndCertificate(const std::string& team_id, const std::string& certificate_id) {
  {
    std::lock_guard lock(mu_);
    for (auto& sub : subs_) {
      if (!sub->certificate_id.empty() && sub->certificate_id == certificate_id &&
          sub->team_id == team_id) {
        sub->ended = true;
        sub->frames.clear();
      }
    }
  }
  cv_.notify_all();
}

void EventHub::End(const std::shared_ptr<Subscriber>& sub) {
  {
    std::lock_guard lock(mu_);
    sub->ended = true;
    sub->frames.clear();
  }
  cv_.notify_all();
}

std::string EventHub::Frame(const std::string& event, const std::string& data) {
  // Data never holds a newline: it is compact JSON.
  return "event: " + event + "\ndata: " + data + "\n\n";
}

int EventHub::Publish(const std::string& agent_id, const std::string& event,
                      const std::string& data) {
  std::string frame = Frame(event, data);
  int n = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& sub : subs_) {
      if (sub->agent_id == agent_id && !sub->ended) {
        sub->frames.push_back(frame);
        ++n;
      }
    }
  }
  cv_.notify_all();
  return n;
}

EventHub::Wait EventHub::Next(const std::shared_ptr<Subscriber>& sub,
                              std::chrono::steady_clock::time_point until, std::string* frame) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return stopping_ || sub->ended || !sub->frames.empty(); });
  if (sub->ended) return Wait::kStopped;
  if (!sub->frames.empty()) {
    *frame = std::move(sub->frames.front());
    sub->frames.pop_front();
    return Wait::kFrame;
  }
  return stopping_ ? Wait::kStopped : Wait::kTimeout;
}

void EventHub::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

}  // namespace stack
