// The YAML state files: any text decodes or fails cleanly, and whatever decodes is written back
// in a form that decodes to the same record. The writer's quoting is checked on its own too:
// any text stored as a key or a value reads back as itself.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "fuzz/fuzz_target.h"
#include "vrelconfig/encryption_state.h"
#include "vrelconfig/identity.h"
#include "vrelconfig/team_state.h"
#include "vrelconfig/workspace.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/identity/pin_store.h"

namespace {

namespace yamldoc = vrelconfig::yamldoc;

std::filesystem::path scratchDir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The file that records read only from files go through; removed again before the input is
// done. Memory-backed where the system has it: the writers sync every file they write, which on
// a disk would slow the fuzzer a hundredfold.
class ScratchFile {
 public:
  ScratchFile()
      : path_((scratchDir() / ("vrel-fuzz-yaml-" + std::to_string(getpid()) + ".yaml")).string()) {}
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& Write(std::string_view text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void checkQuoting(std::string_view text) {
  auto doc = yamldoc::Value::Map();
  doc.Set("k", std::string(text));
  doc.Set(std::string(text), "v");
  auto encoded = doc.Encode();
  if (!encoded) return;     // text YAML cannot hold (invalid UTF-8)
  if (text == "k") return;  // the duplicate key is refused, rightly
  auto node = yamldoc::Parse(*encoded);
  FUZZ_CHECK(node.has_value(), *encoded);
  FUZZ_CHECK(node->IsMap() && node->size() == 2, *encoded);
  auto it = node->begin();
  auto value = yamldoc::Text(it->second);
  FUZZ_CHECK(value && *value == text, *encoded);
  ++it;
  FUZZ_CHECK(yamldoc::KeyText(it->first) == text, *encoded);
}

}  // namespace

VREL_FUZZ_TARGET(yaml_state) {
  if (auto id = vrelconfig::DecodeWorktreeIdentityYAML(input)) {
    auto text = vrelconfig::EncodeWorktreeIdentityYAML(*id);
    if (text) {
      auto again = vrelconfig::DecodeWorktreeIdentityYAML(*text);
      FUZZ_CHECK(again && *again == *id, *text);
    }
  }
  if (auto state = vrelconfig::DecodeTeamStateYAML(input)) {
    auto text = vrelconfig::EncodeTeamStateYAML(*state);
    if (text) {
      auto again = vrelconfig::DecodeTeamStateYAML(*text);
      FUZZ_CHECK(again && *again == *state, *text);
    }
  }
  if (auto ws = vrelconfig::DecodeWorktreeWorkspaceYAML(input)) {
    auto text = vrelconfig::EncodeWorktreeWorkspaceYAML(*ws);
    if (text) {
      auto again = vrelconfig::DecodeWorktreeWorkspaceYAML(*text);
      FUZZ_CHECK(again && *again == *ws, *text);
    }
  }

  ScratchFile file;
  if (auto state = vrelconfig::LoadEncryptionKeyStateFrom(file.Write(input))) {
    auto copy = *state;
    if (vrelconfig::SaveEncryptionKeyStateTo(file.path(), &copy)) {
      auto again = vrelconfig::LoadEncryptionKeyStateFrom(file.path());
      FUZZ_CHECK(again && *again == copy, "encryption state does not read back");
    }
  }
  // The pin store's writer replaces invalid UTF-8 (which no identity or address holds) with
  // U+FFFD, so only valid text must read back exactly.
  if (auto pins = vrelid::LoadPinStore(file.Write(input)); pins && base::ValidUTF8(input)) {
    if ((*pins)->Save(file.path())) {
      auto again = vrelid::LoadPinStore(file.path());
      FUZZ_CHECK(
          again && (*again)->pins == (*pins)->pins && (*again)->addresses == (*pins)->addresses,
          "pin store does not read back");
    }
  }
  (void)vrelconfig::LoadLegacySingleTeamWorkspaceFrom(file.Write(input));

  checkQuoting(input);
}
