/*
 * Refuses each certificate header with a fixed error, without reading it.
 */
#include "cmd/vrel-stack/service_cert.h"

namespace stack {

base::Result<CertificateInfo> VerifyCertificateHeader(std::string_view) {
  return base::Fail("team certificates are not supported yet");
}

}  // namespace stack
