#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The number at the start of `text` by the rules of strtod in the POSIX locale, so that the
// user's locale never changes what a decimal point is. `*consumed`, when given, is set to the
// bytes the number took (0 when the text starts with none, which reads as 0). None only when
// the POSIX locale cannot be had.
std::optional<double> localeFreeNumber(const std::string& text, std::size_t* consumed = nullptr);

} // namespace platform
