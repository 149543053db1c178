/*
 * Passes typed lines to a child program through two locked holders: one owns the descriptor, the
 * other shares the current writer. Sending takes their locks in turn, never both at once.
 */
#include "runner/input_holder.h"

#include <unistd.h>

#include <string>

#include "base/process.h"

namespace runner {

FdInputWriter::~FdInputWriter() { (void)Close(); }

base::Result<void> FdInputWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail("write: input closed");
  return base::WriteAll(fd_, data);
}

base::Result<void> FdInputWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) close(fd_);
  // Marks the descriptor closed, so a second Close, such as the destructor's, cannot close a
  // reused number.
  fd_ = -1;
  return {};
}

void ProviderInputState::SetWriter(std::shared_ptr<InputWriter> writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

void ProviderInputState::Clear() {
  std::lock_guard lock(mu_);
  writer_.reset();
}

base::Result<void> ProviderInputState::SendLine(std::string_view text) {
  std::shared_ptr<InputWriter> writer;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the writer alive if Clear runs during the write.
    writer = writer_;
  }
  if (!writer) return base::Fail("provider input unavailable");
  std::string line(text);
  line += '\n';
  return writer->Write(line);
}

}  // namespace runner
