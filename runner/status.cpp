/*
 * Builds the short texts of the runner's status line and works out what a submitted input line
 * means. The status functions read a LoopState without changing it, collect the parts that have
 * something to say in a vector and join them, so a blank value leaves no stray separator. The
 * input functions strip the prompt label, tell slash commands from prompts and recognise dropped
 * paths. ResolvePromptInput decides first whether the whole text is a drop, and only then opens
 * and classifies each path through openAttached and readTextFile. No state is kept between calls,
 * and a refused file travels up as a failed base::Result through TRY.
 */
#include "runner/status.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/strings.h"
#include "runner/display.h"

namespace runner {
namespace {

// The dot takes two bytes in UTF-8, so size() is 4 although the separator fills three columns; do
// not use the byte length as a screen width.
constexpr std::string_view kSep = " · ";

std::string joinParts(const std::vector<std::string>& parts) { return base::Join(parts, kSep); }

void appendConnection(const LoopState& state, std::vector<std::string>* parts) {
  // The connection state is loaded once, so the whole switch works on one value even if it changes
  // meanwhile. A disconnected state adds no part at all.
  switch (state.conn_state.load()) {
    case ConnectionState::kConnecting:
      parts->push_back(state.conn_problem.empty() ? std::string("reconnecting...")
                                                  : state.conn_problem + ", retrying");
      break;
    case ConnectionState::kStreaming:
      parts->push_back("streaming");
      break;
    case ConnectionState::kDisconnected:
      break;
  }
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The length test must come first: without it the unsigned subtraction would wrap for a string
  // shorter than the suffix and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes quote characters at both ends, then undoes shell escapes: a backslash stands for the
// character after it; one at the very end stays.
std::string unquoteDroppedPath(std::string_view line) {
  constexpr std::string_view kQuotes = "\"'";
  size_t b = line.find_first_not_of(kQuotes);
  // A line made only of quotes, or an empty one, gives "", which the caller then rejects because
  // it does not start with a slash.
  if (b == std::string_view::npos) return "";
  size_t e = line.find_last_not_of(kQuotes);
  line = line.substr(b, e - b + 1);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out.push_back(line[i]);
  }
  return out;
}

bool isImagePath(std::string_view path) {
  static constexpr std::array<std::string_view, 8> kExts = {".png", ".jpg", ".jpeg", ".gif",
                                                            ".bmp", ".tif", ".tiff", ".webp"};
  // The directory part is cut off before the dot is looked for, so "/a.png/readme" has no
  // extension. The test goes by name alone, in any letter case; the content is not looked at.
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLowerASCII(base.substr(dot));
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

// Both limits are inclusive, since the checks use `>`: exactly 1048576 bytes of text or 20971520
// bytes of image still pass.
constexpr int64_t kMaxAttachedTextBytes = int64_t{1} << 20;    // 1 MiB
constexpr int64_t kMaxAttachedImageBytes = int64_t{20} << 20;  // 20 MiB

// The shift drops any fraction, so it gives an exact text only for whole MiB values such as the
// two limits: 20971520 >> 20 is 20.
std::string sizeText(int64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// A dropped path opened without blocking (a FIFO or a terminal would wait for a writer) and
// without being made the controlling terminal; only a regular file within `limit` bytes is
// accepted. The open descriptor, or why the file is refused.
base::Result<int> openAttached(const std::string& path, int64_t limit, std::string_view what) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by exec while the file is
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // The checks look at the opened descriptor, not the path, so they hold for the very file that
  // will be read even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno and so change the reported reason.
    int code = errno;
    ::close(fd);
    return base::Fail(fmt::format("stat {}: {}", path, std::strerror(code)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(fmt::format("{} is not a regular file; only files can be attached", path));
  }
  if (st.st_size > limit) {
    ::close(fd);
    return base::Fail(
        fmt::format("{} is larger than {}, the limit for {}", path, sizeText(limit), what));
  }
  return fd;
}

// The file's text when its first 4096 bytes hold no zero byte and are valid UTF-8 (an empty
// file is text); nullopt when it is not text (only its head is read then). A file that is not
// regular, or text larger than 1 MiB, is refused.
base::Result<std::optional<std::string>> readTextFile(const std::string& path) {
  // No size limit at this point: a large file that is not text must still be attachable by name,
  // so the 1 MiB limit is applied only while reading on past the head.
  int fd = TRY(openAttached(path, std::numeric_limits<int64_t>::max(), "a file"));
  // Closes the descriptor on every way out below, including the early returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string content;
  char buf[65536];
  for (;;) {
    // Until the head is complete, a read asks only for what is missing from it, so even after
    // short reads the size lands on exactly 4096 and the check below cannot be skipped. After
    // that, reads use the whole buffer.
    ssize_t n = ::read(fd, buf, content.size() < 4096 ? 4096 - content.size() : sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() == 4096) {
      if (content.find('\0') != std::string::npos || !base::ValidUTF8(content)) {
        // An empty optional inside a successful result means "not text"; it is not a failure, and
        // the caller falls back to the file's name.
        return std::optional<std::string>();
      }
    }
    // Checked as it is read: the file may grow while it is read.
    if (static_cast<int64_t>(content.size()) > kMaxAttachedTextBytes) {
      return base::Fail(fmt::format("{} is larger than {}, the limit for a text file", path,
                                    sizeText(kMaxAttachedTextBytes)));
    }
  }
  // Needed for files shorter than 4096 bytes, which never reach the check in the loop. For longer
  // ones it repeats that check with the same outcome.
  std::string_view head = std::string_view(content).substr(0, 4096);
  if (head.find('\0') != std::string_view::npos || !base::ValidUTF8(head)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

std::string StatusIdentity(std::string_view provider, std::string_view domain,
                           std::string_view repo, std::string_view alias) {
  std::vector<std::string> parts;
  for (std::string_view p : {domain, repo, alias}) {
    if (!base::IsBlank(p)) parts.push_back(base::Trimmed(p));
  }
  std::string joined = base::Join(parts, ":");
  std::string_view prov = base::TrimSpace(provider);
  if (prov.empty()) return joined;
  // A provider without anything to identify is not worth showing, so it gives no identity instead
  // of "provider@".
  if (joined.empty()) return "";
  return fmt::format("{}@{}", prov, joined);
}

std::string ComposeStatusLine(std::string_view identity, std::string_view status) {
  std::string_view id = base::TrimSpace(identity);
  std::string_view st = base::TrimSpace(status);
  if (id.empty()) return std::string(st);
  if (st.empty()) return std::string(id);
  return fmt::format("{}{}{}", id, kSep, st);
}

// The result can also be empty while a run works, when no part applies; ComposeStatusLine then
// shows the identity without a separator.
std::string FormatRunStatus(const LoopState& state) {
  if (state.run_phase != RunPhase::kWorking) return "";
  std::vector<std::string> parts;
  if (!base::IsBlank(state.claimed_task_ref)) {
    parts.push_back("task " + base::Trimmed(state.claimed_task_ref));
  }
  if (state.cumulative_cost_usd > 0) {
    // FormatCost may give an empty text, and pushing that would leave two separators side by side.
    if (std::string cost = FormatCost(state.cumulative_cost_usd, 2); !cost.empty()) {
      parts.push_back(cost);
    }
  }
  if (state.autofeed) parts.push_back("autofeed");
  if (!base::IsBlank(state.next_prompt)) parts.push_back("queued");
  appendConnection(state, &parts);
  return joinParts(parts);
}

// A blank label suppresses the whole status, even when the state has a task. Unlike
// FormatRunStatus, this leaves out the cost and the queued prompt and does not look at the run
// phase.
std::string FormatWaitStatus(std::string_view label, const LoopState* state) {
  std::string_view l = base::TrimSpace(label);
  if (l.empty()) return "";
  std::vector<std::string> parts{std::string(l)};
  if (state != nullptr) {
    if (!base::IsBlank(state->claimed_task_ref)) {
      parts.push_back("task " + base::Trimmed(state->claimed_task_ref));
    }
    if (state->autofeed) parts.push_back("autofeed");
    appendConnection(*state, &parts);
  }
  return joinParts(parts);
}

std::string ShortRepoName(std::string_view first, std::string_view second) {
  for (std::string_view candidate : {first, second}) {
    std::string s = base::Trimmed(candidate);
    if (s.empty()) continue;
    // Each suffix is removed at most once and in this order, so "/home/me/repo/" loses its slash
    // and "/" becomes empty.
    for (std::string_view suffix : {".git", "/", ":"}) {
      if (hasSuffix(s, suffix)) s.resize(s.size() - suffix.size());
    }
    std::replace(s.begin(), s.end(), '\\', '/');
    // A separator that is not the last character; the name is what follows the last one.
    std::string name;
    // The empty test guards `s.size() - 1` from wrapping. A missing separator gives npos, which is
    // larger than any index, so the comparison is false.
    auto inner = [&](char sep) { return !s.empty() && s.find(sep) < s.size() - 1; };
    if (inner('/')) {
      name = s.substr(s.rfind('/') + 1);
    } else if (inner(':')) {
      name = s.substr(s.rfind(':') + 1);
    }
    if (!name.empty()) return name;
  }
  return "";
}

ControlEvent ParseControlSubmission(std::string_view line) {
  std::string t = base::Trimmed(line);
  struct Exact {
    std::string_view input;
    std::string_view type;
  };
  static constexpr std::array<Exact, 7> kExact = {{
      {"/quit", kControlQuit},
      {"/exit", kControlQuit},
      {"/stop", kControlStop},
      {"/wait", kControlWait},
      {"/help", kControlHelp},
      {"/autofeed on", kControlAutofeedOn},
      {"/autofeed off", kControlAutofeedOff},
  }};
  // Commands must match in full after trimming, so "/autofeed  on" with two spaces falls through
  // to the unknown commands.
  for (const auto& e : kExact) {
    if (t == e.input) return {std::string(e.type), ""};
  }
  constexpr std::string_view kProvider = "/provider";
  // Has to precede the general slash test, which would otherwise report it as unknown. No space is
  // required after the word: "/providerxyz" gives the text "xyz".
  if (t.starts_with(kProvider)) {
    return {std::string(kControlProviderInput),
            base::Trimmed(std::string_view(t).substr(kProvider.size()))};
  }
  if (t.starts_with("/")) return {std::string(kControlUnknownCommand), t};
  return {std::string(kControlPrompt), t};
}

std::string InputValueFromLine(std::string_view line, std::string_view label) {
  size_t start = line.find_first_not_of(" \t");
  line = start == std::string_view::npos ? std::string_view() : line.substr(start);
  if (base::IsBlank(label)) label = kDefaultInputPromptLabel;
  std::string_view trimmed_label = label;
  size_t b = trimmed_label.find_first_not_of(' ');
  size_t e = trimmed_label.find_last_not_of(' ');
  trimmed_label = b == std::string_view::npos ? "" : trimmed_label.substr(b, e - b + 1);
  if (line.empty() || line == trimmed_label) return "";
  // The full label is tried before the trimmed one so that its trailing space goes too: ">> hello"
  // gives "hello". The trimmed form then covers ">>hello", where that space is absent.
  if (line.starts_with(label)) return std::string(line.substr(label.size()));
  if (!trimmed_label.empty() && line.starts_with(trimmed_label)) {
    return std::string(line.substr(trimmed_label.size()));
  }
  return std::string(line);
}

std::string FormatAttachedImagePrompt(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() == 1) return "User attached image: " + paths[0];
  std::string out = "User attached images:";
  for (const auto& p : paths) out += "\n- " + p;
  return out;
}

base::Result<PromptAttachments> ResolvePromptInput(std::string_view text) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (const std::string& raw : base::Split(base::TrimSpace(text), "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    std::string path = unquoteDroppedPath(line);
    std::error_code ec;
    // All or nothing: one line that is not an existing absolute path makes the whole text an
    // ordinary prompt, reported as found == false and not as an error.
    if (!path.starts_with("/") || !fs::exists(path, ec)) return PromptAttachments{};
    paths.push_back(std::move(path));
  }
  if (paths.empty()) return PromptAttachments{};

  PromptAttachments result;
  std::vector<std::string> parts;
  for (const auto& path : paths) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return base::Fail(fmt::format("stat {}: {}", path, ec.message()));
    // Tested before the extension, so a directory named "x.png" is attached as a directory. It is
    // not opened or listed.
    if (fs::is_directory(st)) {
      parts.push_back("User attached directory: " + path);
    } else if (isImagePath(path)) {
      ::close(TRY(openAttached(path, kMaxAttachedImageBytes, "an image")));
      result.images.push_back(path);
    } else if (auto content = TRY(readTextFile(path))) {
      // A view into `content`, which lives until the end of this branch. Trailing line ends are
      // cut so that the END marker follows the last line directly.
      std::string_view body = *content;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
      parts.push_back(fmt::format(
          "User attached text file: {}\n----- BEGIN FILE -----\n{}\n----- END FILE -----", path,
          body));
    } else {
      parts.push_back("User attached file: " + path);
    }
  }
  if (!result.images.empty()) {
    // The image text goes first wherever the images stood in the drop; the other parts keep their
    // order.
    parts.insert(parts.begin(), FormatAttachedImagePrompt(result.images));
  }
  result.prompt = base::Trimmed(base::Join(parts, "\n\n"));
  result.found = true;
  return result;
}

}  // namespace runner
