// DNS TXT lookups. A name that does not exist, or exists without TXT records, is reported as
// "not found" (a DNSError with not_found set), distinct from time-outs and other failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vrelid {

struct DNSError {
  std::string name;
  std::string reason;  // "no such host", "i/o timeout", ...
  bool not_found = false;
  bool timeout = false;
  std::string Message() const { return "lookup " + name + ": " + reason; }
};

class TXTResolver {
 public:
  virtual ~TXTResolver() = default;
  // One string per TXT record; the character-strings of one record are joined without
  // separator.
  virtual base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                           const std::string& name) = 0;
};

// The TXT resolver over the system's DNS configuration (/etc/resolv.conf). `servers`, when
// non-empty, replaces the system's name servers ("127.0.0.1:5353,..."), which tests use to
// talk to a responder of their own.
class NetTXTResolver : public TXTResolver {
 public:
  explicit NetTXTResolver(std::string servers = "");
  base::Result<std::vector<std::string>> LookupTXT(const base::Context& ctx,
                                                   const std::string& name) override;

 private:
  std::string servers_;
};

// True for a DNSError marked not-found anywhere in the chain; for any other error, true when
// its text mentions "no such host", "nxdomain" or "no answer".
bool isTXTNotFound(const base::Error& err);

}  // namespace vrelid
