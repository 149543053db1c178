// Fan-out of agent events to the open event streams of each agent.
//
// Streams are indexed by the key they subscribed with, and each waits on a condition variable
// of its own: publishing one event costs the streams of its recipients, and wakes only them,
// however many other streams are open.
//
// Events after commit: a change's event must not reach a stream before the change is in the
// store, or a client woken by it could read state that a kill then takes back. A writer opens an
// EventHub::Deferral on its thread before it changes anything; every Publish of that thread then
// waits in the deferral until the writer calls Flush() after its commit (or Discard() when the
// commit failed). Publishes of threads without a deferral go out at once.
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

  // Holds back the events this thread publishes on the hub until Flush(): open it before the
  // change, call Flush() once the change is committed, Discard() when the commit failed. What
  // is still held when it goes away is delivered (a writer that returns early after its commit
  // loses nothing). A deferral opened while another of the same hub is open on the thread joins
  // it: its events go out with the outer one's Flush. Not movable; one thread only.
  class Deferral {
   public:
    explicit Deferral(EventHub& hub);
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

    // Delivers what was held, in the order it was published, and goes on holding later ones.
    void Flush();
    // Drops what was held.
    void Discard();

   private:
    friend class EventHub;
    struct Held {
      std::vector<std::string> agent_ids;
      std::shared_ptr<const std::string> frame;
    };
    EventHub& hub_;
    Deferral* outer_;  // the deferral open on this thread before this one, if any
    bool joined_;      // an outer deferral of the same hub takes the events
    std::vector<Held> held_;
  };

  std::shared_ptr<Subscriber> Subscribe(const std::string& agent_id);
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);
  // Ties `sub` to the certificate that opened it, for EndCertificate.
  void Bind(const std::shared_ptr<Subscriber>& sub, const std::string& team_id,
            const std::string& certificate_id);
  // Ends every stream opened with the team's certificate, dropping what it has not sent yet.
  void EndCertificate(const std::string& team_id, const std::string& certificate_id);
  // Ends `sub` alone, the same way.
  void End(const std::shared_ptr<Subscriber>& sub);

  // Queues one event for every open stream of the agent. Returns how many streams got it (0 while
  // a Deferral of this thread holds it back).
  int Publish(const std::string& agent_id, const std::string& event, const std::string& data);
  // Queues one event for every open stream of each agent named (the frame is formatted once).
  // Returns how many streams got it (0 while a Deferral holds it back).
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
  int deliver(std::span<const std::string> agent_ids,
              const std::shared_ptr<const std::string>& frame);

  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> by_agent_;
  std::atomic<bool> stopping_{false};
};

}  // namespace stack
