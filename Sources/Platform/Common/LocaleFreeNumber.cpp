/*
 * Parses a leading number with strtod_l in a POSIX locale, so a dot is always the decimal point.
 */
#include "Platform/Common/LocaleFreeNumber.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace platform {

std::optional<double> localeFreeNumber(const std::string& text, std::size_t* consumed) {
    // The locale is created on the first call and kept. A failed creation stays failed for every
    // later call.
    static const locale_t posix = ::newlocale(LC_ALL_MASK, "POSIX", static_cast<locale_t>(0));
    if (posix == static_cast<locale_t>(0)) {
        return std::nullopt;
    }
    char* end = nullptr;
    double number = ::strtod_l(text.c_str(), &end, posix);
    if (consumed) {
        *consumed = static_cast<std::size_t>(end - text.c_str());
    }
    return number;
}

} // namespace platform
