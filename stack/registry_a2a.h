// The local registry's A2A routes: signed route publications and bridge delegations, and the
// read of an address's publication. Identities, namespaces and addresses are read through the
// registry's own routes, so these handlers see exactly what a client sees.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "stack/service_http.h"
#include "stack/transaction.h"

namespace stack {

class Store;

class A2ARegistry {
 public:
  // `registry_routes` answers the reads of identities and addresses; it must outlive this.
  explicit A2ARegistry(const Router& registry_routes) : registry_routes_(registry_routes) {}

  // Keeps the publications and delegations in `store` from now on: each write is committed
  // before it is answered; a failed commit changes nothing in memory, answers 503, refuses later
  // writes and calls `on_failure` (which stops the stack). Call before serving.
  void AttachStore(Store* store, std::function<void(const base::Error&)> on_failure);
  // Reads the stored publications and delegations; called once, before serving.
  base::Result<void> Load();

  // POST /v1/a2a/publications
  void publish(Call& c);
  // POST /v1/a2a/delegations
  void delegate(Call& c);
  // GET /v1/namespaces/{domain}/addresses/{name}/a2a
  void lookup(Call& c);

 private:
  // Normalised assertion fields, read by canonical key; an absent one reads as "".
  struct Fields {
    json values;
    std::string operator()(const char* key) const;
  };
  struct StoredPublication {
    Fields fields;
    std::string digest;
  };
  struct StoredDelegation {
    Fields fields;
    std::string digest;
  };

  // A read through the registry's own routes.
  std::optional<json> registryGet(const std::string& raw_path, int* status) const;
  // The signer must be the identity's current key, named as such in the assertion.
  bool checkIdentity(httplib::Response& res, const std::string& did_vrel,
                     const std::string& did_key, const std::string& signer) const;
  // The address must be registered in its namespace to the identity.
  bool checkAddress(httplib::Response& res, const std::string& address,
                    const std::string& did_vrel) const;

  // Commits one record; refuses with 503 and returns false when it could not. mu_ held.
  bool keep(httplib::Response& res, const char* table, const std::string& key, const Fields& fields,
            const std::string& digest);

  const Router& registry_routes_;
  Store* store_ = nullptr;
  std::function<void(const base::Error&)> on_store_failure_;
  std::optional<base::Error> store_failure_;  // guarded by mu_
  StateMutex mu_;  // guards the two maps: the state lock (stack/transaction.h)
  std::map<std::string, StoredDelegation> delegations_;    // by delegation id
  std::map<std::string, StoredPublication> publications_;  // by address
};

}  // namespace stack
