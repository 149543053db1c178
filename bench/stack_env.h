// The environment of a whole-command benchmark against a local stack: the programs it runs get
// the caller's environment without its own HOME, vrel and service settings, pointed at a HOME of
// the benchmark's and at the stack; the benchmark process itself uses the same HOME, so what it
// does through the library shares its members' state.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/stack_process.h"

extern char** environ;

namespace bench {

inline std::vector<std::string> StackEnvironment(const std::string& home,
                                                 const e2e::StackProcess& stack) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    bool drop = false;
    for (const char* prefix : {"HOME=", "TELVO_", "VREL", "XDG_CONFIG_HOME="}) {
      drop = drop || v.starts_with(prefix);
    }
    if (!drop) env.push_back(v);
  }
  for (std::string v : std::vector<std::string>{
           "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
           "TELVO_URL=" + stack.ServiceURL(), "VRELID_REGISTRY_URL=" + stack.RegistryURL(),
           "VRELID_SKIP_DNS_VERIFY=1", "VREL_NO_UPDATE_CHECK=1"}) {
    env.push_back(v);
  }
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("VRELID_SKIP_DNS_VERIFY", "1", 1);
  return env;
}

}  // namespace bench
