// Loading the worktree's end-to-end encryption key into a messaging client: before an
// encrypted send (where a missing, unpublished or broken key fails closed), and before reading
// (where a key, when present, lets encrypted messages be opened).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vrelconfig {
struct Selection;
}

namespace clientsetup {
struct ClientSelection;
}

namespace workspace {

// The identity an encryption assertion must bind for a selection.
struct E2EEAssertionIdentity {
  std::string working_dir;
  std::string did;
  std::string stable_id;
};
E2EEAssertionIdentity E2EEAssertionIdentityForSelection(const vrelconfig::Selection* selection);

// Makes sure the worktree has a key and that it is published.
base::Result<void> EnsureE2EEKeyReadyForSend(const base::Context& ctx,
                                             clientsetup::ClientSelection& cs);

// Installs the local key in the client. With `required`, anything short of a published, valid
// key is an error (exit status 2 for the missing-key cases); without it, a missing key is
// not an error.
base::Result<void> ConfigureClientE2EE(const base::Context& ctx, clientsetup::ClientSelection* cs,
                                       bool required);

}  // namespace workspace
