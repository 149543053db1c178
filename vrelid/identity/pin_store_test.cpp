/*
 * Exercises the pin store as a file and as an in-memory structure. The file tests go through Save
 * and LoadPinStore on a path below a temporary directory and look at permissions, layout and the
 * handling of malformed YAML. The others drive StorePin, RemoveAddress, CheckPin and
 * ReplaceKeepingUnsaved, then compare the two maps: pins by key, and addresses pointing to keys.
 * Both maps are open to the tests, which edit them directly to set up states where they disagree.
 * MarkSaved sets the baseline from which later changes count as unsaved.
 */
#include "vrelid/identity/pin_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace vrelid {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

class PinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // The two directories above the file are not made here, so Save has to create them itself;
    // write() below makes them for tests that skip Save.
    path_ = dir_ + "/config/vrel/known_agents.yaml";
  }

  // Bypasses Save so that a test can feed the loader YAML that Save would not write. The stream is
  // a temporary, closed at the end of its statement, so the text is on disk before the next load.
  void write(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Yields an empty string when the file cannot be opened.
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempDir tmp_{"vrelid-pins"};
  std::string dir_, path_;
};

TEST_F(PinStoreTest, SaveAndLoadRoundTripWithMode0600) {
  PinStore store;
  store.StorePin("did:vrel:abc", "example.com/bob", "bob", "https://tc.example.com",
                 testsupport::At("2024-05-01T10:00:00Z"));
  // StorePin has no argument for these two fields, so they are set on the map to have the round
  // trip cover them.
  store.pins["did:vrel:abc"].stable_id = "did:vrel:abc";
  store.pins["did:vrel:abc"].did_key = "did:key:z6Mkbob";
  // Texts that a careless writer would turn into other YAML types or break the layout.
  store.StorePin("did:key:z6Mkodd", "odd.example/x", "null", "",
                 testsupport::At("2024-05-02T10:00:00Z"));
  // Written without quotes, "a: b" would read as a nested mapping, "true" as a boolean, and "# not
  // a comment" as a comment that leaves the server null.
  store.StorePin("did:key:z6Mkodd2", "a: b", "true", "# not a comment",
                 testsupport::At("2024-05-02T10:00:00Z"));
  // An index entry whose key has no pin must survive as well: neither saving nor loading may
  // reconcile the two maps.
  store.addresses["stale.example/gone"] = "did:vrel:missing";
  ASSERT_TRUE(store.Save(path_).has_value());

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((dir_ + "/config/vrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string text = read();
  // Each level is indented by four spaces, which puts a field such as server, two levels below
  // pins, at eight.
  EXPECT_TRUE(text.starts_with("pins:\n    ")) << text;
  EXPECT_NE(text.find("\naddresses:\n    "), std::string::npos) << text;
  EXPECT_LT(text.find("pins:"), text.find("addresses:"));
  EXPECT_NE(text.find("        server: \"\""), std::string::npos) << text;  // empty text kept
  // No text stored above contains these two letters, so a match could only come from something
  // else being written out.
  EXPECT_EQ(text.find("mu"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));

  auto loaded = LoadPinStore(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ((*loaded)->pins, store.pins);
  EXPECT_EQ((*loaded)->addresses, store.addresses);
}

TEST_F(PinStoreTest, MissingFileLoadsEmptyAndOtherFailuresAreErrors) {
  // Not even the parent directories exist at this point.
  auto missing = LoadPinStore(path_);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_TRUE((*missing)->pins.empty());
  EXPECT_TRUE((*missing)->addresses.empty());

  // A directory where the file should be is a read error, not an empty store.
  fs::create_directories(path_);
  EXPECT_FALSE(LoadPinStore(path_).has_value());
  // The directory has to go before write() can create a regular file under the same name.
  fs::remove(path_);

  // In order: an unclosed flow sequence, a number where a mapping belongs, a sequence as a text
  // field, a repeated top-level key, and a sequence as the document root.
  for (std::string bad : {"pins: [\n", "pins: 5\n", "pins:\n    k:\n        address: [1]\n",
                          "pins: {}\npins: {}\n", "- a list\n"}) {
    write(bad);
    EXPECT_FALSE(LoadPinStore(path_).has_value()) << bad;
  }

  // An alias inside its own anchor would make the store a cycle that every walk recurses into.
  write("pins: &p {x: *p}\n");
  auto cyclic = LoadPinStore(path_);
  ASSERT_FALSE(cyclic.has_value());
  EXPECT_EQ(cyclic.error().Message(), "yaml: line 1: alias refers to the node that contains it");
}

TEST_F(PinStoreTest, LenientReadingAndEmptyMaps) {
  // Unknown names are skipped at the top level (version) and inside a pin (colour). The handle has
  // no value, which YAML reads as null, and must come back as empty text; the unquoted timestamp
  // must keep its exact spelling.
  write(
      "version: 3\n"
      "pins:\n"
      "    did:vrel:a:\n"
      "        address: x.example/a\n"
      "        colour: blue\n"
      "        handle:\n"
      "        first_seen: 2024-01-01T00:00:00Z\n"
      "addresses:\n"
      "    x.example/a: did:vrel:a\n");
  auto store = LoadPinStore(path_);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // Checked before indexing, because operator[] would insert an empty pin for an absent key and
  // hide the failure.
  ASSERT_EQ((*store)->pins.count("did:vrel:a"), 1u);
  const Pin& p = (*store)->pins["did:vrel:a"];
  EXPECT_EQ(p.address, "x.example/a");
  EXPECT_EQ(p.handle, "");
  EXPECT_EQ(p.first_seen, "2024-01-01T00:00:00Z");
  EXPECT_THAT((*store)->addresses, ElementsAre(Pair("x.example/a", "did:vrel:a")));

  // Here pins is present but null and addresses is absent; both must load as empty maps.
  write("pins:\n");
  auto empty = LoadPinStore(path_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE((*empty)->pins.empty());
  EXPECT_TRUE((*empty)->addresses.empty());
  ASSERT_TRUE((*empty)->Save(path_).has_value());
  // An empty map is written as {} since a bare "pins:" would be null rather than a mapping.
  EXPECT_EQ(read(), "pins: {}\naddresses: {}\n");
}

TEST_F(PinStoreTest, StorePinKeepsTheIndexInStep) {
  PinStore s;
  // A new pin takes the single time given for both first_seen and last_seen.
  s.StorePin("did:vrel:a", "x.example/a", "alice", "srv1", testsupport::At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(s.pins["did:vrel:a"], (Pin{.address = "x.example/a",
                                       .handle = "alice",
                                       .first_seen = "2024-01-01T00:00:00Z",
                                       .last_seen = "2024-01-01T00:00:00Z",
                                       .server = "srv1"}));
  // Set by hand so that the move below can show StorePin leaves them untouched.
  s.pins["did:vrel:a"].stable_id = "did:vrel:a";
  s.pins["did:vrel:a"].did_key = "did:key:z1";

  // The old address's entry goes even though it now points at another key.
  s.addresses["x.example/a"] = "did:vrel:other";
  // Moving from x.example/a to y.example/a drops the old index entry and adds the new one. The pin
  // keeps its January first_seen while last_seen advances to February.
  s.StorePin("did:vrel:a", "y.example/a", "", "srv2", testsupport::At("2024-02-01T00:00:00Z"));
  EXPECT_THAT(s.addresses, ElementsAre(Pair("y.example/a", "did:vrel:a")));
  const Pin& moved = s.pins["did:vrel:a"];
  EXPECT_EQ(moved.address, "y.example/a");
  EXPECT_EQ(moved.handle, "");  // an empty handle clears the old one
  EXPECT_EQ(moved.server, "srv2");
  EXPECT_EQ(moved.first_seen, "2024-01-01T00:00:00Z");
  EXPECT_EQ(moved.last_seen, "2024-02-01T00:00:00Z");
  EXPECT_EQ(moved.stable_id, "did:vrel:a");
  EXPECT_EQ(moved.did_key, "did:key:z1");

  // Same address: an index entry removed by hand stays missing.
  s.addresses.clear();
  // The address equals the one already in the pin, so the index is not rebuilt, although last_seen
  // still moves on to March.
  s.StorePin("did:vrel:a", "y.example/a", "a2", "srv2", testsupport::At("2024-03-01T00:00:00Z"));
  EXPECT_TRUE(s.addresses.empty());
  EXPECT_EQ(s.pins["did:vrel:a"].last_seen, "2024-03-01T00:00:00Z");
}

// Seeing a pinned sender again within the same second changes nothing to save; anything else
// that StorePin writes does.
TEST_F(PinStoreTest, StorePinMarksOnlyRealChanges) {
  const auto t0 = testsupport::At("2024-01-01T00:00:00Z");
  // The last two fields are the states expected after a second StorePin on a store that holds one
  // pin already marked saved.
  struct Case {
    const char* name;
    std::string key, address, handle, server;
    base::SysTime at;
    bool changed;
    bool needs_sync;  // more than a later last_seen: saved durably
  };
  // The first row repeats the baseline pin exactly; each later row differs from it in one
  // argument, so a wrong flag points at that argument.
  const std::vector<Case> cases = {
      {"same second, same fields", "did:vrel:a", "x.example/a", "h", "srv", t0, false, false},
      {"a second later", "did:vrel:a", "x.example/a", "h", "srv",
       testsupport::At("2024-01-01T00:00:01Z"), true, false},
      {"other handle", "did:vrel:a", "x.example/a", "h2", "srv", t0, true, true},
      {"other server", "did:vrel:a", "x.example/a", "h", "srv2", t0, true, true},
      {"other address", "did:vrel:a", "y.example/a", "h", "srv", t0, true, true},
      {"new key", "did:vrel:b", "x.example/a", "h", "srv", t0, true, true},
  };
  for (const Case& c : cases) {
    PinStore s;
    s.StorePin("did:vrel:a", "x.example/a", "h", "srv", t0);
    EXPECT_TRUE(s.unsaved_needs_sync) << "a new pin";
    // Clears the state left by the first StorePin; otherwise unsaved_needs_sync would still be
    // true from the new pin and the false rows could not be told apart.
    s.MarkSaved();
    s.StorePin(c.key, c.address, c.handle, c.server, c.at);
    EXPECT_EQ(s.HasUnsavedChanges(), c.changed) << c.name;
    EXPECT_EQ(s.unsaved_needs_sync, c.needs_sync) << c.name;
    if (c.changed) {
      // A later time is saved too, and reads back.
      std::string path = dir_ + "/pins.yaml";
      ASSERT_TRUE(s.Save(path)) << c.name;
      auto back = LoadPinStore(path);
      // The result wraps a pointer, so both layers are tested before the double dereference below.
      ASSERT_TRUE(back && *back) << c.name;
      EXPECT_EQ((**back).pins[c.key].last_seen, s.pins[c.key].last_seen) << c.name;
    }
  }

  // An address index that points at another key is not taken for "nothing changed".
  PinStore s;
  s.StorePin("did:vrel:a", "x.example/a", "h", "srv", t0);
  s.addresses["x.example/a"] = "did:vrel:other";
  // Called after the index edit, so an unsaved change can only come from the StorePin that
  // follows.
  s.MarkSaved();
  s.StorePin("did:vrel:a", "x.example/a", "h", "srv", t0);
  EXPECT_TRUE(s.HasUnsavedChanges());
}

TEST_F(PinStoreTest, RemoveAddress) {
  PinStore s;
  // Two pins claim one address while the index can name just k1. Removing the address must
  // therefore search the pins too, or k2 would be left behind.
  s.pins["k1"] = Pin{.address = "x.example/shared"};
  s.pins["k2"] = Pin{.address = "x.example/shared"};
  s.pins["k3"] = Pin{.address = "x.example/other"};
  s.addresses["x.example/shared"] = "k1";
  s.addresses["x.example/other"] = "k3";
  s.addresses["x.example/moved"] = "k3";  // stale: k3 now lives elsewhere

  EXPECT_TRUE(s.RemoveAddress("x.example/shared"));
  EXPECT_EQ(s.pins.size(), 1u);
  EXPECT_EQ(s.pins.count("k3"), 1u);

  EXPECT_TRUE(s.RemoveAddress("x.example/moved"));  // drops the entry, keeps the pin
  EXPECT_EQ(s.pins.count("k3"), 1u);
  EXPECT_THAT(s.addresses, ElementsAre(Pair("x.example/other", "k3")));

  // False reports that neither map had anything to remove, and the sizes confirm that nothing else
  // was touched.
  EXPECT_FALSE(s.RemoveAddress("nobody.example/x"));
  EXPECT_EQ(s.pins.size(), 1u);
  EXPECT_EQ(s.addresses.size(), 1u);
}

// A store refreshed from its file keeps what it changed and did not save, and takes the rest
// (what other processes saved) from the file.
TEST_F(PinStoreTest, RefreshKeepsUnsavedChanges) {
  PinStore mine;
  mine.pins["k-old"] = Pin{.address = "x.example/gone"};
  mine.addresses["x.example/gone"] = "k-old";
  mine.pins["k-kept"] = Pin{.address = "x.example/kept", .last_seen = "old"};
  mine.addresses["x.example/kept"] = "k-kept";
  // The entries above went straight into the maps, so this makes them the saved baseline against
  // which the next two calls count as changes.
  mine.MarkSaved();
  EXPECT_FALSE(mine.HasUnsavedChanges());

  mine.StorePin("k-new", "x.example/new", "", "");  // a new decision, not saved
  // A removal must be remembered like an addition: the file still holds k-old, and a plain merge
  // would bring it back.
  EXPECT_TRUE(mine.RemoveAddress("x.example/gone"));
  EXPECT_TRUE(mine.HasUnsavedChanges());

  PinStore disk;  // the file meanwhile: another process pinned someone and touched k-kept
  disk.pins["k-old"] = Pin{.address = "x.example/gone"};
  disk.addresses["x.example/gone"] = "k-old";
  disk.pins["k-kept"] = Pin{.address = "x.example/kept", .last_seen = "new"};
  disk.addresses["x.example/kept"] = "k-kept";
  disk.pins["k-other"] = Pin{.address = "x.example/other"};
  disk.addresses["x.example/other"] = "k-other";
  disk.addresses["x.example/new"] = "k-theirs";  // the same address decided elsewhere
  disk.pins["k-theirs"] = Pin{.address = "x.example/new"};

  mine.ReplaceKeepingUnsaved(std::move(disk));
  // The local k-new wins over k-theirs for the contested address, x.example/gone stays removed,
  // and the other two entries come from the file.
  EXPECT_THAT(mine.addresses,
              ElementsAre(Pair("x.example/kept", "k-kept"), Pair("x.example/new", "k-new"),
                          Pair("x.example/other", "k-other")));
  EXPECT_EQ(mine.pins.count("k-old"), 0u);
  EXPECT_EQ(mine.pins.count("k-new"), 1u);
  EXPECT_EQ(mine.pins.count("k-other"), 1u);
  // This store had not changed k-kept since MarkSaved, so the file's newer value is taken.
  EXPECT_EQ(mine.pins["k-kept"].last_seen, "new");
  EXPECT_TRUE(mine.HasUnsavedChanges());  // still to be saved
}

TEST_F(PinStoreTest, CheckPin) {
  PinStore s;
  // Only the index is filled, with no pin behind it, so the outcomes below rest on addresses
  // alone.
  s.addresses["x.example/a"] = "did:vrel:a";
  struct Case {
    std::string address, key, lifetime;
    PinResult want;
  } cases[] = {
      {"x.example/a", "did:vrel:a", "persistent", PinResult::kOK},
      {"x.example/a", "did:vrel:b", "", PinResult::kMismatch},
      {"x.example/new", "did:vrel:a", "persistent", PinResult::kNew},
      {"x.example/a", "did:vrel:b", "ephemeral", PinResult::kSkipped},
      {"x.example/a", "did:vrel:b", "Ephemeral", PinResult::kMismatch},  // not normalised
  };
  // The ephemeral row uses a key that does not match, so it would give kMismatch if the lifetime
  // were not considered first. Results are compared as text to make a failure print names instead
  // of enum numbers.
  for (const auto& c : cases) {
    EXPECT_EQ(PinResultString(s.CheckPin(c.address, c.key, c.lifetime)), PinResultString(c.want))
        << c.address << " " << c.key << " " << c.lifetime;
  }
}

}  // namespace
}  // namespace vrelid
