// Text layouts of `whoami` and of the lock, contact and directory results.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "telvo/coordination.h"
#include "vrelid/service/service_records.h"

namespace vrelcli {

// The result record of `whoami`; members left out of JSON when empty.
struct IntrospectOutput {
  std::string alias;
  std::string address;
  std::string domain;
  std::string did;
  std::string stable_id;
  std::string custody;
  std::string lifetime;
  std::string inbound_mode;
  std::string inbound_mode_label;
  std::optional<bool> inbound_configurable;
  std::string inbound_mode_error;
};
nlohmann::ordered_json IntrospectJSON(const IntrospectOutput& o);
std::string FormatIntrospect(const IntrospectOutput& o);

// "open" -> "All"; "team_and_contacts"/"contacts_only" -> "Team and contacts"; other values
// trimmed as they came.
std::string InboundModeLabel(std::string_view mode);

std::string FormatLockAcquire(const telvo::ReservationAcquireResponse& r);
std::string FormatLockRenew(const telvo::ReservationRenewResponse& r, base::SysTime now);
std::string FormatLockRelease(const telvo::ReservationReleaseResponse& r);
std::string FormatLockRevoke(const telvo::ReservationRevokeResponse& r);
std::string FormatLockList(const telvo::ReservationListResponse& r, base::SysTime now);
std::string FormatContactsList(const vrelid::ContactListResponse& r);
std::string FormatContactAdd(const vrelid::ContactCreateResponse& r);
std::string FormatDirectoryGet(const vrelid::NetworkDirectoryAgent& a);
std::string FormatDirectorySearch(const vrelid::NetworkDirectoryResponse& r);

}  // namespace vrelcli
