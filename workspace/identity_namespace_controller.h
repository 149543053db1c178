// A namespace's local controller key and the _vrelid TXT record that names it.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vrelid {
class TXTResolver;
}

namespace workspace {

struct NamespaceControllerPrepared {
  std::string status;  // "prepared" (a new key) or "existing"
  std::string domain, controller_did, controller_key, controller_meta, registry_url, dns_name,
      dns_value;
};
// Makes (or loads) the domain's controller key under ~/.vrelid/controllers and says which TXT
// record to publish; `registry` (blank: the configured one) goes into the record. Local only.
base::Result<NamespaceControllerPrepared> PrepareNamespaceController(std::string_view domain,
                                                                     std::string_view registry);

struct NamespaceTXTCheck {
  std::string status = "matched";
  std::string domain, dns_name, dns_controller, local_controller, registry_url;
  bool inherited = false;
};
// Looks up the domain's _vrelid record (15 s) and checks it names the local controller key
// (`key_path`, blank: the domain's key under ~/.vrelid), asking `txt_resolver` (null: the
// system's resolver).
base::Result<NamespaceTXTCheck> CheckNamespaceTXT(const base::Context& ctx, std::string_view domain,
                                                  std::string_view key_path,
                                                  vrelid::TXTResolver* txt_resolver);

}  // namespace workspace
