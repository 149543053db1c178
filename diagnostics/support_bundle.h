// The support bundle: the diagnostics report of a directory with a summary of its local
// configuration, scrubbed of every secret this system knows of and of anything that looks like
// a credential, then scanned once more for the known secrets before it may be written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "diagnostics/runner.h"

namespace diagnostics {

struct DoctorKnownSecret {
  std::string value;
  std::string reason;
};

// The secrets of a directory's local state, in collection order, each value once.
std::vector<DoctorKnownSecret> CollectDoctorKnownSecrets(std::string_view dir);
// support_bundle.local_metadata of a directory.
nlohmann::ordered_json CollectDoctorSupportBundleLocalMetadata(std::string_view dir);

struct DoctorSupportBundle {
  nlohmann::ordered_json report;  // "doctor.v1" with its support_bundle member, redacted
  std::vector<DoctorKnownSecret> secrets;
};
base::Result<DoctorSupportBundle> BuildDoctorSupportBundle(const DoctorOptions& options);

// Replaces sensitive members and strings of `report` and appends what it did to its
// "redactions" list (deduplicated).
void RedactDoctorSupportBundle(const std::vector<DoctorKnownSecret>& secrets,
                               nlohmann::ordered_json& report);
bool DoctorSensitiveKey(std::string_view name);
std::string DoctorSensitiveKeyReason(std::string_view name);
bool DoctorStringLooksSensitive(std::string_view text);

// Two-space indented JSON, "<", ">" and "&" escaped, and a final newline.
std::string MarshalDoctorJSON(const nlohmann::ordered_json& value);
// "support bundle redaction failed for <reason>" when a known secret is still in a string value
// of the encoded report (decoded, so a secret of several lines is found too). Member names, and
// the paths of the "redactions" list made from them, are the report's own words and are not
// looked at.
base::Result<void> ScanDoctorSupportBundleBytes(std::string_view bytes,
                                                const std::vector<DoctorKnownSecret>& secrets);
// Encodes, scans, and writes `path` with mode 0600: an existing regular file is made 0600 (or the
// write refused) before it is truncated and overwritten.
base::Result<void> WriteDoctorSupportBundleFile(const std::string& path,
                                                const DoctorSupportBundle& bundle);

// "darwin"/"linux" and "arm64"/"amd64" of the running build.
std::string BuildOS();
std::string BuildArch();

}  // namespace diagnostics
