// Fan-out of agent events to the open event streams of each agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace stack {

class EventHub {
 public:
  struct Subscriber {
    std::string agent_id;
    std::deque<std::string> frames;  // formatted server-sent event blocks
    // The team certificate that opened the stream (canonical team id); empty for none.
    std::string team_id;
    std::string certificate_id;
    bool ended = false;  // its certificate was revoked: the stream ends at once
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

  // The next queued frame of `sub`, waiting until `until` at most; kStopped once it ended.
  Wait Next(const std::shared_ptr<Subscriber>& sub, std::chrono::steady_clock::time_point until,
            std::string* frame);

  // Ends every stream; later subscriptions end at once.
  void Stop();

  static std::string Frame(const std::string& event, const std::string& data);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Subscriber>> subs_;
  bool stopping_ = false;
};

}  // namespace stack
