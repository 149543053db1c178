// Test doubles of the run loop's tests: a text sink that can be waited on, and a UI that records
// what the loop shows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner/display.h"
#include "runner/loop.h"

namespace runner::looptest {

using namespace std::chrono_literals;

// A thread-safe text sink with a way to wait for what it should come to hold.
class Transcript {
 public:
  void Append(std::string_view text) {
    {
      // The lock ends with this inner block, before notify_all, so a woken waiter does not at once
      // block on a mutex that this thread still holds.
      std::lock_guard lock(mu_);
      text_ += text;
    }
    cv_.notify_all();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Searches everything appended so far, so a needle that is already there returns true at once,
  // even if it came from an earlier step of the test. Returns false if it is still absent when the
  // limit runs out.
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = 15s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Wakes waiters without adding text; WaitFor then tests its condition again and goes on waiting
  // if the needle is still absent.
  void Notify() { cv_.notify_all(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A UI that records what the loop shows.
class TestUI : public UI, public StyledUI {
 public:
  Channel<ControlEvent>& Events() override { return events_; }
  bool HasPendingInput() override { return false; }
  base::Result<void> Start() override {
    record("start");
    return {};
  }
  base::Result<void> Stop() override {
    record("stop");
    return {};
  }
  void AppendLine(std::string_view text) override { out.Append(std::string(text) + "\n"); }
  void AppendText(std::string_view text) override { out.Append(text); }
  void AppendDisplayText(DisplayKind kind, std::string_view text) override {
    // The kind goes to a transcript of its own, so `out` holds just the shown text and can be
    // searched without markers in between.
    kinds.Append(fmt::format("[{}]", DisplayKindName(kind)));
    out.Append(text);
  }
  void AppendDisplayLine(DisplayKind kind, std::string_view text) override {
    AppendDisplayText(kind, std::string(text) + "\n");
  }
  void ClearInputLine() override {}
  // Leaves the same trace as SetStatusLine(""): a bare "|", since that mark ends each status
  // entry.
  void ClearStatusLine() override { status.Append("|"); }
  bool HasActiveProgram() override { return false; }
  void SetExitConfirmation(bool pending) override {
    record(pending ? "confirm:on" : "confirm:off");
  }
  void SetInputLine(std::string_view text) override { input.Append(std::string(text) + "|"); }
  void SetStatusLine(std::string_view text) override { status.Append(std::string(text) + "|"); }
  void SetBusy(bool busy) override { record(busy ? "busy:on" : "busy:off"); }

  void Send(std::string_view type, std::string text = "") {
    // A refused event fails the test, but ASSERT_TRUE only returns from Send; the calling test
    // goes on.
    ASSERT_TRUE(events_.TrySend(ControlEvent{std::string(type), std::move(text)}));
  }
  // Returns a copy made under the lock, so the caller can inspect it while further operations are
  // recorded.
  std::vector<std::string> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

  Transcript out, status, input, kinds;

 private:
  void record(std::string op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
  }
  Channel<ControlEvent> events_{kControlEventCapacity};
  std::mutex mu_;
  std::vector<std::string> ops_;
};

}  // namespace runner::looptest
