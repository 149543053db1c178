// Creation of a standalone global identity with a DNS-backed address (`vrel id create`).
//
// The identity key is on disk (a pending key beside the worktree state, mode 0600) before the
// registry claim, which cannot be undone. A rerun with the same --domain and --name finds it
// and completes the creation with the same key instead of making a new one, at the registry
// the rerun is given. A refusal (the registry answered no) discards the pending key; a time-out,
// lost reply or server error keeps it for the rerun. One creation per directory runs at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "workspace/report.h"

namespace vrelid {
class TXTResolver;
}

namespace workspace {

struct IdentityCreateOptions {
  // The clean directory that gets the identity.
  std::string dir;
  std::string name, domain, registry;  // as given; registry blank: the domain's or the default
  bool allow_local = false;
  bool skip_dns_verify = false;
  // Whether the DNS question below can be answered (a terminal, or input given to the program).
  bool interactive = false;
  // Asks "Verify this DNS TXT record now?" before each check of a new domain's TXT record. An
  // error whose text is "EOF" means no answer will come.
  std::function<base::Result<bool>()> confirm_dns_check;
  // The resolver of the domain's TXT record; null: the system's.
  std::shared_ptr<vrelid::TXTResolver> txt_resolver;
};

struct IdentityCreateResult {
  std::string status = "created";
  std::string address, did_vrel, did_key, controller_did, identity_path, signing_key_path;
  std::string encryption_key_id, encryption_key_path;
  std::string registry_status = "registered";
  std::string registry_url, registry_error;
};

// Claims the identity and its address at the registry, then writes the identity file, the
// signing key and the first end-to-end encryption key (published when the registry takes it;
// registry_error says why not otherwise). The DNS record to publish and a changed registry of
// a resumed creation are reported.
base::Result<IdentityCreateResult> CreateIdentity(const base::Context& ctx,
                                                  const IdentityCreateOptions& options,
                                                  Report& report);

}  // namespace workspace
