#include "vrelid/encoding/yaml_load.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace vrelid {
namespace {

base::Error lineError(const YAML::Mark& mark, std::string_view msg) {
  if (mark.is_null()) return base::Errorf("yaml: {}", msg);
  return base::Errorf("yaml: line {}: {}", mark.line + 1, msg);
}

// Walks the parser's events. It records the first key that repeats within one mapping, and
// refuses keys that are not plain text (null, alias or collection keys read back as "").
// Aliases are events of their own, so a document with many references is checked in linear
// time; the size each alias stands for is added up, so that a document whose aliases would
// expand to far more nodes than it holds (an "alias bomb") is refused before anything copies
// it. An alias of an anchor whose collection is still open would make the node contain itself:
// it is refused too.
class DocumentCheck : public YAML::EventHandler {
 public:
  std::optional<base::Error> error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    refuseKey(mark, "null");
    leaf(1, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    refuseKey(mark, "an alias");
    for (const Frame& f : frames_) {
      if (!error && f.anchor != YAML::NullAnchor && f.anchor == anchor) {
        error = lineError(mark, "alias refers to the node that contains it");
      }
    }
    auto it = sizes_.find(anchor);
    uint64_t size = it == sizes_.end() ? 1 : it->second;
    expanded_ = add(expanded_, size);
    if (!error && expanded_ > kMaxYAMLAliasExpansion) {
      error = lineError(
          mark, fmt::format("aliases expand to more than {} nodes", kMaxYAMLAliasExpansion));
    }
    leaf(size, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!frames_.empty() && frames_.back().is_map && frames_.back().expect_key) {
      auto [it, inserted] = frames_.back().seen.emplace(value, mark.line + 1);
      if (!inserted && !error) {
        error = lineError(mark, fmt::format("mapping key {} already defined at line {}",
                                            base::Quote(value), it->second));
      }
    }
    leaf(1, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    refuseKey(mark, "a sequence");
    frames_.push_back(Frame{false, true, {}, anchor, 1});
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    refuseKey(mark, "a mapping");
    frames_.push_back(Frame{true, true, {}, anchor, 1});
  }
  void OnMapEnd() override { end(); }

 private:
  struct Frame {
    bool is_map;
    bool expect_key;
    std::map<std::string, int> seen;
    YAML::anchor_t anchor;
    uint64_t size;  // nodes of this collection with its aliases expanded
  };

  static uint64_t add(uint64_t a, uint64_t b) {
    constexpr uint64_t kCap = uint64_t{1} << 62;
    return a > kCap - b ? kCap : a + b;
  }

  void refuseKey(const YAML::Mark& mark, std::string_view what) {
    if (!error && !frames_.empty() && frames_.back().is_map && frames_.back().expect_key) {
      error = lineError(mark, fmt::format("mapping key is {}; keys must be text", what));
    }
  }

  // A complete node (key or value) of `size` nodes was read inside the current collection.
  void leaf(uint64_t size, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = size;
    if (frames_.empty()) return;
    frames_.back().size = add(frames_.back().size, size);
    if (frames_.back().is_map) frames_.back().expect_key = !frames_.back().expect_key;
  }
  void end() {
    if (frames_.empty()) return;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    leaf(f.size, f.anchor);
  }

  std::vector<Frame> frames_;
  std::map<YAML::anchor_t, uint64_t> sizes_;
  uint64_t expanded_ = 0;
};

}  // namespace

base::Result<YAML::Node> LoadYAML(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentCheck check;
    parser.HandleNextDocument(check);
    if (check.error) return base::Fail(*check.error);
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Fail(lineError(e.mark, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.what()));
  }
}

}  // namespace vrelid
