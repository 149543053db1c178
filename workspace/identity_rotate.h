// Signing-key rotation of the worktree's global identity (`vrel id rotate-key`).
//
// The registry step cannot be undone, so the new key pair and a state file naming both keys
// are written under .vrel/rotation/pending/ before the registry is asked. Once the registry has
// accepted, the local steps run in an order that never loses a key: the old pair is archived
// first, then the new key becomes active and the identity file names it, then the pending key
// files go, and the state file last. A rerun that finds the pending state asks the registry
// which key it holds: the new one completes the local steps, the old one discards the pending
// files and starts over. One rotation of an identity runs at a time (a lock beside its identity
// file): a second run would otherwise take the first one's pending key for abandoned while the
// registry is still deciding on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workspace/report.h"

namespace workspace {

struct IdentityRotateOptions {
  // The worktree whose identity rotates. Its identity is resolved and checked only after an
  // unfinished rotation has been looked at (its half-done steps may leave the identity file and
  // the key disagreeing).
  std::string dir;
  // Called before each local step that follows the registry's acceptance of a rotation, with
  // the step's name ("archive", "promote", "identity", "keys", "state"); an error it returns
  // fails that step. Tests use it to interrupt a rotation; the program leaves it empty.
  std::function<base::Result<void>(std::string_view step)> step_hook;
};

struct IdentityRotateResult {
  // True when the run completed the rotation an earlier run left pending.
  bool resumed = false;
  std::string status = "rotated";
  std::string registry_url, old_did, new_did;
  // The teams whose certificate could not be renewed for the new key although the team key is
  // here: the rotation is unfinished, and a rerun of `vrel id rotate-key` finishes it.
  std::vector<std::string> unfinished_teams;
};

// Rotates the identity's signing key at its registry (30 s for the whole), or completes or
// discards the rotation an earlier run left pending. After the registry took the new key the
// worktree's team certificates are renewed where the team key is here, and an encryption key
// bound to the new key is published (a failure there is a warning: the next encrypted send
// publishes it). A rotation whose renewal did not finish (certificates still naming an archived
// key while the team key is here) is finished by the next run instead of rotating again.
base::Result<IdentityRotateResult> RotateIdentityKey(const base::Context& ctx,
                                                     const IdentityRotateOptions& options,
                                                     Report& report);

}  // namespace workspace
