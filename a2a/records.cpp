// JSON mapping of the A2A records. Keys are written in the order listed; a key marked kOpt is
// left out when empty, false or absent, the others are always written (an absent object as
// null).
#include "a2a/a2a.h"
#include "base/json.h"
#include "vrelid/encoding/wire_json.h"

namespace a2a {

using vrelid::wire::Opt;
using json = nlohmann::json;
constexpr Opt kOpt = Opt::kOmitEmpty;

namespace {

// The project's visitors plus the member kinds these records add: tri-state booleans and
// free-form objects (left out when empty, "{}" included).
class Encoder : public vrelid::wire::Encoder {
 public:
  using vrelid::wire::Encoder::Field;
  // Absent and false are different here: an unset value is left out under kOpt or written as null
  // otherwise, while a set false is written as false even under kOpt.
  void Field(const char* k, const std::optional<bool>& v, Opt o = Opt::kAlways) {
    if (!v.has_value()) {
      if (o != kOpt) out[k] = nullptr;
      return;
    }
    out[k] = *v;
  }
  // Without kOpt an empty object is still written, as {}.
  void Field(const char* k, const JSONObject& v, Opt o = Opt::kAlways) {
    if (v.empty() && o == kOpt) return;
    out[k] = ToJSON(v);
  }
};

// Boolean errors are kept in a slot of this class, apart from the errors the base collects, so
// Done has to look at both.
class Decoder : public vrelid::wire::Decoder {
 public:
  Decoder(const json& j, std::string_view record)
      : vrelid::wire::Decoder(j, record), j_(j), record_(record) {}
  using vrelid::wire::Decoder::Field;

  void Field(const char* k, std::optional<bool>& v, Opt = Opt::kAlways) {
    if (!j_.is_object()) return;
    auto it = j_.find(k);
    // A missing key and an explicit null both leave the target untouched, so in a fresh record it
    // stays unset rather than turning false.
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      // Only the first boolean of the wrong type is kept; later ones do not replace it.
      if (!err_) {
        err_ =
            base::Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type bool",
                                         vrelid::wire::TypeName(*it), record_, k));
      }
      return;
    }
    v = it->get<bool>();
  }

  base::Result<void> Done() const {
    // The base's error is returned first, even when a wrong boolean stood earlier in the field
    // list.
    TRY(vrelid::wire::Decoder::Done());
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  // A reference, not a copy: the JSON must outlive the decoder. In A2A_RECORD the decoder lives
  // only within one FromJSON call.
  const json& j_;
  std::string record_;
  std::optional<base::Error> err_;
};

}  // namespace

// One field list drives both directions, so a key added to a record's WIRE_FIELDS is written and
// read alike. The macro must come after that list, because its functions call describeFields. Name
// is what decoding errors call the record. A failed FromJSON may leave the record partly filled.
#define A2A_RECORD(Record, Name)                                    \
  nlohmann::ordered_json ToJSON(const Record& r) {                  \
    Encoder e;                                                      \
    describeFields(e, r);                                           \
    return std::move(e.out);                                        \
  }                                                                 \
  base::Result<void> FromJSON(const nlohmann::json& j, Record* r) { \
    Decoder d(j, Name);                                             \
    describeFields(d, *r);                                          \
    return d.Done();                                                \
  }

// ---- free-form objects ----

nlohmann::ordered_json ToJSON(const JSONObject& o) {
  if (o.text.empty()) return nlohmann::ordered_json::object();
  // ToJSON cannot report an error, so text that does not parse is written as {}, like empty text.
  auto parsed = vrelid::wire::ParseOrdered(o.text);
  return parsed ? std::move(*parsed) : nlohmann::ordered_json::object();
}

base::Result<void> FromJSON(const json& j, JSONObject* o) {
  // Null is read as the empty object, so under kOpt the key disappears when the record is written
  // again.
  if (j.is_null()) {
    o->text.clear();
    return {};
  }
  if (!j.is_object()) {
    return base::Fail(
        fmt::format("json: cannot unmarshal {} into object", vrelid::wire::TypeName(j)));
  }
  // The parsed value holds its keys sorted, so the order of the source is not kept: {"b":1,"a":2}
  // is stored with "a" first.
  o->text = vrelid::wire::Dump(j);
  return {};
}

// ---- the card ----

WIRE_FIELDS(Provider) {
  v.Field("organization", r.organization);
  v.Field("url", r.url);
}
A2A_RECORD(Provider, "AgentProvider")

WIRE_FIELDS(Extension) {
  v.Field("uri", r.uri);
  v.Field("description", r.description, kOpt);
  v.Field("required", r.required, kOpt);
  v.Field("params", r.params, kOpt);
}
A2A_RECORD(Extension, "AgentExtension")

WIRE_FIELDS(Capabilities) {
  // With nothing set all four keys drop out and the record becomes {}, which still meets
  // ValidateCardMap's demand for a capabilities object.
  v.Field("streaming", r.streaming, kOpt);
  v.Field("pushNotifications", r.push_notifications, kOpt);
  v.Field("extensions", r.extensions, kOpt);
  v.Field("extendedAgentCard", r.extended_agent_card, kOpt);
}
A2A_RECORD(Capabilities, "AgentCapabilities")

WIRE_FIELDS(Interface) {
  v.Field("url", r.url);
  v.Field("protocolBinding", r.protocol_binding);
  v.Field("protocolVersion", r.protocol_version);
  // This must stay optional: ValidateCardMap looks for the presence of "tenant", not its value, so
  // an empty one written out would get a direct per-address card refused.
  v.Field("tenant", r.tenant, kOpt);
}
A2A_RECORD(Interface, "AgentInterface")

WIRE_FIELDS(Skill) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("description", r.description);
  // Always a list, "[]" when empty: a card that other clients publish digests with it.
  v.Field("tags", r.tags);
  v.Field("examples", r.examples, kOpt);
  v.Field("inputModes", r.input_modes, kOpt);
  v.Field("outputModes", r.output_modes, kOpt);
  v.Field("securityRequirements", r.security_requirements, kOpt);
}
A2A_RECORD(Skill, "AgentSkill")

WIRE_FIELDS(Signature) {
  // The member has a longer name than the key because "protected" is a C++ keyword.
  v.Field("protected", r.protected_header);
  v.Field("signature", r.signature);
  v.Field("header", r.header, kOpt);
}
A2A_RECORD(Signature, "AgentCardSignature")

WIRE_FIELDS(Card) {
  // ValidateCard and CardDigest both work on the JSON this list produces. A new key must also be
  // added to kCardKeys or ValidateCard refuses cards that carry it, and the same holds for the
  // nested interface, skill and capability lists. Making a key optional, or no longer so, changes
  // the digest of cards where it is empty.
  v.Field("name", r.name);
  v.Field("description", r.description);
  v.Field("provider", r.provider, kOpt);
  v.Field("version", r.version);
  v.Field("documentationUrl", r.documentation_url, kOpt);
  v.Field("capabilities", r.capabilities);
  v.Field("securitySchemes", r.security_schemes, kOpt);
  v.Field("securityRequirements", r.security_requirements, kOpt);
  v.Field("defaultInputModes", r.default_input_modes);
  v.Field("defaultOutputModes", r.default_output_modes);
  v.Field("supportedInterfaces", r.supported_interfaces);
  v.Field("skills", r.skills);
  // CardDigest removes this key before hashing, so adding signatures to a card does not change its
  // digest.
  v.Field("signatures", r.signatures, kOpt);
  v.Field("iconUrl", r.icon_url, kOpt);
}
A2A_RECORD(Card, "AgentCard")

// ---- messages and tasks ----

WIRE_FIELDS(Part) {
  // Written even when empty, so a part without text still appears as {"text":""}.
  v.Field("text", r.text);
  v.Field("mediaType", r.media_type, kOpt);
}
A2A_RECORD(Part, "Part")

WIRE_FIELDS(Message) {
  v.Field("messageId", r.message_id);
  v.Field("contextId", r.context_id, kOpt);
  v.Field("taskId", r.task_id, kOpt);
  v.Field("role", r.role);
  v.Field("parts", r.parts);
}
A2A_RECORD(Message, "Message")

WIRE_FIELDS(TaskStatus) {
  v.Field("state", r.state);
  v.Field("timestamp", r.timestamp, kOpt);
  v.Field("message", r.message, kOpt);
}
A2A_RECORD(TaskStatus, "TaskStatus")

WIRE_FIELDS(Artifact) {
  v.Field("artifactId", r.artifact_id);
  v.Field("name", r.name, kOpt);
  v.Field("parts", r.parts, kOpt);
}
A2A_RECORD(Artifact, "Artifact")

WIRE_FIELDS(Task) {
  v.Field("id", r.id);
  v.Field("contextId", r.context_id, kOpt);
  v.Field("status", r.status);
  v.Field("history", r.history, kOpt);
  v.Field("artifacts", r.artifacts, kOpt);
  v.Field("metadata", r.metadata, kOpt);
}
A2A_RECORD(Task, "Task")

WIRE_FIELDS(SendConfiguration) {
  v.Field("returnImmediately", r.return_immediately, kOpt);
  v.Field("acceptedOutputModes", r.accepted_output_modes, kOpt);
}
A2A_RECORD(SendConfiguration, "SendMessageConfiguration")

WIRE_FIELDS(SendMessageParams) {
  v.Field("message", r.message);
  v.Field("configuration", r.configuration);
  v.Field("metadata", r.metadata, kOpt);
}
A2A_RECORD(SendMessageParams, "SendMessageRequest")

WIRE_FIELDS(SendMessageResult) {
  // Both keys are optional and nothing here demands either, so the reader of a result has to check
  // which one was filled.
  v.Field("task", r.task, kOpt);
  v.Field("message", r.message, kOpt);
}
A2A_RECORD(SendMessageResult, "SendMessageResponse")

// ---- JSON-RPC ----

WIRE_FIELDS(RPCError) {
  v.Field("code", r.code);
  v.Field("message", r.message);
  // The member holds JSON text that is embedded as a value, not as a quoted string;
  // RPCError::Message parses that text again to find a code.
  v.Field("data", vrelid::wire::AsRaw(r.data), kOpt);
}
A2A_RECORD(RPCError, "RPCError")

WIRE_FIELDS(RPCEnvelope) {
  // One record serves both directions of a call: a request fills method and params, a reply fills
  // result or error, and kOpt keeps the unused keys out of the text.
  v.Field("jsonrpc", r.jsonrpc);
  v.Field("id", r.id);
  v.Field("method", r.method, kOpt);
  v.Field("params", vrelid::wire::AsRaw(r.params), kOpt);
  // Client::Call takes empty text here to mean that the reply had no result.
  v.Field("result", vrelid::wire::AsRaw(r.result), kOpt);
  v.Field("error", r.error, kOpt);
}
A2A_RECORD(RPCEnvelope, "RPCEnvelope")

WIRE_FIELDS(VerificationResult) {
  v.Field("tier", r.tier);
  v.Field("status", r.status);
  v.Field("code", r.code, kOpt);
  v.Field("message", r.message, kOpt);
  v.Field("digest", r.digest, kOpt);
}
A2A_RECORD(VerificationResult, "VerificationResult")

// ---- text forms ----

template <class T>
std::string ToJSONText(const T& record) {
  return vrelid::wire::Dump(ToJSON(record));
}

template <class T>
base::Result<T> FromJSONText(std::string_view text) {
  // FromJSON is a set of overloads and cannot be passed by name alone; the lambda lets the type of
  // out pick the right one.
  return vrelid::wire::DecodeText<T>(text, [](const json& j, T* out) { return FromJSON(j, out); });
}

// The template bodies are visible only in this file, so other files can link only against the
// types instantiated below. A record that needs its own text form must be added to the list, or
// its users fail to link; records used only inside others, such as Provider, do not need it.
#define A2A_TEXT_FORMS(T)                       \
  template std::string ToJSONText<T>(const T&); \
  template base::Result<T> FromJSONText<T>(std::string_view)

A2A_TEXT_FORMS(Card);
A2A_TEXT_FORMS(Interface);
A2A_TEXT_FORMS(Skill);
A2A_TEXT_FORMS(Part);
A2A_TEXT_FORMS(Message);
A2A_TEXT_FORMS(Task);
A2A_TEXT_FORMS(SendMessageParams);
A2A_TEXT_FORMS(SendMessageResult);
A2A_TEXT_FORMS(RPCError);
A2A_TEXT_FORMS(RPCEnvelope);
A2A_TEXT_FORMS(VerificationResult);

}  // namespace a2a
