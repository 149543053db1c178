/*
 * Turns a domain, or a domain and team name, into a file path in the user's home directory and
 * keeps private keys and controller metadata there. Names are parsed before they become part of a
 * path, so a bad one fails before a file is touched. Loads and existence checks build both the
 * current and the older path and turn to the older one only when the current file is absent, while
 * saves build the current path alone. A key file stores just the seed in a PEM block, and loading
 * derives the full private key from it again. No state is held between calls, so HOME is looked up
 * afresh each time.
 */
#include "vrelconfig/user_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelconfig/fs_util.h"
#include "vrelconfig/layout.h"
#include "vrelconfig/text_util.h"
#include "vrelconfig/yaml_doc.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/keys.h"
#include "vrelid/crypto/pem.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/identity/identifier_types.h"
#include "vrelid/identity/identifiers.h"

namespace vrelconfig {
namespace {

// An empty HOME is treated like an unset one, so callers do not receive an empty root to join
// paths onto.
base::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home);
}

// Takes the root as a result so that callers can pass DefaultUserStateDir() straight in; a failed
// root is returned before anything is joined. Root "/h/.vrelid" with parts "controllers" and
// "a.key" gives "/h/.vrelid/controllers/a.key".
base::Result<std::string> pathUnder(const base::Result<std::string>& root,
                                    std::initializer_list<std::string_view> parts) {
  // Not TRY on a by-value parameter: GCC 12 at -O2 takes the moved error for uninitialised.
  if (!root) return base::Fail(root.error());
  std::string out = *root;
  for (std::string_view p : parts) out = JoinPath({out, p});
  return out;
}

// A domain or team name used as one file name: only the value types' forms, so nothing can
// reach another folder.
base::Result<std::string> checkedDomain(std::string_view domain) {
  // The parsed form is returned, not the argument, so " Example.Test. " and "example.test" lead to
  // the same file.
  return TRY(vrelid::Domain::Parse(domain)).String();
}

base::Result<std::string> checkedTeamName(std::string_view team_name) {
  return TRY(vrelid::TeamName::Parse(team_name)).String();
}

// The file at `fresh`, or at `older` only when `fresh` does not exist.
base::Result<std::string> readWithFallback(const std::string& fresh, const std::string& older) {
  // A current file that exists but cannot be read returns its error here. Falling back in that
  // case would quietly hand out an old key in place of the current one.
  auto data = base::ReadFile(fresh);
  if (data || !base::IsNotExist(data.error())) return data;
  auto old = base::ReadFile(older);
  // Missing in both places: the error names where the file belongs now, not the older place.
  if (!old && base::IsNotExist(old.error())) return data;
  // This is either the older file's contents or a failure other than absence, such as a denied
  // permission, which is passed on unchanged.
  return old;
}

// Only ENOENT counts as "no". Other failures, such as a denied folder, stay errors so that a
// caller does not take an unreachable key for a missing one.
base::Result<bool> statExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathErrorOf("stat", path, errno));
}

base::Result<bool> existsWithFallback(const std::string& fresh, const std::string& older) {
  // TRY leaves with a stat failure on the current path, so the older place is tried only after a
  // definite "no".
  if (TRY(statExists(fresh))) return true;
  return statExists(older);
}

// `kind` serves only the messages. The checks go from the outside in, so text without a PEM block
// is reported as such and not as a wrong type or size.
base::Result<std::string> decodeKeyFile(std::string_view data, std::string_view kind) {
  auto block = vrelid::PemDecodeFirst(data);
  if (!block) return base::Fail(base::Errorf("no PEM block in {} key", kind));
  if (block->type != vrelid::kPrivateKeyPEMType) {
    return base::Fail(base::Errorf("unexpected {} key PEM type", kind));
  }
  // The length must match before the seed is used. A block of the right type that holds a whole
  // 64-byte private key is refused here.
  if (block->bytes.size() != vrelid::kEd25519SeedSize) {
    return base::Fail(base::Errorf("invalid {} key seed size", kind));
  }
  // The public half is computed from the seed, which is why the file does not need to store it.
  return vrelid::Ed25519PrivateKeyFromSeed(block->bytes);
}

base::Result<void> saveKeyFile(const std::string& path, std::string_view private_key,
                               std::string_view kind) {
  // Tested apart from the size, so that a key that was never set reads as "nil" and not as "size
  // 0".
  if (private_key.empty()) return base::Fail(base::Errorf("nil {} key", kind));
  if (private_key.size() != vrelid::kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("invalid {} key size {}", kind, private_key.size()));
  }
  // The 64-byte form is the seed followed by the public key, so the leading part is enough for
  // decodeKeyFile to rebuild the whole.
  std::string pem = vrelid::PemEncode(vrelid::kPrivateKeyPEMType,
                                      private_key.substr(0, vrelid::kEd25519SeedSize));
  // A lost key cannot be generated again, so this write asks for kSyncWithDir, whereas the
  // metadata write takes the default.
  return vrelid::atomicWriteFileMode(path, pem, 0600, base::FileSync::kSyncWithDir);
}

// `ext` includes its dot, so one helper serves both the ".key" and the ".yaml" file. Only the
// loading and existence calls use it.
base::Result<std::string> olderControllerPath(std::string_view domain, std::string_view ext) {
  std::string d = TRY(checkedDomain(domain));
  return PathInUserState({kControllersDirName, d + std::string(ext)});
}

base::Result<std::string> olderTeamKeyPath(std::string_view domain, std::string_view team_name) {
  std::string d = TRY(checkedDomain(domain));
  std::string n = TRY(checkedTeamName(team_name));
  return PathInUserState({kTeamKeysDirName, d, n + ".key"});
}

}  // namespace

base::Result<std::string> DefaultUserStateDir() {
  std::string home = TRY(homeDir());
  return UserStateDirIn(home);
}

base::Result<std::string> DefaultVRELIDStateDir() {
  std::string home = TRY(homeDir());
  return VRELIDStateDirIn(home);
}

base::Result<std::string> PathInUserState(std::initializer_list<std::string_view> parts) {
  return pathUnder(DefaultUserStateDir(), parts);
}

base::Result<std::string> PathInVRELIDState(std::initializer_list<std::string_view> parts) {
  return pathUnder(DefaultVRELIDStateDir(), parts);
}

// Cannot report a bad name, unlike checkedDomain, so use ControllerKeyPath or its siblings when
// the result has to become a file name.
std::string NormalizeDomain(std::string_view domain) { return vrelid::canonicalizeDomain(domain); }

base::Result<std::string> ControllerKeyPath(std::string_view domain) {
  std::string d = TRY(checkedDomain(domain));
  return PathInVRELIDState({kControllersDirName, d + ".key"});
}

base::Result<std::string> ControllerMetaPath(std::string_view domain) {
  std::string d = TRY(checkedDomain(domain));
  return PathInVRELIDState({kControllersDirName, d + ".yaml"});
}

base::Result<bool> ControllerKeyExists(std::string_view domain) {
  std::string fresh = TRY(ControllerKeyPath(domain));
  std::string older = TRY(olderControllerPath(domain, ".key"));
  return existsWithFallback(fresh, older);
}

base::Result<std::string> LoadControllerKey(std::string_view domain) {
  std::string fresh = TRY(ControllerKeyPath(domain));
  std::string older = TRY(olderControllerPath(domain, ".key"));
  std::string data = TRY(readWithFallback(fresh, older));
  return decodeKeyFile(data, "controller");
}

base::Result<void> SaveControllerKey(std::string_view domain, std::string_view private_key) {
  // Comes before the path is built, so an empty key is reported as such even when the domain is
  // bad too.
  if (private_key.empty()) return base::Fail("nil controller key");
  std::string path = TRY(ControllerKeyPath(domain));
  return saveKeyFile(path, private_key, "controller");
}

base::Result<ControllerMeta> LoadControllerMeta(std::string_view domain) {
  std::string fresh = TRY(ControllerMetaPath(domain));
  std::string older = TRY(olderControllerPath(domain, ".yaml"));
  std::string data = TRY(readWithFallback(fresh, older));
  YAML::Node node = TRY(yamldoc::Parse(data));
  ControllerMeta meta;
  TRY(yamldoc::DecodeTextFields(node, "ControllerMeta",
                                {{"domain", &meta.domain},
                                 {"controller_did", &meta.controller_did},
                                 {"registry_url", &meta.registry_url},
                                 {"created_at", &meta.created_at}}));
  return meta;
}

// `domain` only picks the file. meta.domain is written as given and not compared with it, so the
// caller keeps the two in step.
base::Result<void> SaveControllerMeta(std::string_view domain, const ControllerMeta& meta) {
  std::string path = TRY(ControllerMetaPath(domain));
  yamldoc::Value doc = yamldoc::Value::Map();
  doc.Set("domain", meta.domain);
  doc.Set("controller_did", meta.controller_did);
  doc.Set("registry_url", meta.registry_url);
  doc.Set("created_at", meta.created_at);
  std::string text = TRY(doc.Encode());
  return vrelid::atomicWriteFileMode(path, WithOneNewline(text), 0600);
}

// Each domain has its own folder, so equal team names under two domains do not share a key file.
base::Result<std::string> TeamKeyPath(std::string_view domain, std::string_view team_name) {
  std::string d = TRY(checkedDomain(domain));
  std::string n = TRY(checkedTeamName(team_name));
  return PathInVRELIDState({kTeamKeysDirName, d, n + ".key"});
}

base::Result<bool> TeamKeyExists(std::string_view domain, std::string_view team_name) {
  std::string fresh = TRY(TeamKeyPath(domain, team_name));
  std::string older = TRY(olderTeamKeyPath(domain, team_name));
  return existsWithFallback(fresh, older);
}

base::Result<std::string> LoadTeamKey(std::string_view domain, std::string_view team_name) {
  std::string fresh = TRY(TeamKeyPath(domain, team_name));
  std::string older = TRY(olderTeamKeyPath(domain, team_name));
  std::string data = TRY(readWithFallback(fresh, older));
  return decodeKeyFile(data, "team");
}

base::Result<void> SaveTeamKey(std::string_view domain, std::string_view team_name,
                               std::string_view private_key) {
  if (private_key.empty()) return base::Fail("nil team key");
  std::string path = TRY(TeamKeyPath(domain, team_name));
  return saveKeyFile(path, private_key, "team");
}

}  // namespace vrelconfig
