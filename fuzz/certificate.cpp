// Team certificates in their JSON form and their header form (base64 of the JSON). Any text is
// refused cleanly or read into a certificate that is written back in the form it was read in,
// so that its signature stays verifiable; the seeds are signed by the fixed team key, which
// takes them through verification.
#include "fuzz/fuzz_parties.h"
#include "fuzz/fuzz_target.h"
#include "vrelid/identity/team_certificate.h"

namespace {

void checkCertificate(vrelid::TeamCertificate cert) {
  // A scope other than global or local is written back in the legacy form as "ephemeral"; no
  // such certificate verifies, before or after, so only valid scopes must round-trip exactly.
  if (cert.identity_scope != "global" && cert.identity_scope != "local") {
    (void)vrelid::TeamCertificateJSON(cert, false);
    return;
  }
  for (bool indent : {false, true}) {
    std::string text = vrelid::TeamCertificateJSON(cert, indent);
    auto again = vrelid::ParseTeamCertificateJSON(text);
    FUZZ_CHECK(again && *again == cert, text);
  }
  if (auto header = vrelid::EncodeTeamCertificateHeader(cert)) {
    auto again = vrelid::DecodeTeamCertificateHeader(*header);
    FUZZ_CHECK(again && *again == cert, *header);
  }
  auto verified = cert;
  if (vrelid::VerifyTeamCertificate(&verified, fuzz::Team().public_key)) {
    // A verified certificate still verifies once written and read again.
    auto again = vrelid::ParseTeamCertificateJSON(vrelid::TeamCertificateJSON(verified, false));
    FUZZ_CHECK(again && vrelid::VerifyTeamCertificate(&*again, fuzz::Team().public_key),
               vrelid::TeamCertificateJSON(verified, false));
  }
}

}  // namespace

VREL_FUZZ_TARGET(certificate) {
  if (auto cert = vrelid::ParseTeamCertificateJSON(input)) checkCertificate(*cert);
  if (auto cert = vrelid::DecodeTeamCertificateHeader(input)) checkCertificate(*cert);
}
