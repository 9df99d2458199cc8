#pragma once
// The proxy auto-configuration script served from the PAC settings.

#include "config/compiled.hpp"

#include <string>
#include <string_view>

namespace corvane::admin {

// Safe inside a double-quoted JavaScript string literal (quotes not added):
// backslash and quote escaped, control characters and U+2028/U+2029 as
// escapes, everything else unchanged. Invalid UTF-8 bytes pass unchanged.
std::string escape_js_string(std::string_view text);

// The whole FindProxyForURL script, LF line ends.
std::string render_pac_script(const config::PacSettings& pac);

}  // namespace corvane::admin
