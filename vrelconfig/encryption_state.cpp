/*
 * Reads, edits and writes the list of encryption keys that a directory holds as YAML. Loading
 * checks ownership, parses the text and decodes the records; saving builds the document in a fixed
 * field order and replaces the file atomically. Lookups and edits work on the in-memory state
 * between the two. Loading, upserting and saving share one normalising step, so after each of them
 * the key ids are trimmed, non-blank and unique. File names for a key are derived from its id
 * alone.
 */
#include "vrelconfig/encryption_state.h"

#include "base/fs.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/runtime_tracking.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/encoding/atomic_file.h"

namespace vrelconfig {
namespace {

// A text field added to the record has to be listed here, in decodeRecord and in
// SaveEncryptionKeyStateTo, or it keeps its outer blanks or is lost on a save.
void trimRecord(EncryptionKeyRecord& r) {
  for (std::string* f : {&r.key_id, &r.public_key, &r.private_key_path, &r.assertion_path,
                         &r.created_at, &r.not_before, &r.expires_at, &r.published_at}) {
    *f = Trimmed(*f);
  }
}

// Rebuilds the list in its old order, dropping blank key ids and keeping the first of equal ones.
// Ids are compared after trimming, so " k1 " following "k1" counts as a duplicate. The active key
// id is only trimmed and may name no record.
void normalize(EncryptionKeyState& s) {
  s.active_key_id = Trimmed(s.active_key_id);
  std::vector<EncryptionKeyRecord> kept;
  for (EncryptionKeyRecord r : s.keys) {
    trimRecord(r);
    if (r.key_id.empty()) continue;
    bool dup = false;
    for (const EncryptionKeyRecord& k : kept) dup = dup || k.key_id == r.key_id;
    if (!dup) kept.push_back(std::move(r));
  }
  // The list is replaced, so pointers handed out earlier by RecordForKeyID no longer hold.
  s.keys = std::move(kept);
}

bool fileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The file-name base of a key id: "sha256-" and the id's digest with every run of other
// characters turned into one "_", or "unknown" when nothing usable is left.
std::string keyFileBase(std::string_view key_id) {
  std::string id = Trimmed(key_id);
  std::string_view rest = id;
  if (rest.starts_with("sha256:")) rest.remove_prefix(7);
  std::string out;
  bool in_run = false;
  for (char c : rest) {
    if (fileNameChar(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      // Only the first character of a run adds a "_": "ab+/+cd/e" becomes "ab_cd_e".
      out += '_';
      in_run = true;
    }
  }
  // Strips dots, underscores and dashes from both ends, so "../../etc", by now ".._.._etc", gives
  // "sha256-etc". No slash or leading dot survives into the file name.
  size_t b = out.find_first_not_of("._-");
  if (b == std::string::npos) return "unknown";
  size_t e = out.find_last_not_of("._-");
  return "sha256-" + out.substr(b, e - b + 1);
}

base::Result<EncryptionKeyRecord> decodeRecord(const YAML::Node& node) {
  EncryptionKeyRecord r;
  TRY(yamldoc::DecodeTextFields(node, "EncryptionKeyRecord",
                                {{"key_id", &r.key_id},
                                 {"public_key", &r.public_key},
                                 {"private_key_path", &r.private_key_path},
                                 {"assertion_path", &r.assertion_path},
                                 {"created_at", &r.created_at},
                                 {"not_before", &r.not_before},
                                 {"expires_at", &r.expires_at},
                                 {"published_at", &r.published_at}}));
  return r;
}

}  // namespace

EncryptionKeyRecord* EncryptionKeyState::RecordForKeyID(std::string_view key_id) {
  std::string want = Trimmed(key_id);
  // A blank id must not match, or a state without an active key could return a record whose own id
  // is still blank.
  if (want.empty()) return nullptr;
  for (EncryptionKeyRecord& r : keys) {
    if (Trimmed(r.key_id) == want) return &r;
  }
  return nullptr;
}

const EncryptionKeyRecord* EncryptionKeyState::RecordForKeyID(std::string_view key_id) const {
  return const_cast<EncryptionKeyState*>(this)->RecordForKeyID(key_id);
}

EncryptionKeyRecord* EncryptionKeyState::ActiveRecord() { return RecordForKeyID(active_key_id); }

const EncryptionKeyRecord* EncryptionKeyState::ActiveRecord() const {
  return RecordForKeyID(active_key_id);
}

// The whole record is overwritten, not merged: a field left empty in the new one clears the old
// value.
void EncryptionKeyState::UpsertRecord(EncryptionKeyRecord record) {
  trimRecord(record);
  bool replaced = false;
  for (EncryptionKeyRecord& r : keys) {
    if (Trimmed(r.key_id) == record.key_id) {
      r = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) keys.push_back(std::move(record));
  normalize(*this);
}

std::string WorktreeEncryptionStatePath(std::string_view dir) { return EncryptionStateFile(dir); }

std::string WorktreeEncryptionPrivateKeyRelativePath(std::string_view key_id) {
  return EncryptionKeyRelativePath(keyFileBase(key_id) + ".x25519.key");
}

std::string WorktreeEncryptionAssertionRelativePath(std::string_view key_id) {
  return EncryptionKeyRelativePath(keyFileBase(key_id) + ".assertion.json");
}

base::Result<EncryptionKeyState> LoadEncryptionKeyStateFrom(const std::string& path) {
  TRY(EnsureRuntimeStateFileOwned(path));
  std::string data = TRY(base::ReadFile(path));
  YAML::Node node = TRY(yamldoc::Parse(data));
  EncryptionKeyState state;
  TRY(yamldoc::DecodeTextFields(node, "EncryptionKeyState",
                                {{"active_key_id", &state.active_key_id}}));
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (yamldoc::KeyText(entry.first) != "keys") continue;
      const YAML::Node& list = entry.second;
      // A keys entry with no value counts as an empty list; other kinds that are not a list are an
      // error.
      if (list.IsNull()) continue;
      if (!list.IsSequence()) return base::Fail(yamldoc::KindError(list, "[]EncryptionKeyRecord"));
      for (const auto& item : list) state.keys.push_back(TRY(decodeRecord(item)));
    }
  }
  normalize(state);
  return state;
}

base::Result<void> SaveEncryptionKeyStateTo(const std::string& path, EncryptionKeyState* state) {
  if (state == nullptr) return base::Fail("nil encryption key state");
  normalize(*state);
  yamldoc::Value doc = yamldoc::Value::Map();
  doc.SetIfNotEmpty("active_key_id", state->active_key_id);
  // An empty list is left out, so a state with nothing in it is written as "{}".
  if (!state->keys.empty()) {
    yamldoc::Value list = yamldoc::Value::Seq();
    for (const EncryptionKeyRecord& r : state->keys) {
      yamldoc::Value item = yamldoc::Value::Map();
      item.Set("key_id", r.key_id);
      item.Set("public_key", r.public_key);
      item.Set("private_key_path", r.private_key_path);
      item.SetIfNotEmpty("assertion_path", r.assertion_path);
      item.Set("created_at", r.created_at);
      item.Set("not_before", r.not_before);
      item.Set("expires_at", r.expires_at);
      item.SetIfNotEmpty("published_at", r.published_at);
      list.Push(std::move(item));
    }
    doc.Set("keys", std::move(list));
  }
  std::string text = TRY(doc.Encode());
  return vrelid::atomicWriteFileMode(path, WithOneNewline(text), 0600);
}

}  // namespace vrelconfig
