#include "vrelid/e2ee/e2ee.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "vrelid/crypto/crypto.h"
#include "vrelid/crypto/did_key.h"
#include "vrelid/crypto/internal/aes_gcm.h"
#include "vrelid/crypto/x25519.h"
#include "vrelid/e2ee/e2ee_key_wrap.h"
#include "vrelid/encoding/internal/json_scan.h"
#include "vrelid/encoding/wire_json.h"

namespace vrelid {
namespace {

// Zeroes a secret when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

// Zeroes a string from `at` on when it goes out of scope, unless disarmed first.
struct WipeFrom {
  std::string& s;
  size_t at;
  bool armed = true;
  ~WipeFrom() {
    if (armed && s.size() > at) OPENSSL_cleanse(s.data() + at, s.size() - at);
  }
};

// Room for the signed form of a message, so that it is not moved while it is written (which
// would leave a copy of the plaintext behind): the body's escapes and the envelope's members
// are allowed for generously.
size_t signedFormCapacity(const E2EEMessageInput& in, std::string_view subject,
                          const E2EEMessageEnvelope& e) {
  const size_t plaintext =
      in.body.size() + in.body.size() / 8 + 2 * subject.size() + 1024 + 512 * in.recipients.size();
  const size_t members = 2048 + 1024 * e.key_wraps.size() + 512 * e.recipients.size() +
                         (e.sender_encryption_key ? 1024 : 0);
  return kE2EESignedFormHead.size() + (plaintext + kE2EETagSize + 2) / 3 * 4 + members;
}

base::Result<std::string> drawRandom(const RandomSource& random, size_t n, std::string_view what) {
  auto bytes = random ? random(n) : RandomBytes(n);
  if (!bytes) return base::Fail(base::Errorf("generate {}: {}", what, bytes.error()));
  if (bytes->size() != n) {
    return base::Fail(fmt::format("generate {}: got {} bytes, want {}", what, bytes->size(), n));
  }
  return bytes;
}

E2EEIdentityRef withoutKeyID(const E2EEIdentityRef& r) {
  return E2EEIdentityRef{r.address, r.did, r.stable_id, r.team_id, ""};
}

// How an error names a recipient: its address, else its stable id, else its did:key.
std::string recipientName(const E2EERecipientRef& r) {
  if (!r.address.empty()) return r.address;
  return r.stable_id.empty() ? r.did : r.stable_id;
}

// The recipient's published X25519 key, checked for use in an agreement.
base::Result<void> usableRecipientKey(const EncryptionKeyAssertion& a) {
  auto key = base::Base64Decode(base::TrimSpace(a.encryption_public_key), base::Base64::kStdRaw);
  if (!key) return base::Fail(base::Errorf("decode encryption public key: {}", key.error()));
  return X25519CheckUsablePublicKey(*key);
}

E2EEIdentityRef identityOf(const E2EERecipientRef& r) {
  return E2EEIdentityRef{r.address, r.did, r.stable_id, r.team_id, r.encryption_key_id};
}

base::Result<E2EEMessageEnvelope> encrypt(const E2EEMessageInput& in, std::string_view kind_text,
                                          std::string_view subject);
base::Result<E2EEInnerPayload> decodeInnerPayload(
    std::string plaintext, const std::function<base::Result<std::string>()>& reopen);

}  // namespace

base::Result<E2EEMessageEnvelope> EncryptE2EEMessage(const E2EEMessageInput& in) {
  return encrypt(in, in.kind, in.subject);
}

namespace {

// The mail and chat entry points pass their kind and subject here rather than copying the
// input, body and all, to change them.
base::Result<E2EEMessageEnvelope> encrypt(const E2EEMessageInput& in, std::string_view kind_text,
                                          std::string_view subject) {
  // 1-3: what the message must name.
  std::string kind = base::Trimmed(kind_text);
  if (kind.empty()) kind = kE2EEKindMail;
  if (kind != kE2EEKindMail && kind != kE2EEKindChat) {
    return base::Fail(fmt::format("unsupported E2E message kind {}", base::Quote(kind)));
  }
  std::string message_id = base::Trimmed(in.message_id);
  if (message_id.empty()) return base::Fail("message_id is required");
  std::string conversation_id = base::Trimmed(in.conversation_id);
  if (conversation_id.empty()) return base::Fail("conversation_id is required");
  if (in.sender_signing_key.empty()) return base::Fail("sender signing key is required");
  if (!in.sender_encryption_key) return base::Fail("sender encryption key is required");
  if (in.recipients.empty()) return base::Fail("at least one delivery recipient is required");

  // 4: times.
  base::SysTime created = std::chrono::floor<std::chrono::seconds>(in.created_at);
  if (created == base::SysTime{}) {
    created = std::chrono::floor<std::chrono::seconds>(base::SystemNow());
  }
  const std::string created_at = base::FormatRFC3339(created);
  const std::string expires_at = base::FormatRFC3339(created + kE2EEEnvelopeLifetime);

  // 5-7: the sender.
  E2EEIdentityRef sender{base::Trimmed(in.sender_address), base::Trimmed(in.sender_did),
                         base::Trimmed(in.sender_stable_id), base::Trimmed(in.sender_team_id),
                         base::Trimmed(in.sender_encryption_key->encryption_key_id)};
  if (sender.did.empty() || sender.encryption_key_id.empty()) {
    return base::Fail("sender did and encryption key id are required");
  }
  if (in.sender_signing_key.size() != kEd25519PrivateKeySize) {
    return base::Fail(fmt::format("sender signing key must be {} bytes, got {}",
                                  kEd25519PrivateKeySize, in.sender_signing_key.size()));
  }
  if (ComputeDIDKey(Ed25519PublicKeyOf(in.sender_signing_key)) != sender.did) {
    return base::Fail("sender signing key does not match sender did");
  }
  if (auto ok = VerifyEncryptionKeyAssertion(&*in.sender_encryption_key, sender.did,
                                             sender.stable_id, created);
      !ok) {
    return base::Fail(base::Errorf("sender encryption key assertion: {}", ok.error()));
  }

  // 8: the recipients.
  std::vector<E2EERecipientRef> recipient_refs;
  std::vector<E2EEIdentityRef> inner_recipients;
  for (size_t i = 0; i < in.recipients.size(); ++i) {
    const E2EERecipientKey& r = in.recipients[i];
    if (!r.encryption_key) {
      return base::Fail(fmt::format("recipient {} encryption key is required", i));
    }
    E2EERecipientRef ref{base::Trimmed(r.address),
                         base::Trimmed(r.did),
                         base::Trimmed(r.stable_id),
                         base::Trimmed(r.team_id),
                         base::Trimmed(r.encryption_key->encryption_key_id),
                         ""};
    if (ref.did.empty() || ref.encryption_key_id.empty()) {
      return base::Fail(fmt::format("recipient {} did and encryption key are required", i));
    }
    if (auto ok = VerifyEncryptionKeyAssertion(&*r.encryption_key, ref.did, ref.stable_id, created);
        !ok) {
      return base::Fail(base::Errorf("recipient encryption key assertion {}: {}", i, ok.error()));
    }
    // A key every agreement with which gives the same secret protects nothing: refused before
    // anything is sealed, naming whose key it is.
    if (auto usable = usableRecipientKey(*r.encryption_key); !usable) {
      return base::Fail(base::Errorf("recipient {} has an unusable encryption key {}: {}",
                                     recipientName(ref), ref.encryption_key_id, usable.error()));
    }
    inner_recipients.push_back(
        E2EEIdentityRef{ref.address, ref.did, ref.stable_id, ref.team_id, ""});
    recipient_refs.push_back(std::move(ref));
  }

  // 9: the plaintext.
  E2EEInnerPayload inner;
  inner.inner_version = kE2EEInnerVersion;
  inner.kind = kind;
  inner.message_id = message_id;
  inner.conversation_id = conversation_id;
  inner.reply_to_message_id = base::Trimmed(in.reply_to_message_id);
  inner.created_at = created_at;
  inner.from = withoutKeyID(sender);
  inner.recipients = inner_recipients;
  // Subject and body go straight into the plaintext below, not through a copy here.
  std::string inner_header_hash = TRY(e2eeInnerHeaderHash(inner));

  // 10: content key and nonce. An all-zero nonce means a broken random source; refuse it
  // rather than draw again.
  std::string content_key = TRY(drawRandom(in.random, kE2EEContentKeySize, "content key"));
  Wipe wipe{content_key};
  std::string nonce = TRY(drawRandom(in.random, kE2EEContentNonceSize, "content nonce"));
  if (nonce == std::string(kE2EEContentNonceSize, '\0')) {
    return base::Fail("generated all-zero content nonce");
  }

  // 11: one wrap per recipient, then the sender's own copy.
  std::vector<E2EEKeyWrap> wraps;
  for (size_t i = 0; i < recipient_refs.size(); ++i) {
    auto built =
        buildE2EEKeyWrap(content_key, message_id, conversation_id, kE2EEWrapPurposeDelivery,
                         &*in.recipients[i].encryption_key, sender, recipient_refs[i], in.random);
    if (!built) {
      return base::Fail(base::Errorf("wrap the message key for recipient {}: {}",
                                     recipientName(recipient_refs[i]), built.error()));
    }
    E2EEKeyWrap w = *std::move(built);
    recipient_refs[i].wrap_id = w.wrap_id;
    wraps.push_back(std::move(w));
  }
  E2EERecipientRef sender_as_recipient{
      sender.address, sender.did, sender.stable_id, sender.team_id, sender.encryption_key_id, ""};
  wraps.push_back(
      TRY(buildE2EEKeyWrap(content_key, message_id, conversation_id, kE2EEWrapPurposeSenderCopy,
                           &*in.sender_encryption_key, sender, sender_as_recipient, in.random)));

  // 12-13: the envelope.
  E2EEMessageEnvelope e;
  e.message_version = kE2EEMessageVersion;
  e.envelope_type = kE2EEEnvelopeType;
  e.kind = kind;
  e.message_id = message_id;
  e.conversation_id = conversation_id;
  e.reply_to_message_id = inner.reply_to_message_id;
  e.created_at = created_at;
  e.expires_at = expires_at;
  e.from = sender;
  e.recipients = recipient_refs;
  e.routing.to = e2eeRoutingTo(recipient_refs);
  e.routing.to_did = e2eeSingleRecipientField(recipient_refs, "did");
  e.routing.to_stable_id = e2eeSingleRecipientField(recipient_refs, "stable_id");
  e.routing.delivery_origin = base::Trimmed(in.delivery_origin);
  e.routing.sender_observed_inbound_mode = base::Trimmed(in.sender_observed_inbound_mode);
  e.policy = E2EEPolicy{true, false};
  e.crypto.suite = kE2EESuite;
  e.crypto.content_nonce = base::Base64Encode(nonce, base::Base64::kStdRaw);
  e.crypto.inner_header_hash = inner_header_hash;
  e.crypto.key_wraps_hash = e2eeKeyWrapsHash(wraps);
  e.key_wraps = std::move(wraps);
  e.signing_key_id = sender.did;
  // Only a sender without an address carries its key: a recipient cannot look it up.
  if (sender.address.empty()) e.sender_encryption_key = in.sender_encryption_key;

  // 14-15: the plaintext is written where the signed form holds the ciphertext, sealed and
  // encoded there in place, and the signed form completed around it; its buffer then becomes
  // the envelope's ciphertext. A long message is so held once, not as plaintext, ciphertext,
  // base64 text and signed form side by side.
  std::string signed_form;
  signed_form.reserve(signedFormCapacity(in, subject, e));
  signed_form.append(kE2EESignedFormHead);
  const size_t at = signed_form.size();
  WipeFrom wipe_plaintext{signed_form, at};
  appendE2EEInnerPayloadCanonical(signed_form, inner, subject, in.body);
  const size_t ciphertext_size = signed_form.size() - at + kE2EETagSize;
  e.crypto.ciphertext_size = static_cast<int64_t>(ciphertext_size);
  std::string aad = TRY(e2eeEnvelopeCanonical(e, false, false, false));
  signed_form.resize(at + ciphertext_size);
  TRY(aesGCMSealInPlace(content_key, nonce, std::span(signed_form).subspan(at), aad));
  wipe_plaintext.armed = false;
  e.crypto.ciphertext_hash = e2eeHashBytes(std::string_view(signed_form).substr(at));
  const size_t text_size = base::Base64EncodedSize(ciphertext_size, base::Base64::kStdRaw);
  signed_form.resize(at + text_size);
  base::Base64EncodeInPlace(signed_form.data() + at, ciphertext_size, base::Base64::kStdRaw);
  signed_form.append(e2eeSignedFormTail(e));
  std::string signature = TRY(Ed25519Sign(in.sender_signing_key, signed_form));
  e.signature = base::Base64Encode(signature, base::Base64::kStdRaw);
  signed_form.resize(at + text_size);
  signed_form.erase(0, at);
  e.ciphertext = std::move(signed_form);
  return e;
}

}  // namespace

base::Result<E2EEMessageEnvelope> EncryptE2EEMail(const E2EEMessageInput& input) {
  if (input.recipients.size() != 1) {
    return base::Fail("E2E mail requires exactly one delivery recipient");
  }
  return encrypt(input, kE2EEKindMail, input.subject);
}

base::Result<E2EEMessageEnvelope> EncryptE2EEChat(const E2EEMessageInput& input) {
  if (input.recipients.empty()) {
    return base::Fail("E2E chat requires at least one delivery recipient");
  }
  return encrypt(input, kE2EEKindChat, "");
}

bool e2eeIdentityRefsEqual(const E2EEIdentityRef& a, const E2EEIdentityRef& b) {
  return base::TrimSpace(a.address) == base::TrimSpace(b.address) &&
         base::TrimSpace(a.did) == base::TrimSpace(b.did) &&
         base::TrimSpace(a.stable_id) == base::TrimSpace(b.stable_id) &&
         base::TrimSpace(a.team_id) == base::TrimSpace(b.team_id);
}

base::Result<void> verifyE2EEInnerHeader(const E2EEMessageEnvelope* e, const E2EEInnerPayload* p) {
  if (e == nullptr || p == nullptr) return base::Fail("missing inner header");
  if (p->inner_version != kE2EEInnerVersion || p->kind != e->kind ||
      p->message_id != e->message_id || p->conversation_id != e->conversation_id ||
      p->created_at != e->created_at ||
      base::TrimSpace(p->reply_to_message_id) != base::TrimSpace(e->reply_to_message_id)) {
    return base::Fail("inner header does not match outer envelope");
  }
  if (!e2eeIdentityRefsEqual(p->from, e->from)) {
    return base::Fail("inner sender does not match outer envelope");
  }
  if (p->recipients.size() != e->recipients.size()) {
    return base::Fail("inner recipients do not match outer envelope");
  }
  for (size_t i = 0; i < p->recipients.size(); ++i) {
    if (!e2eeIdentityRefsEqual(p->recipients[i], identityOf(e->recipients[i]))) {
      return base::Fail("inner recipients do not match outer envelope");
    }
  }
  return {};
}

namespace {

base::Result<E2EEInnerPayload> decodeInnerPayload(
    std::string plaintext, const std::function<base::Result<std::string>()>& reopen);

// What of an envelope is the same whoever opens it, checked once: its version, its signature,
// its ciphertext against the hash and size it signs, and its wraps against their hash. The
// additional data of its content is worked out when first needed.
struct CheckedEnvelope {
  std::string ciphertext;
  std::optional<base::Result<std::string>> aad = {};
};

base::Result<std::string> decodeCiphertext(const E2EEMessageEnvelope& e) {
  const std::string_view text = base::TrimSpace(e.ciphertext);
  std::string buf;
  base::Result<size_t> decoded = 0;
  buf.resize_and_overwrite(base::Base64DecodedMaxSize(text.size()), [&](char* out, size_t) {
    decoded = base::Base64DecodeTo(text, base::Base64::kStdRaw, out);
    return decoded ? *decoded : 0;
  });
  if (!decoded) return base::Fail(base::Errorf("decode ciphertext: {}", decoded.error()));
  return buf;
}

base::Result<CheckedEnvelope> checkEnvelope(const E2EEMessageEnvelope* e) {
  if (e == nullptr) return base::Fail("missing e2ee envelope");
  if (e->message_version != kE2EEMessageVersion || e->envelope_type != kE2EEEnvelopeType) {
    return base::Fail("unsupported e2ee envelope version");
  }
  TRY(VerifyE2EEMessageEnvelopeSignature(e));
  CheckedEnvelope c;
  c.ciphertext = TRY(decodeCiphertext(*e));
  if (e2eeHashBytes(c.ciphertext) != base::TrimSpace(e->crypto.ciphertext_hash)) {
    return base::Fail("ciphertext hash mismatch");
  }
  if (static_cast<int64_t>(c.ciphertext.size()) != e->crypto.ciphertext_size) {
    return base::Fail("ciphertext size mismatch");
  }
  if (e2eeKeyWrapsHash(e->key_wraps) != base::TrimSpace(e->crypto.key_wraps_hash)) {
    return base::Fail("key_wraps hash mismatch");
  }
  return c;
}

// Opens a checked envelope with one local key: its wrap for this identity, then the content.
base::Result<E2EEInnerPayload> openChecked(const E2EEMessageEnvelope* e, CheckedEnvelope* c,
                                           std::string_view local_address,
                                           std::string_view local_did,
                                           std::string_view local_stable_id,
                                           std::string_view local_key_id,
                                           std::string_view local_private_key) {
  if (local_private_key.empty()) return base::Fail("missing local encryption private key");

  E2EEKeyWrap wrap = TRY(selectE2EEKeyWrap(*e, local_address, local_did, local_stable_id,
                                           local_key_id, local_private_key));
  std::string content_key = TRY(openE2EEKeyWrap(
      &wrap, e->message_id, e->conversation_id, e->from.address, e->from.did, e->from.stable_id,
      e->from.team_id, e->from.encryption_key_id, local_private_key));
  Wipe wipe{content_key};

  auto nonce = base::Base64Decode(base::TrimSpace(e->crypto.content_nonce), base::Base64::kStdRaw);
  if (!nonce) return base::Fail(base::Errorf("decode content nonce: {}", nonce.error()));
  if (!c->aad) c->aad = e2eeEnvelopeCanonical(*e, false, false, false);
  if (!*c->aad) return base::Fail(c->aad->error());
  const std::string& aad = **c->aad;
  auto open = [&](std::string& buf) -> base::Result<void> {
    auto opened = aesGCMOpenInPlace(content_key, *nonce, std::span(buf), aad);
    if (!opened) return base::Fail(base::Errorf("decrypt content: {}", opened.error()));
    buf.resize(*opened);
    return {};
  };
  // The ciphertext is opened and read in one buffer, which ends up holding the body.
  std::string buf = c->ciphertext;
  TRY(open(buf));

  // Read in place; a payload in another form is opened again for the JSON reader.
  auto inner = decodeInnerPayload(std::move(buf), [&]() -> base::Result<std::string> {
    std::string again = c->ciphertext;
    TRY(open(again));
    return again;
  });
  if (!inner) return base::Fail(base::Errorf("decode inner payload: {}", inner.error()));

  std::string header_hash = TRY(e2eeInnerHeaderHash(*inner));
  if (header_hash != base::TrimSpace(e->crypto.inner_header_hash)) {
    return base::Fail("inner header hash mismatch");
  }
  TRY(verifyE2EEInnerHeader(e, &*inner));
  return inner;
}

}  // namespace

base::Result<E2EEInnerPayload> DecryptE2EEMessage(const E2EEMessageEnvelope* e,
                                                  std::string_view local_address,
                                                  std::string_view local_did,
                                                  std::string_view local_stable_id,
                                                  std::string_view local_key_id,
                                                  std::string_view local_private_key) {
  CheckedEnvelope checked = TRY(checkEnvelope(e));
  return openChecked(e, &checked, local_address, local_did, local_stable_id, local_key_id,
                     local_private_key);
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isJSONSpace(t[i])) ++i;
  return i;
}

// Past the string token whose opening quote is at t[i]; npos when it does not end.
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Past the value starting at t[i], without judging it (the JSON reader does that); npos when
// it runs past the end.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  size_t start = i;
  while (i < t.size() && !isJSONSpace(t[i]) &&
         std::string_view(",}]{[\"").find(t[i]) == std::string_view::npos) {
    ++i;
  }
  return i == start ? std::string_view::npos : i;
}

// The length of the well-formed UTF-8 sequence at p[0] (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
size_t utf8Length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Decodes the string token whose text starts at s[begin], just past its opening quote, to the
// start of `s`, when it holds only well-formed UTF-8 and the two-character escapes: returns the
// decoded length and sets *end to the index of the closing quote. The text moves down as it is
// read, never past what is still to be read, so s[*end, ...) is left as it was. Nothing for any
// other form (\u escapes included), which the JSON reader decodes instead; `s` may then have
// been written over.
std::optional<size_t> decodeStringToFront(std::string& s, size_t begin, size_t* end) {
  auto* d = reinterpret_cast<unsigned char*>(s.data());
  const size_t n = s.size();
  size_t w = 0;        // decoded bytes so far, at the start of s
  size_t run = begin;  // start of the bytes read and not yet moved down
  size_t i = begin;
  while (true) {
    i = jsonscan::SkipPlain(d, i, n);
    if (i >= n) return std::nullopt;
    const unsigned char c = d[i];
    if (c >= 0x80) {
      size_t len = utf8Length(d + i, n - i);
      if (len == 0) return std::nullopt;
      i += len;
      continue;
    }
    std::memmove(d + w, d + run, i - run);
    w += i - run;
    if (c == '"') {
      *end = i;
      return w;
    }
    if (c != '\\' || i + 1 >= n) return std::nullopt;  // a raw control character
    char out;
    switch (d[i + 1]) {
      case '"':
      case '\\':
      case '/':
        out = static_cast<char>(d[i + 1]);
        break;
      case 'b':
        out = '\b';
        break;
      case 'f':
        out = '\f';
        break;
      case 'n':
        out = '\n';
        break;
      case 'r':
        out = '\r';
        break;
      case 't':
        out = '\t';
        break;
      default:
        return std::nullopt;
    }
    d[w++] = static_cast<unsigned char>(out);
    i += 2;
    run = i;
  }
}

// An inner payload written as a top-level object, with the string of its "body" member decoded
// to the front of the text: `body` bytes there, and `rest`, the text with the body's string
// emptied.
struct CutBody {
  std::string rest;
  size_t body = 0;
};

// Nothing unless the body is a string in the common form and its key is written plainly and
// only once; *written tells whether the text was written over on the way.
std::optional<CutBody> cutBody(std::string& s, bool* written) {
  const std::string_view t = s;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipSpace(t, i + 1);
  std::optional<CutBody> cut;
  size_t suffix = 0;  // where the text after the body's string begins
  while (i < t.size() && t[i] == '"') {
    size_t key_end = t.find_first_of("\"\\", i + 1);
    if (key_end == std::string_view::npos || t[key_end] != '"') return std::nullopt;
    std::string_view key = t.substr(i + 1, key_end - i - 1);
    i = skipSpace(t, key_end + 1);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipSpace(t, i + 1);
    if (key == "body") {
      if (cut || i >= t.size() || t[i] != '"') return std::nullopt;
      cut.emplace();
      cut->rest.reserve(256);
      cut->rest.append(t.substr(0, i + 1));  // before it is written over
      *written = true;
      auto body = decodeStringToFront(s, i + 1, &suffix);
      if (!body) return std::nullopt;
      cut->body = *body;
      i = suffix + 1;
    } else {
      i = skipValue(t, i);
      if (i == std::string_view::npos) return std::nullopt;
    }
    i = skipSpace(t, i);
    if (i < t.size() && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    break;
  }
  if (!cut) return std::nullopt;
  cut->rest.append(t.substr(suffix));
  return cut;
}

// The JSON reader takes long strings a byte at a time, and the body is the one long member: a
// body in the common form is decoded here, in place, and only the rest of the payload (with
// the body's string emptied) goes to the reader. Any other text, or a rest the reader refuses,
// goes to the reader whole, for the same result and the reader's own error; `reopen` gives the
// plaintext again when decoding in place has written over it. The depth limit applies to what
// the reader reads: the body's string holds no nesting.
base::Result<E2EEInnerPayload> decodeInnerPayload(
    std::string plaintext, const std::function<base::Result<std::string>()>& reopen) {
  bool written = false;
  if (auto cut = cutBody(plaintext, &written)) {
    if (auto deep = wire::CheckJSONDepth(cut->rest); !deep) return base::Fail(deep.error());
    nlohmann::json parsed = nlohmann::json::parse(cut->rest, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
      E2EEInnerPayload inner = TRY(E2EEInnerPayloadFromJSON(parsed));
      plaintext.resize(cut->body);
      inner.body = std::move(plaintext);
      return inner;
    }
  }
  if (written) plaintext = TRY(reopen());
  if (auto deep = wire::CheckJSONDepth(plaintext); !deep) return base::Fail(deep.error());
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(plaintext);
  } catch (const nlohmann::json::exception& ex) {
    return base::Fail(ex.what());
  }
  return E2EEInnerPayloadFromJSON(parsed);
}

}  // namespace

base::Result<E2EEInnerPayload> DecryptE2EEEnvelope(const E2EELocalIdentity* client,
                                                   const E2EEMessageEnvelope* envelope) {
  if (client == nullptr) return base::Fail("missing client");
  if (client->private_key.empty() && client->previous_keys.empty()) {
    return base::Fail(
        "encrypted message requires local encryption private key; restore .vrel/encryption-keys "
        "or run `vrel id encryption-key setup` for future messages");
  }
  if (envelope == nullptr) return base::Fail("missing e2ee envelope");
  std::string stable_id = client->stable_id;
  std::string key_id;
  if (client->encryption_key) {
    key_id = base::Trimmed(client->encryption_key->encryption_key_id);
    const auto& own_stable = client->encryption_key->identity_stable_id;
    if (own_stable && !base::IsBlank(*own_stable)) stable_id = base::Trimmed(*own_stable);
  }
  // The envelope is checked once however many of its wraps are tried.
  std::optional<base::Result<CheckedEnvelope>> checked;
  auto decrypt = [&](std::string_view did, std::string_view id,
                     std::string_view private_key) -> base::Result<E2EEInnerPayload> {
    if (!checked) checked = checkEnvelope(envelope);
    if (!*checked) return base::Fail(checked->error());
    return openChecked(envelope, &**checked, client->address, did, stable_id, id, private_key);
  };
  auto wrappedTo = [&](std::string_view id) {
    if (id.empty()) return false;
    for (const E2EEKeyWrap& w : envelope->key_wraps) {
      if (base::TrimSpace(w.recipient_encryption_key_id) == id) return true;
    }
    return false;
  };
  // A wrap names the did:key its sender found in the key's assertion, and that did:key is part
  // of what the wrap binds. A key bound before a signing-key rotation is opened under the
  // did:key its assertion names; the current one is tried as well.
  auto open = [&](std::string_view id, std::string_view bound_did,
                  const std::string& private_key) -> base::Result<E2EEInnerPayload> {
    std::string current = base::Trimmed(client->did);
    std::string bound = base::Trimmed(bound_did);
    std::optional<base::Result<E2EEInnerPayload>> first;
    // Opening depends on the did a wrap names, not on which copy names it: each did is tried
    // once, however many wraps repeat it.
    std::vector<std::string> tried;
    for (const E2EEKeyWrap& w : envelope->key_wraps) {
      if (base::TrimSpace(w.recipient_encryption_key_id) != id) continue;
      std::string did = base::Trimmed(w.recipient_did);
      if (did.empty()) did = current;
      if (did != current && did != bound) continue;
      if (std::find(tried.begin(), tried.end(), did) != tried.end()) continue;
      tried.push_back(did);
      auto opened = decrypt(did, id, private_key);
      if (opened) return opened;
      if (!first) first = std::move(opened);
    }
    if (first) return std::move(*first);
    return decrypt(current, id, private_key);
  };
  // A message sent before a rotation names an earlier key: it opens with that key, as long as
  // the directory keeps it. The active key is tried first.
  if (!client->private_key.empty() && (key_id.empty() || wrappedTo(key_id))) {
    if (key_id.empty()) return decrypt(client->did, key_id, client->private_key);
    return open(key_id, client->encryption_key->identity_did, client->private_key);
  }
  for (const ArchivedEncryptionKey& k : client->previous_keys) {
    std::string id = base::Trimmed(k.key_id);
    if (k.private_key.empty() || !wrappedTo(id)) continue;
    return open(id, k.identity_did, k.private_key);
  }
  // Name the key this identity's wrap needs, so that the user knows which one to restore.
  auto mine = [](std::string_view wrap_value, std::string_view local_value) {
    std::string_view w = base::TrimSpace(wrap_value);
    return !w.empty() && w == base::TrimSpace(local_value);
  };
  std::vector<std::string> needed;
  for (const E2EEKeyWrap& w : envelope->key_wraps) {
    if (!mine(w.recipient_did, client->did) && !mine(w.recipient_stable_id, stable_id)) continue;
    std::string id = base::Trimmed(w.recipient_encryption_key_id);
    if (!id.empty() && std::find(needed.begin(), needed.end(), id) == needed.end()) {
      needed.push_back(id);
    }
  }
  if (needed.empty()) {
    if (client->private_key.empty()) return base::Fail("not a recipient");
    return decrypt(client->did, key_id, client->private_key);
  }
  return base::Fail(fmt::format(
      "message is encrypted to encryption key {}, which this directory does not hold; restore "
      "that key into .vrel/encryption-keys and .vrel/encryption.yaml from a backup to read it",
      base::Join(needed, ", ")));
}

base::Result<E2EERecipientKey> E2EERecipientFromEnvelopeSender(const E2EEMessageEnvelope* e,
                                                               base::SysTime at) {
  if (e == nullptr) return base::Fail("missing e2ee envelope");
  if (!e->sender_encryption_key) {
    return base::Fail(
        "encrypted conversation does not include the sender E2E key assertion; ask the sender to "
        "upgrade vrel/Qo/channel, or explicitly send a server-readable upgrade note with "
        "--plaintext");
  }
  std::string did = base::Trimmed(e->from.did);
  if (did.empty()) return base::Fail("encrypted envelope sender did is missing");
  if (base::TrimSpace(e->sender_encryption_key->encryption_key_id) !=
      base::TrimSpace(e->from.encryption_key_id)) {
    return base::Fail("sender encryption key assertion id does not match envelope sender key id");
  }
  TRY(VerifyEncryptionKeyAssertion(&*e->sender_encryption_key, did,
                                   base::Trimmed(e->from.stable_id), at));
  E2EERecipientKey r;
  r.address = base::Trimmed(e->from.address);
  r.did = did;
  r.stable_id = base::Trimmed(e->from.stable_id);
  r.team_id = base::Trimmed(e->from.team_id);
  r.encryption_key = e->sender_encryption_key;
  return r;
}

}  // namespace vrelid
