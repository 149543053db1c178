/*
 * Turns the envelope records into JSON in two ways from one field list each: the wire form,
 * through the wire helpers, and a canonical text, through SignedForm, that is hashed, signed or
 * used as associated data. SignedForm gathers views of a record's members, sorts them by key and
 * writes them out, descending into nested records as it goes. The functions that return a json
 * value parse that text back, while the hash, signing and verifying paths use the text itself.
 * Signing must come after the other envelope members are filled in, since verification rebuilds
 * the same text from the received envelope and checks the signature against it.
 */
#include "vrelid/e2ee/e2ee_envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <span>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/encoding/canonical_json.h"
#include "vrelid/encoding/wire_json.h"
#include "vrelid/identity/internal/encryption_key_fields.h"

namespace vrelid {

using wire::Opt;
// Besides the wire form, this flag steers the signed form: a text field that carries it is signed
// trimmed and dropped when blank, so " a " is signed as "a" and "  " gives no member. Adding or
// removing it on a text field therefore changes hashes and signatures.
constexpr Opt kOmit = Opt::kOmitEmpty;

// These lists feed both the wire form and the signed form, so a new, renamed or removed line
// alters what is hashed and signed as well as what is sent. The order of the lines does not affect
// the signed form, which is sorted by key.
WIRE_FIELDS(E2EEIdentityRef) {
  v.Field("address", r.address, kOmit);
  v.Field("did", r.did, kOmit);
  v.Field("stable_id", r.stable_id, kOmit);
  v.Field("team_id", r.team_id, kOmit);
  v.Field("encryption_key_id", r.encryption_key_id, kOmit);
}
WIRE_RECORD(E2EEIdentityRef, "E2EEIdentityRef")

WIRE_FIELDS(E2EERecipientRef) {
  v.Field("address", r.address, kOmit);
  v.Field("did", r.did, kOmit);
  v.Field("stable_id", r.stable_id, kOmit);
  v.Field("team_id", r.team_id, kOmit);
  v.Field("encryption_key_id", r.encryption_key_id, kOmit);
  v.Field("wrap_id", r.wrap_id, kOmit);
}
WIRE_RECORD(E2EERecipientRef, "E2EERecipientRef")

WIRE_FIELDS(E2EERouting) {
  v.Field("to", r.to, kOmit);
  v.Field("to_did", r.to_did, kOmit);
  v.Field("to_stable_id", r.to_stable_id, kOmit);
  v.Field("delivery_origin", r.delivery_origin, kOmit);
  v.Field("sender_observed_inbound_mode", r.sender_observed_inbound_mode, kOmit);
}
WIRE_RECORD(E2EERouting, "E2EERouting")

WIRE_FIELDS(E2EEPolicy) {
  // Without kOmit, and being booleans, both members are present in the signed form even when
  // false.
  v.Field("requires_e2ee", r.requires_e2ee);
  v.Field("legacy_plaintext_allowed", r.legacy_plaintext_allowed);
}
WIRE_RECORD(E2EEPolicy, "E2EEPolicy")

WIRE_FIELDS(E2EECryptoHeader) {
  v.Field("suite", r.suite);
  v.Field("content_nonce", r.content_nonce);
  v.Field("ciphertext_hash", r.ciphertext_hash, kOmit);
  v.Field("ciphertext_size", r.ciphertext_size);
  v.Field("inner_header_hash", r.inner_header_hash);
  v.Field("key_wraps_hash", r.key_wraps_hash);
}
WIRE_RECORD(E2EECryptoHeader, "E2EECryptoHeader")

WIRE_FIELDS(E2EEKeyWrap) {
  v.Field("wrap_id", r.wrap_id);
  v.Field("recipient_stable_id", r.recipient_stable_id, kOmit);
  v.Field("recipient_did", r.recipient_did, kOmit);
  v.Field("recipient_address", r.recipient_address, kOmit);
  v.Field("recipient_encryption_key_id", r.recipient_encryption_key_id);
  v.Field("sender_encryption_key_id", r.sender_encryption_key_id);
  v.Field("sender_did", r.sender_did);
  v.Field("sender_stable_id", r.sender_stable_id, kOmit);
  v.Field("wrap_purpose", r.wrap_purpose);
  v.Field("algorithm", r.algorithm);
  v.Field("encapsulated_key", r.encapsulated_key);
  v.Field("wrapped_cek", r.wrapped_cek);
}
WIRE_RECORD(E2EEKeyWrap, "E2EEKeyWrap")

WIRE_FIELDS(E2EEMessageEnvelope) {
  // No key added to this list may sort before "ciphertext", because e2eeSignedFormTail relies on
  // that member coming first. "conversation_id" is the next one today; a key such as "attachments"
  // would break the split.
  v.Field("message_version", r.message_version);
  v.Field("envelope_type", r.envelope_type);
  v.Field("kind", r.kind);
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id);
  v.Field("reply_to_message_id", r.reply_to_message_id, kOmit);
  v.Field("created_at", r.created_at);
  v.Field("expires_at", r.expires_at);
  v.Field("from", r.from);
  // For the signed form the flag on this line has no effect: what decides is whether the optional
  // holds an assertion.
  v.Field("sender_encryption_key", r.sender_encryption_key, kOmit);
  v.Field("recipients", r.recipients);
  v.Field("routing", r.routing);
  v.Field("policy", r.policy);
  v.Field("crypto", r.crypto);
  v.Field("key_wraps", r.key_wraps);
  v.Field("ciphertext", r.ciphertext);
  v.Field("signature", r.signature, kOmit);
  v.Field("signing_key_id", r.signing_key_id);
}

// The envelope is sent with its keys in sorted order, nested in other records too.
nlohmann::ordered_json ToJSON(const E2EEMessageEnvelope& e) {
  // Objects of nlohmann::json keep their keys sorted, while ordered_json keeps insertion order.
  // Building the first and copying it into the second freezes the sorted order at every depth,
  // even when the result is placed inside an ordered record.
  return nlohmann::ordered_json(nlohmann::json(wire::EncodeFields(e)));
}

base::Result<void> FromJSON(const nlohmann::json& j, E2EEMessageEnvelope* e) {
  return wire::DecodeFields(j, "E2EEMessageEnvelope", e);
}

// In the signed form, subject and body do not follow this list: they are left out by name and, for
// the full form, added by hand in appendE2EEInnerPayloadCanonical.
WIRE_FIELDS(E2EEInnerPayload) {
  v.Field("inner_version", r.inner_version);
  v.Field("kind", r.kind);
  v.Field("message_id", r.message_id);
  v.Field("conversation_id", r.conversation_id);
  v.Field("reply_to_message_id", r.reply_to_message_id, kOmit);
  v.Field("created_at", r.created_at);
  v.Field("from", r.from);
  v.Field("recipients", r.recipients);
  v.Field("subject", r.subject, kOmit);
  v.Field("body", r.body);
}
WIRE_RECORD(E2EEInnerPayload, "E2EEInnerPayload")

namespace {

using nlohmann::json;

// Members left out of a signed form: "key" names a member of the record itself, "parent.key" a
// member of the record nested under "parent" (or of each record in the list there).
using Leave = std::span<const std::string_view>;

// At the top level only a bare name matches. Below it the entry must be exactly parent, dot, key:
// "crypto.ciphertext_hash" has 6 + 1 + 15 = 22 characters. The length test comes first, so that
// the index of the dot is in range and a longer path cannot match by its two ends alone.
bool leaves(Leave leave, std::string_view parent, std::string_view key) {
  for (std::string_view l : leave) {
    if (parent.empty() ? l == key
                       : l.size() == parent.size() + 1 + key.size() && l.starts_with(parent) &&
                             l[parent.size()] == '.' && l.ends_with(key)) {
      return true;
    }
  }
  return false;
}

// The signed form of a record as canonical JSON text, written from the record's own field list
// (WIRE_FIELDS), so that the two cannot drift apart. The rule of inclusion follows the wire
// form: a text the wire form leaves out when empty is signed trimmed, and only when it is not
// blank; any other text is signed as stored, or, in a record signed trimmed, trimmed and always
// present; integers, booleans, nested records and lists are always present. Members come out
// in sorted key order; texts are escaped and nested records written straight into the output,
// so a long text (a ciphertext, a message body) is copied once and nothing else is allocated.
class SignedForm {
 public:
  // The form stores views and pointers, not copies, so the record, the leave list and the parent
  // name must all outlive the call to WriteTo.
  SignedForm(bool trimmed, Leave leave, std::string_view parent = {})
      : trimmed_(trimmed), leave_(leave), parent_(parent) {}
  SignedForm(const SignedForm&) = delete;
  SignedForm& operator=(const SignedForm&) = delete;

  // Collects the members through the record's field list, then appends the finished object to
  // whatever `out` already holds. Nested records come back here with their own key as the parent.
  template <class R>
  static void Write(std::string& out, const R& record, bool trimmed, Leave leave,
                    std::string_view parent = {}) {
    SignedForm form(trimmed, leave, parent);
    describeFields(form, record);
    form.WriteTo(out);
  }

  // Elements keep their order in the list, so reordering them changes the hash or signature. Each
  // is written under the list's own parent name, which lets one entry such as
  // "recipients.encryption_key_id" apply to all elements. An empty list gives "[]".
  template <class R>
  static void WriteList(std::string& out, const std::vector<R>& list, bool trimmed, Leave leave,
                        std::string_view parent = {}) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.push_back(',');
      Write(out, list[i], trimmed, leave, parent);
    }
    out.push_back(']');
  }

  void Field(const char* key, const std::string& v, Opt o = Opt::kAlways) {
    if (left(key)) return;
    // This test comes before trimmed_ is looked at, so omittable texts are trimmed even in a
    // record that is otherwise signed as stored, such as the envelope.
    if (o == Opt::kOmitEmpty) {
      std::string_view t = base::TrimSpace(v);
      if (!t.empty()) Text(key, t);
      return;
    }
    Text(key, trimmed_ ? base::TrimSpace(v) : std::string_view(v));
  }
  // An absent value gives no member; a present one follows the plain text rule above, including
  // the drop of a blank text under kOmitEmpty.
  void Field(const char* key, const std::optional<std::string>& v, Opt o = Opt::kAlways) {
    if (v) Field(key, *v, o);
  }
  void Field(const char* key, const int64_t& v, Opt = Opt::kAlways) {
    if (left(key)) return;
    Member& m = add(key, Member::kNumber);
    // The longest value, -9223372036854775808, takes 20 characters, so the 24-byte buffer is
    // always enough and the error code need not be looked at. No terminator is written, hence
    // number_size.
    auto r = std::to_chars(m.number, m.number + sizeof m.number, v);
    m.number_size = static_cast<size_t>(r.ptr - m.number);
  }
  void Field(const char* key, const bool& v, Opt = Opt::kAlways) {
    if (!left(key)) add(key, Member::kLiteral).text = v ? "true" : "false";
  }
  void Field(const char* key, const std::optional<EncryptionKeyAssertion>& v, Opt = Opt::kAlways);
  template <wire::HasToJSON R>
  void Field(const char* key, const R& record, Opt = Opt::kAlways) {
    // The record's type is erased here: the pointer is stored beside the writeNested instance made
    // for the same R, and that pairing is what makes the later cast back correct.
    if (!left(key)) nested(key, &record, &writeNested<R>, kRecordSizeHint);
  }
  template <wire::HasToJSON R>
  void Field(const char* key, const std::vector<R>& list, Opt = Opt::kAlways) {
    // The hint allows 1024 bytes for each element plus 2 for the brackets, so three key wraps
    // reserve 3074.
    if (!left(key)) nested(key, &list, &writeNestedList<R>, kRecordSizeHint * list.size() + 2);
  }

  // A text signed as stored, whatever the field list says.
  void Text(std::string_view key, std::string_view value) { add(key, Member::kText).text = value; }

  // To be called after the last member is added. The views must not point into `out`, because the
  // reserve and the appends may move its memory.
  void WriteTo(std::string& out) {
    std::span<Member> members = all();
    // string_view compares keys byte by byte, which gives the fixed order that signer and verifier
    // both depend on.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.key < b.key; });
    // Starts with 2 for the braces; the 6 for each member covers the key's quotes, the colon, a
    // comma and a text's quotes. Escapes and long numbers are not counted, so this is only an
    // estimate and the string still grows if it falls short.
    size_t size = 2;
    for (const Member& m : members) size += m.key.size() + m.text.size() + m.size_hint + 6;
    out.reserve(out.size() + size);
    out.push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[i];
      if (i > 0) out.push_back(',');
      writeCanonicalJSONString(out, m.key);
      out.push_back(':');
      switch (m.kind) {
        case Member::kText:
          writeCanonicalJSONString(out, m.text);
          break;
        case Member::kLiteral:
          out.append(m.text);
          break;
        case Member::kNumber:
          out.append(m.number, m.number_size);
          break;
        case Member::kNested:
          // Passes only this member's own key as the parent, not the full path. An entry in the
          // leave list therefore names the immediate parent, however deep the record lies.
          m.write(out, m.value, *this, m.key);
          break;
      }
    }
    out.push_back('}');
  }

 private:
  using WriteNested = void (*)(std::string& out, const void* value, const SignedForm& parent,
                               std::string_view key);

  struct Member {
    enum Kind { kText, kLiteral, kNumber, kNested } kind;
    std::string_view key;
    std::string_view text;  // a text to escape, or JSON text (a literal) as it is
    const void* value;      // a nested record or list, and how to write it
    WriteNested write;
    size_t size_hint;  // of a nested record or list, for the room reserved in the output
    char number[24];
    size_t number_size;
  };

  // Room for a nested record: the output is reserved whole, so that a long text in it (a
  // ciphertext) is not moved, and its memory doubled, on the way.
  static constexpr size_t kRecordSizeHint = 1024;

  // Members are kept in place up to this many (all records but the envelope itself), then on
  // the heap.
  static constexpr size_t kInlineMembers = 16;

  // The returned reference holds only until the next call, since growing more_ can move its
  // elements. Callers fill the member in at once.
  Member& add(std::string_view key, Member::Kind kind) {
    Member* m = nullptr;
    if (count_ < kInlineMembers) {
      m = &inline_[count_];
    } else {
      // Runs on the 17th member: the 16 in place are copied over, and from then on more_ holds the
      // complete set. The envelope can reach this with its 18 fields.
      if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
      m = &more_.emplace_back();
    }
    ++count_;
    *m = Member{};
    m->kind = kind;
    m->key = key;
    return *m;
  }
  std::span<Member> all() {
    // Limits the view to count_ while the members are in place, as the slots after it hold no
    // values yet.
    return more_.empty() ? std::span<Member>(inline_.data(), count_) : std::span<Member>(more_);
  }
  void nested(std::string_view key, const void* value, WriteNested write, size_t size_hint) {
    Member& m = add(key, Member::kNested);
    m.value = value;
    m.write = write;
    m.size_hint = size_hint;
  }
  template <class R>
  static void writeNested(std::string& out, const void* value, const SignedForm& parent,
                          std::string_view key) {
    // Hands down the trimming mode and leave list of the enclosing record, so one choice made at
    // the top governs the whole tree, assertions excepted.
    Write(out, *static_cast<const R*>(value), parent.trimmed_, parent.leave_, key);
  }
  template <class R>
  static void writeNestedList(std::string& out, const void* value, const SignedForm& parent,
                              std::string_view key) {
    WriteList(out, *static_cast<const std::vector<R>*>(value), parent.trimmed_, parent.leave_, key);
  }
  static void writeAssertion(std::string& out, const void* value, const SignedForm&,
                             std::string_view);

  bool left(std::string_view key) const { return leaves(leave_, parent_, key); }

  bool trimmed_;
  Leave leave_;
  std::string_view parent_;
  std::array<Member, kInlineMembers> inline_;
  std::vector<Member> more_;
  size_t count_ = 0;
};

// Inside an envelope the assertion is signed trimmed, whatever the envelope around it, with the
// texts its wire form leaves out when empty signed only when not blank.
void writeAssertionForm(std::string& out, const EncryptionKeyAssertion& a) {
  SignedForm::Write(out, a, true, {});
}

// Ignores the enclosing form on purpose of its signature: neither its trimming mode nor its leave
// list reaches into an assertion.
void SignedForm::writeAssertion(std::string& out, const void* value, const SignedForm&,
                                std::string_view) {
  writeAssertionForm(out, *static_cast<const EncryptionKeyAssertion*>(value));
}

void SignedForm::Field(const char* key, const std::optional<EncryptionKeyAssertion>& v, Opt) {
  // Stores a pointer to the value inside the optional, which must stay engaged and in place until
  // the form is written.
  if (!left(key) && v) nested(key, &*v, &writeAssertion, kRecordSizeHint);
}

// Reads a signed form back as a JSON value (the text is always valid JSON).
json valueOf(std::string_view text) { return json::parse(text, nullptr, false); }

// A bare name, because the refs it is used for are written at the top level. Within an inner
// payload the same member has to be named through its parent, as in the list below.
constexpr std::string_view kLeaveKeyID[] = {"encryption_key_id"};
// The header form: the inner payload without its subject and body, its refs without key ids.
constexpr std::string_view kLeaveInnerBody[] = {"subject", "body", "from.encryption_key_id",
                                                "recipients.encryption_key_id"};

void writeEnvelope(std::string& out, const E2EEMessageEnvelope& e, bool include_signature,
                   bool include_ciphertext, bool include_ciphertext_hash) {
  // Only the first n entries are passed on. For associated data all three are filled; for the
  // signed form just "signature" is. The ciphertext's size stays in the crypto header in every
  // case.
  std::string_view leave[3];
  size_t n = 0;
  if (!include_signature) leave[n++] = "signature";
  if (!include_ciphertext) leave[n++] = "ciphertext";
  if (!include_ciphertext_hash) leave[n++] = "crypto.ciphertext_hash";
  SignedForm::Write(out, e, false, Leave(leave, n));
}

}  // namespace

json E2EEMessageEnvelopeToJSON(const E2EEMessageEnvelope& e) { return json(ToJSON(e)); }

base::Result<E2EEMessageEnvelope> E2EEMessageEnvelopeFromJSON(const json& j) {
  TRY(wire::RequireObject(j, "E2EEMessageEnvelope"));
  E2EEMessageEnvelope e;
  TRY(FromJSON(j, &e));
  return e;
}

// Like the envelope, the inner payload is written with its keys in sorted order.
json E2EEInnerPayloadToJSON(const E2EEInnerPayload& p) { return json(ToJSON(p)); }

base::Result<E2EEInnerPayload> E2EEInnerPayloadFromJSON(const json& j) {
  TRY(wire::RequireObject(j, "E2EEInnerPayload"));
  E2EEInnerPayload p;
  TRY(FromJSON(j, &p));
  return p;
}

// --- Canonical forms ---

std::string e2eeHashBytes(std::string_view bytes) {
  // A SHA-256 digest has 32 bytes, which make 43 base64 characters without padding, so the result
  // is always 50 characters long with its prefix.
  return "sha256:" + base::Base64Encode(Sha256(bytes), base::Base64::kStdRaw);
}

base::Result<std::string> e2eeHashCanonical(std::string_view label, const json& value) {
  auto canonical = CanonicalJSONValue(value);
  if (!canonical) return base::Fail(base::Errorf("canonicalize {}: {}", label, canonical.error()));
  return e2eeHashBytes(*canonical);
}

// A blank text leaves the object untouched, including any value already stored under the key;
// other text replaces that value.
void addNonEmpty(json& object, const std::string& key, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty()) object[key] = std::string(t);
}

json e2eeIdentityRefMap(std::string_view address, std::string_view did, std::string_view stable_id,
                        std::string_view team_id, std::string_view encryption_key_id,
                        bool include_key_id) {
  // The values are matched to the struct by position and all have the same type, so reordering the
  // fields of E2EEIdentityRef would swap them here without a compile error. The routing and crypto
  // helpers below depend on field order in the same way.
  E2EEIdentityRef ref{std::string(address), std::string(did), std::string(stable_id),
                      std::string(team_id), std::string(encryption_key_id)};
  std::string text;
  SignedForm::Write(text, ref, false, include_key_id ? Leave() : Leave(kLeaveKeyID));
  return valueOf(text);
}

json e2eeIdentityRefsJSONValue(const std::vector<E2EEIdentityRef>& refs) {
  std::string text;
  // The list is written with no parent, so the bare key name is matched in each ref.
  SignedForm::WriteList(text, refs, false, kLeaveKeyID);
  return valueOf(text);
}

json e2eeRecipientRefsJSONValue(const std::vector<E2EERecipientRef>& refs) {
  std::string text;
  // Unlike the identity refs above, recipient refs keep their encryption key id and wrap id when
  // these are not blank.
  SignedForm::WriteList(text, refs, false, {});
  return valueOf(text);
}

json e2eeRoutingMap(std::string_view to, std::string_view to_did, std::string_view to_stable_id,
                    std::string_view delivery_origin, std::string_view observed_inbound_mode) {
  E2EERouting routing{std::string(to), std::string(to_did), std::string(to_stable_id),
                      std::string(delivery_origin), std::string(observed_inbound_mode)};
  std::string text;
  SignedForm::Write(text, routing, false, {});
  return valueOf(text);
}

json e2eeCryptoMap(std::string_view suite, std::string_view content_nonce,
                   std::string_view ciphertext_hash, int64_t ciphertext_size,
                   std::string_view inner_header_hash, std::string_view key_wraps_hash,
                   bool include_ciphertext_hash) {
  E2EECryptoHeader crypto{
      std::string(suite), std::string(content_nonce),     std::string(ciphertext_hash),
      ciphertext_size,    std::string(inner_header_hash), std::string(key_wraps_hash)};
  constexpr std::string_view kLeaveHash[] = {"ciphertext_hash"};
  std::string text;
  SignedForm::Write(text, crypto, false, include_ciphertext_hash ? Leave() : Leave(kLeaveHash));
  return valueOf(text);
}

json e2eeKeyWrapsJSONValue(const std::vector<E2EEKeyWrap>& wraps) {
  std::string text;
  SignedForm::WriteList(text, wraps, false, {});
  return valueOf(text);
}

// Hashes the canonical text without parsing it first. The order of the wraps counts, and an empty
// list gives the hash of "[]".
std::string e2eeKeyWrapsHash(const std::vector<E2EEKeyWrap>& wraps) {
  std::string text;
  SignedForm::WriteList(text, wraps, false, {});
  return e2eeHashBytes(text);
}

json e2eeEncryptionKeyAssertionJSONValue(const EncryptionKeyAssertion& a) {
  std::string text;
  writeAssertionForm(text, a);
  return valueOf(text);
}

json e2eeEnvelopeMap(const E2EEMessageEnvelope& e, bool include_signature, bool include_ciphertext,
                     bool include_ciphertext_hash) {
  std::string text;
  writeEnvelope(text, e, include_signature, include_ciphertext, include_ciphertext_hash);
  return valueOf(text);
}

base::Result<std::string> e2eeEnvelopeCanonical(const E2EEMessageEnvelope& e,
                                                bool include_signature, bool include_ciphertext,
                                                bool include_ciphertext_hash) {
  std::string out;
  // Nothing here can produce an error, so the result always holds a text.
  writeEnvelope(out, e, include_signature, include_ciphertext, include_ciphertext_hash);
  return out;
}

std::string e2eeSignedFormTail(const E2EEMessageEnvelope& e) {
  constexpr std::string_view kLeave[] = {"ciphertext", "signature"};
  std::string rest = "\"";
  // After the write, `rest` is a quote followed by an object such as {"conversation_id":"c1",...}.
  // Turning that brace into a comma gives ","conversation_id":"c1",...}, which closes the
  // ciphertext string and carries on the object opened by the head. The crypto header must be
  // complete by now, since its ciphertext hash is included.
  SignedForm::Write(rest, e, false, kLeave);
  // "ciphertext" sorts before every other member of the envelope: the rest follows it.
  rest[1] = ',';
  return rest;
}

json e2eeInnerPayloadMap(bool include_body, const E2EEInnerPayload& p) {
  std::string text;
  if (include_body) {
    appendE2EEInnerPayloadCanonical(text, p, p.subject, p.body);
  } else {
    // This must stay the same form that e2eeInnerHeaderHash hashes: trimmed texts, no subject, no
    // body and no key ids in the refs.
    SignedForm::Write(text, p, true, kLeaveInnerBody);
  }
  return valueOf(text);
}

base::Result<std::string> e2eeInnerPayloadCanonical(const E2EEInnerPayload& p) {
  return e2eeInnerPayloadCanonical(p, p.subject, p.body);
}

base::Result<std::string> e2eeInnerPayloadCanonical(const E2EEInnerPayload& header,
                                                    std::string_view subject,
                                                    std::string_view body) {
  std::string out;
  appendE2EEInnerPayloadCanonical(out, header, subject, body);
  return out;
}

void appendE2EEInnerPayloadCanonical(std::string& out, const E2EEInnerPayload& header,
                                     std::string_view subject, std::string_view body) {
  // Leaving out subject and body keeps the field list from adding them, so that the texts passed
  // as arguments can take their place without a duplicate key.
  SignedForm form(true, kLeaveInnerBody);
  describeFields(form, header);
  // Mail signs its subject as stored, even when empty; chat has none.
  if (header.kind == kE2EEKindMail) form.Text("subject", subject);
  // Added as a raw text because the trimmed mode would strip its outer whitespace: a body of
  // "hi\n" is kept with its newline. It is present even when empty.
  form.Text("body", body);
  form.WriteTo(out);
}

base::Result<std::string> e2eeInnerHeaderHash(const E2EEInnerPayload& p) {
  std::string text;
  // Subject and body play no part, so two payloads that differ only in those have the same header
  // hash.
  SignedForm::Write(text, p, true, kLeaveInnerBody);
  return e2eeHashBytes(text);
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view v = base::TrimSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string e2eeRoutingTo(const std::vector<E2EERecipientRef>& refs) {
  std::vector<std::string> parts;
  for (const auto& r : refs) {
    // A recipient with none of the three is skipped, so the joined text has no empty items: an
    // address "a" followed by a ref with only the did "did:key:z" gives "a,did:key:z".
    std::string v = firstNonEmptyString({r.address, r.stable_id, r.did});
    if (!v.empty()) parts.push_back(std::move(v));
  }
  return base::Join(parts, ",");
}

std::string e2eeSingleRecipientField(const std::vector<E2EERecipientRef>& refs,
                                     std::string_view field) {
  // With no recipient or with several there is no single answer, so the field is empty, as it is
  // for a field name other than the two below.
  if (refs.size() != 1) return "";
  if (field == "did") return base::Trimmed(refs[0].did);
  if (field == "stable_id") return base::Trimmed(refs[0].stable_id);
  return "";
}

base::Result<void> signE2EEEnvelope(E2EEMessageEnvelope* e, std::string_view signing_private_key) {
  // The signature member is left out, so a signature already present does not affect the text. All
  // else, signing_key_id and the crypto hashes included, is covered and must be set before this
  // call. If a step fails, the stored signature is unchanged.
  std::string signed_form = TRY(e2eeEnvelopeCanonical(*e, false, true, true));
  std::string signature = TRY(Ed25519Sign(signing_private_key, signed_form));
  e->signature = base::Base64Encode(signature, base::Base64::kStdRaw);
  return {};
}

// Success speaks for the signature alone: the version, expiry and hashes are part of the signed
// text but are not compared with anything here.
base::Result<void> VerifyE2EEMessageEnvelopeSignature(const E2EEMessageEnvelope* e) {
  if (e == nullptr) return base::Fail("missing e2ee envelope");
  if (base::IsBlank(e->signing_key_id)) return base::Fail("missing e2ee envelope signature key");
  // Ties the named key to the sender, because the key used below is taken from the sender's did
  // and not from signing_key_id.
  if (base::TrimSpace(e->signing_key_id) != base::TrimSpace(e->from.did)) {
    return base::Fail("e2ee envelope signing key does not match sender did");
  }
  auto signature = base::Base64Decode(base::TrimSpace(e->signature), base::Base64::kStdRaw);
  if (!signature) {
    return base::Fail(base::Errorf("decode e2ee envelope signature: {}", signature.error()));
  }
  // The flags must match those in signE2EEEnvelope, or envelopes signed there would no longer
  // verify.
  std::string signed_form = TRY(e2eeEnvelopeCanonical(*e, false, true, true));
  // The key comes from the did as written, not trimmed.
  auto key = ExtractPublicKey(e->from.did);
  if (!key) return base::Fail(base::Errorf("extract e2ee sender did:key: {}", key.error()));
  if (!Ed25519Verify(*key, signed_form, *signature)) {
    return base::Fail("invalid e2ee envelope signature");
  }
  return {};
}

}  // namespace vrelid
