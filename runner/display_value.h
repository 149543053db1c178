// Text forms of JSON values as the runner's display prints them. Include from .cpp files only:
// it pulls in nlohmann/json.hpp.
#pragma once

#include <string>

#include "base/json.h"

namespace runner {

// A value's default text form: a string unchanged; a number in the shortest general form, with
// exponent notation below 1e-4 and from 1e21 on; true or false; "<nil>" for null; a list as its
// elements' forms separated by blanks inside "[...]"; an object as "map[" followed by key:value
// pairs in key order separated by blanks, then "]".
std::string ValueText(const nlohmann::json& value);

// A number's shortest general text form (the one ValueText prints).
std::string NumberText(double value);

}  // namespace runner
