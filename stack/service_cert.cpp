#include "stack/service_cert.h"

#include "stack/signed_layouts.h"

namespace stack {

base::Result<CertificateInfo> VerifyCertificateHeader(std::string_view header) {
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

}  // namespace stack
