// The JSON type of the whole tree. Include this instead of <nlohmann/json.hpp>: nlohmann::json
// is instantiated once, in json.cpp, so a file that reads or writes JSON does not compile and
// emit its own copy of the whole library (that copy was most of such a file's build time).
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

#include <string>
#include <string_view>

namespace base {

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, so that it can sit in
// an HTML page. These characters occur only inside strings in JSON text, so the escaping is
// exact: the text decodes to the same value.
std::string EscapeHTMLInJSON(std::string_view json);

}  // namespace base
