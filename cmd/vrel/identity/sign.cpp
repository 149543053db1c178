// `vrel id sign`: a canonical JSON payload signed with the local identity key.
#include "base/json.h"
#include "cmd/vrel/frame/app.h"
#include "cmd/vrel/frame/command.h"
#include "cmd/vrel/frame/output.h"
#include "cmd/vrel/frame/selection.h"
#include "cmd/vrel/identity/commands.h"
#include "workspace/identity_signing.h"

namespace vrelcli {

namespace {

// Signs a JSON payload with the local identity key and prints the key's DID, the signature and its
// timestamp. The payload comes inline or from a file; both strings go on to
// workspace::SignPayloadWithLocalIdentity, along with the identity selection taken from app.
struct signOptions {
  std::string payload, payload_file;
};

base::Result<void> runIDSign(App& app, const signOptions& o) {
  workspace::SignedRawPayload s = TRY(
      workspace::SignPayloadWithLocalIdentity(SelectionOptionsOf(app), o.payload, o.payload_file));
  nlohmann::ordered_json j;
  j["did_key"] = s.did_key;
  j["signature"] = s.signature;
  j["timestamp"] = s.timestamp;
  // The timestamp is the one returned by the signing call, and the payload is not echoed. The
  // labels are padded by hand to 13 columns.
  PrintOutput(app, j, [&] {
    return "did:key:     " + s.did_key + "\nTimestamp:   " + s.timestamp +
           "\nSignature:   " + s.signature + "\n";
  });
  return {};
}

}  // namespace

void AddIDSignCommand(Command& id, App& app) {
  auto* o = id.Make<signOptions>();
  auto& cmd = id.AddCommand("sign", "Sign a canonical JSON payload with the local identity key");
  cmd.Flags().String("payload", &o->payload, "JSON object to sign");
  cmd.Flags().String("payload-file", &o->payload_file, "Read the JSON payload to sign from a file");
  cmd.run = [&app, o](Invocation&) { return runIDSign(app, *o); };
}

}  // namespace vrelcli
