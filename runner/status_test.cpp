/*
 * Checks the status texts and the parsing of input lines with tables of inputs and expected
 * results, and the handling of dropped files with real files in a temporary directory. The table
 * tests call functions that need nothing but their arguments. The AttachTest cases create files
 * through the fixture, pass their paths to ResolvePromptInput and compare the exact prompt, image
 * list or error message, so a change in wording or in the order of parts shows up here.
 */
#include "runner/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace runner {
namespace {

TEST(StatusTest, StatusIdentity) {
  struct Case {
    std::string provider, domain, repo, alias, want;
  };
  // The " codex " row covers two rules at once: every field is trimmed, and a blank repo
  // disappears together with its colon.
  const std::vector<Case> cases = {
      {"claude", "example.org", "repo", "alice", "claude@example.org:repo:alice"},
      {"claude", "example.org", "", "alice", "claude@example.org:alice"},
      {" codex ", " example.org ", " ", " bob ", "codex@example.org:bob"},
      {"claude", "", "", "", ""},
      {"", "example.org", "repo", "alice", "example.org:repo:alice"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusIdentity(c.provider, c.domain, c.repo, c.alias), c.want) << c.want;
  }
}

// Spaces alone count as blank on either side, so the separator appears only when both texts have
// content.
TEST(StatusTest, ComposeStatusLine) {
  EXPECT_EQ(ComposeStatusLine("id", "working"), "id · working");
  EXPECT_EQ(ComposeStatusLine(" ", " working "), "working");
  EXPECT_EQ(ComposeStatusLine(" id ", ""), "id");
  EXPECT_EQ(ComposeStatusLine("", ""), "");
}

// One LoopState is changed step by step, so each expectation depends on the assignments before it;
// moving a line changes what is tested.
TEST(StatusTest, RunAndWaitStatus) {
  LoopState s;
  EXPECT_EQ(FormatRunStatus(s), "");  // not working
  s.run_phase = RunPhase::kWorking;
  // Working, but with every other field at its default there is no part to show, not even for the
  // connection.
  EXPECT_EQ(FormatRunStatus(s), "");
  s.claimed_task_ref = " T-7 ";
  s.cumulative_cost_usd = 0.126;
  s.autofeed = true;
  s.next_prompt = "later";
  s.conn_state = ConnectionState::kConnecting;
  // The reference is trimmed, 0.126 is rounded to two decimals, and conn_problem is still empty,
  // which selects the general "reconnecting..." text.
  EXPECT_EQ(FormatRunStatus(s), "task T-7 · $0.13 · autofeed · queued · reconnecting...");
  // The same state with a wait label: the cost and the queued prompt are set but must not appear.
  EXPECT_EQ(FormatWaitStatus("waiting for work", &s),
            "waiting for work · task T-7 · autofeed · reconnecting...");
  s.conn_state = ConnectionState::kStreaming;
  s.autofeed = false;
  // A next prompt of spaces and a cost of zero must both drop their parts.
  s.next_prompt = "  ";
  s.cumulative_cost_usd = 0;
  EXPECT_EQ(FormatRunStatus(s), "task T-7 · streaming");
  EXPECT_EQ(FormatWaitStatus(" next run ", &s), "next run · task T-7 · streaming");
  // The blank label wins although the state still has a task and a connection.
  EXPECT_EQ(FormatWaitStatus("  ", &s), "");
  EXPECT_EQ(FormatWaitStatus("waiting for prompt", nullptr), "waiting for prompt");
}

TEST(StatusTest, ShortRepoName) {
  struct Case {
    std::string first, second, want;
  };
  // "repo" and "word" have no separator and so give no name; with "word" the search moves on to
  // the second candidate. "/" is empty once its suffix is cut, which exercises the guard for empty
  // text.
  const std::vector<Case> cases = {
      {"https://example.org/org/repo.git", "", "repo"},
      {"git@example.org:org/repo.git", "", "repo"},
      {"host:repo", "", "repo"},
      {"C:\\work\\src\\repo", "", "repo"},
      {"/home/me/repo/", "", "repo"},
      {"repo", "", ""},
      {"/", "", ""},
      {"", "/home/me/second", "second"},
      {"word", "/srv/fallback.git", "fallback"},
      {"  ", "  ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortRepoName(c.first, c.second), c.want) << c.first << " | " << c.second;
  }
}

TEST(StatusTest, ParseControlSubmission) {
  struct Case {
    std::string line;
    std::string type, text;
  };
  // Spaces around a command are ignored but those inside it count, as the two-space autofeed row
  // shows. An unknown command keeps its full text, and an empty line is a prompt with empty text.
  const std::vector<Case> cases = {
      {"/quit", "quit", ""},
      {"/exit", "quit", ""},
      {"/stop", "stop", ""},
      {"/wait ", "wait", ""},
      {"  /help", "help", ""},
      {"/autofeed on", "autofeed_on", ""},
      {"/autofeed off", "autofeed_off", ""},
      {"/autofeed  on", "unknown_command", "/autofeed  on"},
      {"/provider  yes please ", "provider_input", "yes please"},
      {"/providerxyz", "provider_input", "xyz"},
      {"/provider", "provider_input", ""},
      {"/frobnicate now", "unknown_command", "/frobnicate now"},
      {"  fix the tests  ", "prompt", "fix the tests"},
      {"", "prompt", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseControlSubmission(c.line), (ControlEvent{c.type, c.text})) << c.line;
  }
}

TEST(StatusTest, InputValueFromLine) {
  struct Case {
    std::string line, label, want;
  };
  // An empty label stands for the default ">> ". The rows cover the label with its trailing space,
  // without it, alone, and absent; the last one also has a tab in front.
  const std::vector<Case> cases = {
      {">> hello", "", "hello"},
      {"  >> hello", ">> ", "hello"},
      {">>hello", "", "hello"},
      {">>", "", ""},
      {"", "", ""},
      {"plain text", "", "plain text"},
      {"you> hi", "you> ", "hi"},
      {"\t you>", "you> ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputValueFromLine(c.line, c.label), c.want) << c.line;
  }
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a directory and
// may reuse file names.
class AttachTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_.path() + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(AttachTest, DroppedPaths) {
  // The upper-case extension makes this an image; the content only has to exist. The hex escape
  // ends at "P", which is not a hex digit.
  std::string image = write("my shot.PNG", "\x89PNG");
  // The C++ literal holds one backslash before the space, as a shell would escape it; the quotes
  // added in the call test both kinds of cleaning together.
  std::string escaped = dir_.path() + "/my\\ shot.PNG";
  auto r = ResolvePromptInput("'" + escaped + "'");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->prompt, "User attached image: " + image);
  EXPECT_EQ(r->images, std::vector<std::string>{image});

  std::string notes = write("notes.txt", "line one\nline two\n\n");
  // The explicit length is needed: as a plain C string the text would end at the zero byte and the
  // file would count as text.
  std::string blob = write("blob.bin", std::string("a\0b", 3));
  std::string other = write("b.jpeg", "x");
  std::filesystem::create_directory(dir_.path() + "/sub");
  // Mixes a text file, an empty line, a binary file, a directory, a quoted image and a plain
  // image. The images come last here but are expected first in the prompt.
  r = ResolvePromptInput(notes + "\n\n" + blob + "\n" + dir_.path() + "/sub\n\"" + other + "\"\n" +
                         image);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->images, (std::vector<std::string>{other, image}));
  EXPECT_EQ(r->prompt, "User attached images:\n- " + other + "\n- " + image +
                           "\n\nUser attached text file: " + notes +
                           "\n----- BEGIN FILE -----\nline one\nline two\n----- END FILE -----" +
                           "\n\nUser attached file: " + blob +
                           "\n\nUser attached directory: " + dir_.path() + "/sub");
}

TEST_F(AttachTest, NotADrop) {
  std::string notes = write("notes.txt", "hi");
  // "/quit" starts like an absolute path and is turned down only because no such file exists, so
  // slash commands are not mistaken for drops.
  const std::vector<std::string> texts = {
      notes + "\n" + dir_.path() + "/missing.txt",  // one path does not exist
      "notes.txt",                                  // relative
      "please read " + notes,
      "   \n  ",
      "/quit",
  };
  for (const auto& t : texts) {
    auto r = ResolvePromptInput(t);
    // Text that is no drop is a successful result with found unset, not an error.
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_FALSE(r->found) << t;
    EXPECT_EQ(r->prompt, "") << t;
  }
}

TEST_F(AttachTest, TextDetectionLooksAtTheFirst4096Bytes) {
  // "é" is two bytes; the 4096th byte is the first half of one, so the cut head is not UTF-8.
  std::string cut = write("cut.txt", std::string(4095, 'a') + "é");
  // Zero bytes after the head do not matter.
  std::string late = write("late.txt", std::string(4096, 'a') + std::string(1, '\0'));
  // The first read returns nothing, and an empty head passes the text check, so an empty file is
  // attached as text with an empty line between the markers.
  std::string empty = write("empty.txt", "");
  auto r = ResolvePromptInput(cut + "\n" + late + "\n" + empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->prompt, "User attached file: " + cut + "\n\nUser attached text file: " + late +
                           "\n----- BEGIN FILE -----\n" + std::string(4096, 'a') +
                           std::string(1, '\0') +
                           "\n----- END FILE -----\n\nUser attached text file: " + empty +
                           "\n----- BEGIN FILE -----\n\n----- END FILE -----");
}

// Only regular files are read, never blocking, and within a bound; anything else is refused
// with a reason the screen shows.
TEST_F(AttachTest, DevicesFifosAndLargeFilesAreRefused) {
  std::string fifo = dir_.path() + "/pipe";
  // Nothing opens the writing end, so a blocking open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit: 1048577 bytes. The head passes as text, so the refusal comes from the
  // check inside the read loop.
  std::string big = write("big.txt", std::string((1 << 20) + 1, 'a'));
  std::string big_image = dir_.path() + "/huge.png";
  {
    // The inner scope closes the stream, so the full size is on disk before the file is checked.
    std::ofstream f(big_image, std::ios::binary);
    // Seeking past the end and writing one byte gives a file of 20971522 bytes, just over the
    // image limit, without writing all of its content.
    f.seekp((20 << 20) + 1);
    f << 'x';
  }
  struct Case {
    std::string path;
    std::string want;
  };
  // The devices and the pipe have no image extension and take the text path; they must be refused
  // before any read, as /dev/zero would never reach an end.
  const Case cases[] = {
      {"/dev/zero", "/dev/zero is not a regular file; only files can be attached"},
      {"/dev/null", "/dev/null is not a regular file; only files can be attached"},
      {fifo, fifo + " is not a regular file; only files can be attached"},
      {big, big + " is larger than 1 MiB, the limit for a text file"},
      {big_image, big_image + " is larger than 20 MiB, the limit for an image"},
  };
  for (const auto& c : cases) {
    auto r = ResolvePromptInput(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A large file that is not text is attached by name: only its head is read.
  std::string blob = write("big.bin", std::string(2 << 20, '\0'));
  auto r = ResolvePromptInput(blob);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->prompt, "User attached file: " + blob);
}

// Only the wording is tested; the paths are not looked up, so they need not exist.
TEST(StatusTest, FormatAttachedImagePrompt) {
  EXPECT_EQ(FormatAttachedImagePrompt({"/a.png"}), "User attached image: /a.png");
  EXPECT_EQ(FormatAttachedImagePrompt({"/a.png", "/b.gif"}),
            "User attached images:\n- /a.png\n- /b.gif");
}

}  // namespace
}  // namespace runner
