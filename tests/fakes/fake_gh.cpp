// A stand-in for the GitHub command-line program, for tests of template forks. It understands
// one command, `gh repo fork OWNER/REPO --clone --default-branch-only -- <git clone args...>`,
// and answers it by cloning $FAKE_GH_ROOT/OWNER/REPO (a local repository) with those arguments.
// Each invocation is appended as one line to $FAKE_GH_LOG when that is set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("FAKE_GH_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
  }
  if (args.size() < 3 || args[0] != "repo" || args[1] != "fork") {
    std::fprintf(stderr, "fake gh: unsupported command\n");
    return 2;
  }
  const char* root = std::getenv("FAKE_GH_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "fake gh: FAKE_GH_ROOT is not set\n");
    return 2;
  }
  std::vector<std::string> git{"git", "clone", "--", "file://" + std::string(root) + "/" + args[2]};
  bool after_dash = false;
  std::vector<std::string> extra;
  for (size_t i = 3; i < args.size(); ++i) {
    if (after_dash) extra.push_back(args[i]);
    if (args[i] == "--") after_dash = true;
  }
  // git reads options before "--": move them there, the destination after the source.
  std::vector<std::string> cmd{"git", "clone"};
  std::string dest;
  for (const auto& e : extra) {
    if (e.starts_with("-") || (!cmd.empty() && cmd.back() == "--depth")) {
      cmd.push_back(e);
    } else {
      dest = e;
    }
  }
  cmd.push_back("--");
  cmd.push_back(git[3]);
  if (!dest.empty()) cmd.push_back(dest);
  std::vector<char*> c;
  for (auto& s : cmd) c.push_back(s.data());
  c.push_back(nullptr);
  ::execvp("git", c.data());
  std::perror("fake gh: exec git");
  return 127;
}
