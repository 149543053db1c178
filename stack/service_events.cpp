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
      if (sub->agent_id == agent_id) {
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
  cv_.wait_until(lock, until, [&] { return stopping_ || !sub->frames.empty(); });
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
