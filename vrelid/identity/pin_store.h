// Trust-on-first-use memory: which identity answered at which address. The store is a plain
// record with a mutex; its operations do not lock. Whoever shares a store between tasks holds
// `mu` across a whole test-and-update sequence, including the Save that follows it, and a
// reader holds it whenever a writer may run at the same time. Take `mu` before any resolver
// cache lock, never after.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vrelid {

// One remembered identity. Times are RFC 3339 in UTC with whole seconds.
struct Pin {
  std::string address{};     // where the identity was seen
  std::string handle{};      // display handle given by the caller; may be empty
  std::string stable_id{};   // the identity's did:vrel, when known
  std::string did_key{};     // the identity's last seen did:key
  std::string first_seen{};  // set when the pin is made
  std::string last_seen{};   // set on every sighting
  std::string server{};      // the server the sighting came from; may be empty

  bool operator==(const Pin&) const = default;
};

// The outcome of PinStore::CheckPin.
enum class PinResult { kNew, kOK, kMismatch, kSkipped };
// "new", "ok", "mismatch" or "skipped".
std::string_view PinResultString(PinResult r);

struct PinStore {
  // Guards the two maps for callers that share the store; never written to the file.
  std::mutex mu;

  // Pin key (the identity's did:vrel when known, else its did:key) to pin.
  std::map<std::string, Pin> pins;
  // Address to pin key.
  std::map<std::string, std::string> addresses;

  // Pin keys and addresses whose entries this store changed (made, updated or removed) since
  // it last matched its file: since it was loaded or since the last save that succeeded. A
  // caller that refreshes the store from the file keeps these (ReplaceKeepingUnsaved), so a
  // decision whose save failed or has not been made yet is not forgotten.
  std::set<std::string> unsaved_pins;
  std::set<std::string> unsaved_addresses;
  // Whether an unsaved change is more than a later last_seen of a known pin at its known
  // address. The file is then saved durably; a file whose only news is when senders were last
  // seen is replaced without waiting for the disk (a machine crash may lose those times, never
  // a pin), so that reading mail does not wait on the disk.
  bool unsaved_needs_sync = false;
  // Set by a caller that holds the file's lock across several decisions and saves once at the
  // end: the decisions in between neither re-read nor save the file.
  int deferred_saves = 0;

  // Writes the store as YAML, atomically, with mode 0600. Errors of the encoder and the file
  // system come back unchanged; the in-memory store keeps its state either way.
  base::Result<void> Save(const std::string& path) const;

  // Records a sighting of `pin_key` at `address`. A known pin that moved to another address
  // takes its index entry along (the old address's entry goes, whatever key it held); handle
  // and server are overwritten, empty ones included. A new pin is created with both times set.
  // Does not save.
  void StorePin(const std::string& pin_key, const std::string& address, const std::string& handle,
                const std::string& server);
  void StorePin(const std::string& pin_key, const std::string& address, const std::string& handle,
                const std::string& server, base::SysTime now);

  // Forgets every pin and index entry for `address`; true when anything was removed.
  bool RemoveAddress(const std::string& address);

  // Records a change made directly to `pins` or `addresses`; StorePin and RemoveAddress record
  // their own.
  void MarkPinChanged(const std::string& pin_key) {
    unsaved_pins.insert(pin_key);
    unsaved_needs_sync = true;
  }
  void MarkAddressChanged(const std::string& address) {
    unsaved_addresses.insert(address);
    unsaved_needs_sync = true;
  }
  bool HasUnsavedChanges() const { return !unsaved_pins.empty() || !unsaved_addresses.empty(); }
  // After a successful Save: the store matches its file again.
  void MarkSaved() {
    unsaved_pins.clear();
    unsaved_addresses.clear();
    unsaved_needs_sync = false;
  }
  // Takes the maps of `disk` (the file as read now, with what other processes saved) and lays
  // this store's unsaved entries over them: each unsaved pin key and address gets this store's
  // entry, or none when this store removed it. The unsaved sets stay.
  void ReplaceKeepingUnsaved(PinStore&& disk);

  // "skipped" for the lifetime "ephemeral" (exact, not normalised); "new" when the address has
  // no index entry; "ok" when it maps to `pin_key`; otherwise "mismatch".
  PinResult CheckPin(const std::string& address, const std::string& pin_key,
                     std::string_view lifetime) const;
};

// Reads the store at `path`. A file that does not exist gives an empty store; any other read
// error and a YAML error come back unchanged. Unknown members are ignored.
base::Result<std::shared_ptr<PinStore>> LoadPinStore(const std::string& path);

}  // namespace vrelid
