// The way the user's "/provider" input reaches a running agent program: the runner hands over
// the program's input writer when the program has started, the loop writes typed lines to it
// and lets go of it when the run ends.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace runner {

// A child program's input that stays open until closed (or destroyed).
class InputWriter {
 public:
  virtual ~InputWriter() = default;
  virtual base::Result<void> Write(std::string_view data) = 0;
  virtual base::Result<void> Close() = 0;
};

// Writes to a descriptor it owns; the descriptor is closed by Close or on destruction. Writing
// after the child has gone fails ("write: Broken pipe", or the terminal's error).
class FdInputWriter : public InputWriter {
 public:
  explicit FdInputWriter(int fd) : fd_(fd) {}
  ~FdInputWriter() override;
  FdInputWriter(const FdInputWriter&) = delete;
  FdInputWriter& operator=(const FdInputWriter&) = delete;

  base::Result<void> Write(std::string_view data) override;
  base::Result<void> Close() override;

 private:
  std::mutex mu_;
  int fd_;
};

class ProviderInputState {
 public:
  void SetWriter(std::shared_ptr<InputWriter> writer);
  void Clear();
  // Writes `text` and a newline to the current writer; "provider input unavailable" without
  // one. The lock is not held while writing, so a slow program cannot block SetWriter/Clear.
  base::Result<void> SendLine(std::string_view text);

 private:
  std::mutex mu_;
  std::shared_ptr<InputWriter> writer_;
};

}  // namespace runner
