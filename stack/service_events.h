// Fan-out of agent events to the open event streams of each agent.
//
// Streams are indexed by the key they subscribed with, and each waits on a condition variable
// of its own: publishing one event costs the streams of its recipients, and wakes only them,
// however many other streams are open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace stack {

class EventHub {
 public:
  class Subscriber {
   public:
    const std::string& agent_id() const { return agent_id_; }

   private:
    friend class EventHub;
    std::string agent_id_;
    // The team certificate that opened the stream (canonical team id); empty for none. Guarded
    // by the hub's mutex.
    std::string team_id_;
    std::string certificate_id_;
    // Guarded by mu_: formatted server-sent event blocks, shared with the other recipients of
    // the same event, and whether the stream ended (its certificate was revoked).
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const std::string>> frames_;
    bool ended_ = false;
  };
  enum class Wait { kFrame, kTimeout, kStopped };

  std::shared_ptr<Subscriber> Subscribe(const std::string& agent_id);
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);
  // Ties `sub` to the certificate that opened it, for EndCertificate.
  void Bind(const std::shared_ptr<Subscriber>& sub, const std::string& team_id,
            const std::string& certificate_id);
  // Ends every stream opened with the team's certificate, dropping what it has not sent yet.
  void EndCertificate(const std::string& team_id, const std::string& certificate_id);
  // Ends `sub` alone, the same way.
  void End(const std::shared_ptr<Subscriber>& sub);

  // Queues one event for every open stream of the agent. Returns how many streams got it.
  int Publish(const std::string& agent_id, const std::string& event, const std::string& data);
  // Queues one event for every open stream of each agent named (the frame is formatted once).
  // Returns how many streams got it.
  int Publish(std::span<const std::string> agent_ids, const std::string& event,
              const std::string& data);

  // The next queued frame of `sub`, waiting until `until` at most; kStopped once it ended.
  Wait Next(const std::shared_ptr<Subscriber>& sub, std::chrono::steady_clock::time_point until,
            std::string* frame);

  // Ends every stream; later subscriptions end at once.
  void Stop();

  static std::string Frame(const std::string& event, const std::string& data);

 private:
  static void end(Subscriber& sub);

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> by_agent_;
  std::atomic<bool> stopping_{false};
};

}  // namespace stack
