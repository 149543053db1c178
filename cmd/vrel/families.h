// The table of `vrel`'s command families (families.cpp).
#pragma once

#include <span>

#include "cmd/vrel/frame/app.h"

namespace vrelcli {

// Every family of the program, in the order their entry points run.
std::span<const CommandFamily> CommandFamilies();

}  // namespace vrelcli
