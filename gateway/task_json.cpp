// The JSON text the gateway writes.
#include "gateway/task_json.h"

namespace gateway {

using ojson = nlohmann::ordered_json;

// Dumps the tree on one line and only then escapes the finished text; TaskJSON sends the tree
// built by TaskToJSON through here. The replace handler matters because the library's default is
// to throw on invalid UTF-8, and task texts come from outside.
std::string CompactJSON(const ojson& j) {
  return base::EscapeHTMLInJSON(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

namespace {

ojson partsJSON(const std::vector<a2a::Part>& parts) {
  // Starts as an array so that no parts give [] and not null.
  ojson out = ojson::array();
  for (const auto& p : parts) out.push_back(ojson{{"text", p.text}, {"mediaType", p.media_type}});
  return out;
}

ojson messageJSON(const a2a::Message& m) {
  // Members keep the order they are assigned in, since the type is ordered_json.
  ojson j;
  j["messageId"] = m.message_id;
  if (!m.context_id.empty()) j["contextId"] = m.context_id;
  if (!m.task_id.empty()) j["taskId"] = m.task_id;
  j["role"] = m.role;
  j["parts"] = partsJSON(m.parts);
  return j;
}

}  // namespace

ojson TaskToJSON(const Task& t) {
  ojson j;
  j["id"] = t.id;
  if (!t.context_id.empty()) j["contextId"] = t.context_id;
  ojson st;
  st["state"] = t.status.state;
  st["timestamp"] = t.status.timestamp;
  // The status object is written even without a message; only its message member is optional.
  if (t.status.message) st["message"] = messageJSON(*t.status.message);
  j["status"] = std::move(st);
  if (!t.history.empty()) {
    ojson h = ojson::array();
    for (const auto& m : t.history) h.push_back(messageJSON(m));
    j["history"] = std::move(h);
  }
  if (!t.artifacts.empty()) {
    ojson a = ojson::array();
    for (const auto& art : t.artifacts) {
      ojson x;
      if (!art.artifact_id.empty()) x["artifactId"] = art.artifact_id;
      if (!art.name.empty()) x["name"] = art.name;
      x["parts"] = partsJSON(art.parts);
      a.push_back(std::move(x));
    }
    j["artifacts"] = std::move(a);
  }
  if (!t.metadata.empty()) {
    ojson md = ojson::object();
    // Metadata values go out as they are, whatever the key.
    for (const auto& [k, v] : t.metadata) md[k] = v;
    j["metadata"] = std::move(md);
  }
  return j;
}

std::string TaskJSON(const Task& task) { return CompactJSON(TaskToJSON(task)); }

}  // namespace gateway
