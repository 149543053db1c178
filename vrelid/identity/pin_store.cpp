/*
 * Reads pins from a YAML file into two maps, updates them as identities are seen, and writes them
 * back. One map leads from pin key to pin, the other from address to pin key, and an update has to
 * keep both in step. Changes are also noted in the unsaved sets, which let ReplaceKeepingUnsaved
 * lay them over a newer copy of the file. A caller normally uses CheckPin before StorePin, then
 * Save, and MarkSaved once that succeeded. Nothing here takes the mutex; that is up to the caller.
 */
#include "vrelid/identity/pin_store.h"

#include <yaml-cpp/yaml.h>

#include "base/fs.h"
#include "base/strings.h"
#include "vrelid/encoding/atomic_file.h"
#include "vrelid/encoding/yaml_load.h"

namespace vrelid {
namespace {

// The parser counts lines from 0, so 1 is added for people. A node without a position gives plain
// "yaml".
std::string yamlPos(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return "yaml";
  return fmt::format("yaml: line {}", m.line + 1);
}

// The text of a scalar member; null reads as empty text.
base::Result<std::string> scalarText(const YAML::Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (!n.IsScalar()) {
    return base::Fail(fmt::format("{}: cannot unmarshal a {} into {} (text)", yamlPos(n),
                                  n.IsMap() ? "mapping" : "sequence", what));
  }
  // This is the text as parsed, without type conversion: an unquoted 5 or true reads as "5" or
  // "true".
  return n.Scalar();
}

// Null passes so that a bare `pins:` line counts as an empty section. Callers must still test
// IsMap before iterating, since success does not mean there is a map.
base::Result<void> requireMapOrNull(const YAML::Node& n, std::string_view what) {
  if (!n.IsDefined() || n.IsNull() || n.IsMap()) return {};
  return base::Fail(fmt::format("{}: cannot unmarshal {} into {} (mapping)", yamlPos(n),
                                n.IsScalar() ? base::Quote(n.Scalar()) : "a sequence", what));
}

base::Result<Pin> decodePin(const YAML::Node& n) {
  TRY(requireMapOrNull(n, "pin"));
  Pin p;
  if (!n.IsMap()) return p;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    // Points at the member to fill, so the conversion and its error handling are written once. A
    // list under `handle` then fails with "cannot unmarshal a sequence into handle (text)".
    std::string* field = nullptr;
    if (key == "address") field = &p.address;
    if (key == "handle") field = &p.handle;
    if (key == "stable_id") field = &p.stable_id;
    if (key == "did_key") field = &p.did_key;
    if (key == "first_seen") field = &p.first_seen;
    if (key == "last_seen") field = &p.last_seen;
    if (key == "server") field = &p.server;
    if (field == nullptr) continue;  // unknown members are ignored
    *field = TRY(scalarText(kv.second, key));
  }
  return p;
}

// Fills `store` as it goes, so a failure can leave it half filled and the caller has to discard
// it. The maps are written directly, without marking changes, because what was just read already
// matches the file.
base::Result<void> decodeStore(const std::string& data, PinStore& store) {
  YAML::Node root = TRY(LoadYAML(data));
  TRY(requireMapOrNull(root, "pin store"));
  if (!root.IsMap()) return {};
  for (const auto& top : root) {
    if (!top.first.IsScalar()) continue;
    const std::string& key = top.first.Scalar();
    if (key == "pins") {
      TRY(requireMapOrNull(top.second, "pins"));
      if (!top.second.IsMap()) continue;
      for (const auto& kv : top.second) {
        std::string pin_key = TRY(scalarText(kv.first, "pin key"));
        store.pins[pin_key] = TRY(decodePin(kv.second));
      }
    } else if (key == "addresses") {
      TRY(requireMapOrNull(top.second, "addresses"));
      if (!top.second.IsMap()) continue;
      for (const auto& kv : top.second) {
        std::string address = TRY(scalarText(kv.first, "address"));
        store.addresses[address] = TRY(scalarText(kv.second, "pin key"));
      }
    }
  }
  return {};
}

// `handle`, `stable_id` and `did_key` are left out when empty and read back as empty; the other
// members are written even when empty.
void emitPin(YAML::Emitter& out, const Pin& p) {
  out << YAML::BeginMap;
  out << YAML::Key << "address" << YAML::Value << p.address;
  if (!p.handle.empty()) out << YAML::Key << "handle" << YAML::Value << p.handle;
  if (!p.stable_id.empty()) out << YAML::Key << "stable_id" << YAML::Value << p.stable_id;
  if (!p.did_key.empty()) out << YAML::Key << "did_key" << YAML::Value << p.did_key;
  out << YAML::Key << "first_seen" << YAML::Value << p.first_seen;
  out << YAML::Key << "last_seen" << YAML::Value << p.last_seen;
  out << YAML::Key << "server" << YAML::Value << p.server;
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
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

base::Result<std::shared_ptr<PinStore>> LoadPinStore(const std::string& path) {
  auto store = std::make_shared<PinStore>();
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file counts as an empty store. If an unreadable one did too, known addresses
    // would come back as kNew and a later Save could replace their pins.
    if (base::IsNotExist(data.error())) return store;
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
  // Writes an empty map as `{}`. The setting covers only the map opened next.
  if (pins.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [key, pin] : pins) {
    out << YAML::Key << key << YAML::Value;
    emitPin(out, pin);
  }
  out << YAML::EndMap;
  out << YAML::Key << "addresses" << YAML::Value;
  if (addresses.empty()) out << YAML::Flow;
  out << YAML::BeginMap;
  for (const auto& [address, key] : addresses) {
    out << YAML::Key << address << YAML::Value << key;
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
  // Checked before the file is touched, so an encoding failure leaves the old file in place.
  if (!out.good()) return base::Fail(fmt::format("yaml: {}", out.GetLastError()));
  std::string data(out.c_str(), out.size());
  data.push_back('\n');
  // Save clears no unsaved marks. After a failure they remain, and the next attempt still knows
  // what changed and whether it must sync.
  return atomicWriteFileMode(path, data, 0600,
                             unsaved_needs_sync ? base::FileSync::kSync : base::FileSync::kNoSync);
}

void PinStore::StorePin(const std::string& pin_key, const std::string& address,
                        const std::string& handle, const std::string& server) {
  StorePin(pin_key, address, handle, server, base::SystemNow());
}

void PinStore::StorePin(const std::string& pin_key, const std::string& address,
                        const std::string& handle, const std::string& server, base::SysTime now) {
  std::string stamp = base::FormatRFC3339(now);
  auto it = pins.find(pin_key);
  if (it != pins.end()) {
    Pin& pin = it->second;
    // The short path requires the index, address, handle and server to agree with the sighting;
    // otherwise the full update below runs.
    if (auto idx = addresses.find(address); idx != addresses.end() && idx->second == pin_key &&
                                            pin.address == address && pin.handle == handle &&
                                            pin.server == server) {
      // Seen again within the same second, through the same address: nothing to write. A
      // burst of messages from one sender then saves the file once, not once per message.
      if (pin.last_seen == stamp) return;
      // Only the time moves: saved, but without waiting for the disk (unsaved_needs_sync).
      unsaved_pins.insert(pin_key);
      unsaved_addresses.insert(address);
      pin.last_seen = stamp;
      return;
    }
  }
  MarkPinChanged(pin_key);
  MarkAddressChanged(address);
  if (it != pins.end()) {
    Pin& pin = it->second;
    if (pin.address != address) {
      // The old address is marked before it is overwritten. When a pin moves from a to b, both are
      // marked; without the mark on a, ReplaceKeepingUnsaved would bring its old entry back from
      // the file.
      MarkAddressChanged(pin.address);
      addresses.erase(pin.address);
      addresses[address] = pin_key;
      pin.address = address;
    }
    // `first_seen`, `stable_id` and `did_key` of a known pin stay as they were.
    pin.last_seen = stamp;
    pin.handle = handle;
    pin.server = server;
    return;
  }
  pins[pin_key] = Pin{.address = address,
                      .handle = handle,
                      .first_seen = stamp,
                      .last_seen = stamp,
                      .server = server};
  // Takes over the address even if another key held it; that key's pin stays in `pins`.
  addresses[address] = pin_key;
}

bool PinStore::RemoveAddress(const std::string& address) {
  bool removed = false;
  if (auto idx = addresses.find(address); idx != addresses.end()) {
    // Copied because erasing the index entry destroys the string, and the key is still needed.
    std::string key = idx->second;
    addresses.erase(idx);
    // A pin that now names another address is kept; only the stale index entry goes.
    if (auto pin = pins.find(key); pin != pins.end() && pin->second.address == address) {
      pins.erase(pin);
      MarkPinChanged(key);
    }
    removed = true;
  }
  // Finds pins that name the address without being its index entry, as happens after another key
  // took it over.
  for (auto it = pins.begin(); it != pins.end();) {
    if (it->second.address != address) {
      ++it;
      continue;
    }
    if (auto idx = addresses.find(address); idx != addresses.end() && idx->second == it->first) {
      addresses.erase(idx);
    }
    // Marked before erasing, since `it->first` is gone afterwards.
    MarkPinChanged(it->first);
    it = pins.erase(it);
    removed = true;
  }
  if (removed) MarkAddressChanged(address);
  return removed;
}

void PinStore::ReplaceKeepingUnsaved(PinStore&& disk) {
  for (const std::string& key : unsaved_pins) {
    if (auto it = pins.find(key); it != pins.end()) {
      disk.pins[key] = it->second;
    } else {
      // Marked but absent here means removed, so the file's copy must go too or the removal would
      // be undone.
      disk.pins.erase(key);
    }
  }
  for (const std::string& address : unsaved_addresses) {
    if (auto it = addresses.find(address); it != addresses.end()) {
      disk.addresses[address] = it->second;
    } else {
      disk.addresses.erase(address);
    }
  }
  pins = std::move(disk.pins);
  addresses = std::move(disk.addresses);
}

// Looks only at the address index and records nothing. Call it before StorePin: with x held by K1,
// K2 gives kMismatch, but once StorePin has put a new K2 at x the same question gives kOK.
PinResult PinStore::CheckPin(const std::string& address, const std::string& pin_key,
                             std::string_view lifetime) const {
  if (lifetime == "ephemeral") return PinResult::kSkipped;
  auto it = addresses.find(address);
  if (it == addresses.end()) return PinResult::kNew;
  return it->second == pin_key ? PinResult::kOK : PinResult::kMismatch;
}

}  // namespace vrelid
