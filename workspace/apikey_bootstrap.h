// API-key bootstrap: a fresh directory enrolled in a team with nothing but a team API key. A
// global identity is registered at the registry first and its key kept in a resume file until
// the run succeeds, so an interrupted run can be repeated.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "workspace/init_connect.h"
#include "workspace/report.h"

namespace workspace {

struct APIKeyBootstrapOptions {
  std::string working_dir;
  std::string service_url;
  std::string registry_url;
  std::string api_key;
  std::string name;
  std::string alias;
  std::string role;
  std::string human_name;
  std::string agent_type;
  bool global = false;
  std::string inbound_mode;  // wire form
};
base::Result<ConnectOutput> RunAPIKeyBootstrapInit(const base::Context& ctx,
                                                   const APIKeyBootstrapOptions& o, Report& report);

// A service's server_url with scheme and host, normalised.
base::Result<std::string> NormalizeBootstrapServerURL(std::string_view url);
// The service's base URL without a trailing "/api" (the enrolment route adds it).
base::Result<std::string> NormalizeAPIKeyBootstrapBaseURL(std::string_view url);

}  // namespace workspace
