// Where a workflow tells the user what they should know but that does not end it: a step skipped,
// a file left behind, progress through a slow step. The command program writes these lines to
// standard error (or into its JSON output); tests collect them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace workspace {

class Report {
 public:
  virtual ~Report() = default;
  // Something went less well than asked; the workflow goes on. One line, no trailing newline.
  virtual void Warn(std::string_view line) = 0;
  // Progress or a result worth a line. One line, no trailing newline.
  virtual void Info(std::string_view line) = 0;
  // Shown only with --debug.
  virtual void Debug(std::string_view /*line*/) {}
};

// Keeps every line, in order (tests, and commands that gather them into JSON).
class CollectedReport : public Report {
 public:
  void Warn(std::string_view line) override { warnings.emplace_back(line); }
  void Info(std::string_view line) override { infos.emplace_back(line); }
  void Debug(std::string_view line) override { debugs.emplace_back(line); }

  std::vector<std::string> warnings;
  std::vector<std::string> infos;
  std::vector<std::string> debugs;
};

// Drops every line.
class SilentReport : public Report {
 public:
  void Warn(std::string_view) override {}
  void Info(std::string_view) override {}
};

}  // namespace workspace
