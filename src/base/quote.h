// Double-quoted text with backslash escapes, byte for byte as Go's %q / strconv.Quote:
// printable runes kept (non-ASCII included), \a \b \f \n \r \t \v \\ \" escaped,
// other control and non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, and every
// byte of invalid UTF-8 as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace morv::base {

std::string Quote(std::string_view text);

}  // namespace morv::base
