// The gateway program (telvo-a2a-gw).
#pragma once

#include <string>
#include <vector>

#include "cmd/telvo-a2a-gw/file_config.h"

namespace gwprog {

// What -check warns about: cards that advertise what this gateway does not serve.
std::vector<std::string> CheckWarnings(const FileConfig& cfg);

// The program: flags, start-up, serving until SIGTERM. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace gwprog
