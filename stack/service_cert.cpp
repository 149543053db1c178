#include "stack/service_cert.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "stack/signed_layouts.h"

namespace stack {

namespace {

// Certificates found good, by header: every request of a member carries the same header, and
// its check (a decode, a parse and a signature) is the same every time. Bounded; only
// successes are kept.
class VerifiedCertificates {
 public:
  std::optional<CertificateInfo> Get(std::string_view header) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(header);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(std::string_view header, const CertificateInfo& info) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::string(header), info);
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mu_;
  std::map<std::string, CertificateInfo, std::less<>> entries_;
};

VerifiedCertificates& verifiedCertificates() {
  static auto* verified = new VerifiedCertificates();  // used until exit
  return *verified;
}

base::Result<CertificateInfo> verifyCertificateHeader(std::string_view header) {
  layouts::Certificate cert = TRY(layouts::VerifyCertificateHeader(header));
  if (cert.team_id.empty()) return base::Fail("certificate has no team_id");
  if (cert.alias.find_first_not_of(" \t") == std::string::npos) {
    return base::Fail("certificate has no alias");
  }
  CertificateInfo info;
  info.certificate_id = cert.certificate_id;
  info.team_id = cert.team_id;
  info.team_did_key = cert.team_did_key;
  info.member_did_key = cert.member_did_key;
  info.member_did_vrel = cert.member_did_vrel;
  info.member_address = cert.member_address;
  info.alias = cert.alias;
  info.identity_scope = cert.identity_scope;
  return info;
}

}  // namespace

base::Result<CertificateInfo> VerifyCertificateHeader(std::string_view header) {
  if (auto known = verifiedCertificates().Get(header)) return *known;
  CertificateInfo info = TRY(verifyCertificateHeader(header));
  verifiedCertificates().Put(header, info);
  return info;
}

}  // namespace stack
