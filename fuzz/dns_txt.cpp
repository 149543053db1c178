// DNS TXT records naming a namespace's authority. The input's first line is the domain asked
// about; every further line is one TXT record, served at each name the lookup walks through.
#include <string>
#include <vector>

#include "base/context.h"
#include "fuzz/fuzz_target.h"
#include "vrelid/registry/dns_authority.h"
#include "vrelid/registry/txt_resolver.h"

namespace {

class FixedTXTResolver : public vrelid::TXTResolver {
 public:
  explicit FixedTXTResolver(std::vector<std::string> records) : records_(std::move(records)) {}
  base::Result<std::vector<std::string>> LookupTXT(const base::Context&,
                                                   const std::string&) override {
    return records_;
  }

 private:
  std::vector<std::string> records_;
};

}  // namespace

VREL_FUZZ_TARGET(dns_txt) {
  (void)vrelid::ParseVRELIDTXTRecord(input, "_vrelid.example.com");

  size_t nl = input.find('\n');
  std::string_view domain = input.substr(0, nl);
  std::vector<std::string> records;
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = input.find('\n', start);
    records.emplace_back(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
  }
  (void)vrelid::VRELIDTXTName(domain);
  (void)vrelid::registeredDomainBoundary(domain);
  (void)vrelid::candidateDomainsForLookup(domain, true);
  FixedTXTResolver resolver(std::move(records));
  auto ctx = base::Context::Background();
  if (auto auth = vrelid::DiscoverAuthoritativeRegistry(ctx, &resolver, domain)) {
    FUZZ_CHECK(!auth->registry_url.empty(), "an authority without a registry");
  }
  (void)vrelid::VerifyExactDomainAuthority(ctx, &resolver, domain);
}
