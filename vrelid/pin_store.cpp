/*
 * Keeps a two-way record of pins in memory and moves it to and from a YAML file. Pins maps a pin
 * key to its details, and Addresses maps an address back to the pin key, so an operation that
 * changes one map usually has to adjust the other. Loading parses the text, refuses duplicate
 * keys, then fills both maps; saving writes both maps out again through an emitter. StorePin and
 * RemoveAddress change memory only, so a caller must call Save for the change to last. CheckPin
 * answers from Addresses alone.
 */
#include "vrelid/pin_store.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "base/strings.h"
#include "vrelid/atomic_file.h"
#include "vrelid/fs.h"

namespace vrelid {
namespace {

std::string yamlPos(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return "yaml";
  return fmt::format("yaml: line {}", m.line + 1);
}

// A key written twice in one mapping is refused anywhere in the document.
base::Result<void> rejectDuplicateKeys(const YAML::Node& n) {
  if (n.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : n) {
      // Keys are compared by their scalar text, so 1 and "1" in one mapping count as the same key.
      // The set is local to this mapping, which lets the same key appear again in a nested or
      // neighbouring one.
      if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
        return base::Fail(fmt::format("{}: mapping key {} already defined", yamlPos(kv.first),
                                      base::Quote(kv.first.Scalar())));
      }
      TRY(rejectDuplicateKeys(kv.second));
    }
  } else if (n.IsSequence()) {
    for (const auto& item : n) TRY(rejectDuplicateKeys(item));
  }
  return {};
}

// The text of a scalar member; null reads as empty text.
base::Result<std::string> scalarText(const YAML::Node& n, std::string_view what) {
  // IsDefined must be asked first, because yaml-cpp throws when an undefined node is used for its
  // contents.
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (!n.IsScalar()) {
    return base::Fail(fmt::format("{}: cannot unmarshal a {} into {} (text)", yamlPos(n),
                                  n.IsMap() ? "mapping" : "sequence", what));
  }
  return n.Scalar();
}

base::Result<void> requireMapOrNull(const YAML::Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull() || n.IsMap()) return {};
  return base::Fail(fmt::format("{}: cannot unmarshal {} into {} (mapping)", yamlPos(n),
                                n.IsScalar() ? base::Quote(n.Scalar()) : "a sequence", what));
}

base::Result<Pin> decodePin(const YAML::Node& n) {
  TRY(requireMapOrNull(n, "pin"));
  Pin p;
  // A null pin is accepted and gives a Pin with default fields, so a key with nothing after it
  // still creates an entry.
  if (!n.IsMap()) return p;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    std::string* field = nullptr;
    if (key == "address") field = &p.Address;
    if (key == "handle") field = &p.Handle;
    if (key == "stable_id") field = &p.StableID;
    if (key == "did_key") field = &p.DIDKey;
    if (key == "first_seen") field = &p.FirstSeen;
    if (key == "last_seen") field = &p.LastSeen;
    if (key == "server") field = &p.Server;
    if (field == nullptr) continue;  // unknown members are ignored
    *field = TRY(scalarText(kv.second, key));
  }
  return p;
}

base::Result<void> decodeStore(const std::string& data, PinStore& store) {
  YAML::Node root;
  try {
    root = YAML::Load(data);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("yaml: {}", e.what()));
  }
  // This has to run before the maps are filled: the assignments below would let a later duplicate
  // silently replace the earlier one.
  TRY(rejectDuplicateKeys(root));
  TRY(requireMapOrNull(root, "pin store"));
  // An empty document loads as null, which leaves the store empty and is no error.
  if (!root.IsMap()) return {};
  for (const auto& top : root) {
    if (!top.first.IsScalar()) continue;
    const std::string& key = top.first.Scalar();
    if (key == "pins") {
      TRY(requireMapOrNull(top.second, "pins"));
      if (!top.second.IsMap()) continue;
      for (const auto& kv : top.second) {
        std::string pin_key = TRY(scalarText(kv.first, "pin key"));
        // Pins and Addresses are loaded as written and not compared with each other. Code that
        // uses both must therefore cope with an entry in one that has no partner in the other.
        store.Pins[pin_key] = TRY(decodePin(kv.second));
      }
    } else if (key == "addresses") {
      TRY(requireMapOrNull(top.second, "addresses"));
      if (!top.second.IsMap()) continue;
      for (const auto& kv : top.second) {
        std::string address = TRY(scalarText(kv.first, "address"));
        store.Addresses[address] = TRY(scalarText(kv.second, "pin key"));
      }
    }
  }
  return {};
}

// Handle, StableID and DIDKey are left out when empty, while the other members are written even as
// empty text. Nothing is lost, since decodePin leaves a missing member empty.
void emitPin(YAML::Emitter& out, const Pin& p) {
  out << YAML::BeginMap;
  out << YAML::Key << "address" << YAML::Value << p.Address;
  if (!p.Handle.empty()) out << YAML::Key << "handle" << YAML::Value << p.Handle;
  if (!p.StableID.empty()) out << YAML::Key << "stable_id" << YAML::Value << p.StableID;
  if (!p.DIDKey.empty()) out << YAML::Key << "did_key" << YAML::Value << p.DIDKey;
  out << YAML::Key << "first_seen" << YAML::Value << p.FirstSeen;
  out << YAML::Key << "last_seen" << YAML::Value << p.LastSeen;
  out << YAML::Key << "server" << YAML::Value << p.Server;
  out << YAML::EndMap;
}

}  // namespace

std::string_view PinResultString(PinResult r) {
  switch (r) {
    case PinResult::kNew:
      return "new";
    case PinResult::kOK:
      return "ok";
    case PinResult::kMismatch:
      return "mismatch";
    case PinResult::kSkipped:
      return "skipped";
  }
  // Reached only for a value outside the listed enumerators, for instance one made by a cast.
  return "";
}

base::Result<std::shared_ptr<PinStore>> LoadPinStore(const std::string& path) {
  auto store = std::make_shared<PinStore>();
  auto data = ReadFile(path);
  if (!data) {
    // A file that does not exist yet is a normal first run and yields an empty store. Other read
    // errors are passed on, so that an unreadable file is not mistaken for an empty one and then
    // overwritten by Save.
    if (IsNotExist(data.error())) return store;
    return base::Fail(data.error());
  }
  TRY(decodeStore(*data, *store));
  return store;
}

base::Result<void> PinStore::Save(const std::string& path) const {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "pins" << YAML::Value;
  // Flow style applies to the next group only, so an empty map is written as {} while the filled
  // ones stay in block style.
  if (Pins.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [key, pin] : Pins) {
    out << YAML::Key << key << YAML::Value;
    emitPin(out, pin);
  }
  out << YAML::EndMap;
  out << YAML::Key << "addresses" << YAML::Value;
  if (Addresses.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [address, key] : Addresses) {
    out << YAML::Key << address << YAML::Value << key;
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter records mistakes instead of throwing, so this check must come before its text is
  // used; otherwise a broken document could replace the good file.
  if (!out.good()) return base::Fail(fmt::format("yaml: {}", out.GetLastError()));
  std::string data(out.c_str(), out.size());
  data.push_back('\n');
  // Mode 0600 lets only the owning user read and write the file.
  return atomicWriteFileMode(path, data, 0600);
}

void PinStore::StorePin(const std::string& pin_key, const std::string& address,
                        const std::string& handle, const std::string& server) {
  StorePin(pin_key, address, handle, server, base::SystemNow());
}

// For a known key this updates LastSeen, Handle and Server and leaves FirstSeen, StableID and
// DIDKey alone. An empty handle therefore clears the stored one. For a new key both times get the
// same stamp.
void PinStore::StorePin(const std::string& pin_key, const std::string& address,
                        const std::string& handle, const std::string& server, base::SysTime now) {
  std::string stamp = base::FormatRFC3339(now);
  auto it = Pins.find(pin_key);
  if (it != Pins.end()) {
    Pin& pin = it->second;
    if (pin.Address != address) {
      // The old address must leave the index before pin.Address is overwritten, because that field
      // tells which entry to drop. Without this, CheckPin would still find the pin under the
      // address it has left.
      Addresses.erase(pin.Address);
      Addresses[address] = pin_key;
      pin.Address = address;
    }
    pin.LastSeen = stamp;
    pin.Handle = handle;
    pin.Server = server;
    return;
  }
  Pins[pin_key] = Pin{.Address = address,
                      .Handle = handle,
                      .FirstSeen = stamp,
                      .LastSeen = stamp,
                      .Server = server};
  Addresses[address] = pin_key;
}

bool PinStore::RemoveAddress(const std::string& address) {
  bool removed = false;
  if (auto idx = Addresses.find(address); idx != Addresses.end()) {
    // Copied because erasing the index entry on the next line destroys the string it refers to.
    std::string key = idx->second;
    Addresses.erase(idx);
    // A pin that has moved to another address stays; then only the index entry goes.
    if (auto pin = Pins.find(key); pin != Pins.end() && pin->second.Address == address) {
      Pins.erase(pin);
    }
    removed = true;
  }
  // The index names one key per address, but several pins may carry the same address. After
  // storing k1 and then k2 under address a, the index says k2 while k1 still has Address a: the
  // lookup above removes k2 and this scan removes k1.
  for (auto it = Pins.begin(); it != Pins.end();) {
    if (it->second.Address != address) {
      ++it;
      continue;
    }
    if (auto idx = Addresses.find(address); idx != Addresses.end() && idx->second == it->first) {
      Addresses.erase(idx);
    }
    it = Pins.erase(it);
    removed = true;
  }
  return removed;
}

// Compares the key with the one indexed for the address and changes nothing. With a indexed to k1,
// asking for a with k1 gives kOK, a with k2 gives kMismatch, and an address not in the index gives
// kNew. The lifetime word must match "ephemeral" exactly, and it skips the lookup even for a
// pinned address.
PinResult PinStore::CheckPin(const std::string& address, const std::string& pin_key,
                             std::string_view lifetime) const {
  if (lifetime == "ephemeral") return PinResult::kSkipped;
  auto it = Addresses.find(address);
  if (it == Addresses.end()) return PinResult::kNew;
  return it->second == pin_key ? PinResult::kOK : PinResult::kMismatch;
}

}  // namespace vrelid
