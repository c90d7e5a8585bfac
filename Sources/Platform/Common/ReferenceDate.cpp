/*
 * Converts dates to and from reference-date seconds by subtracting or adding referenceEpoch.
 */
#include "Platform/Common/ReferenceDate.h"

namespace platform {

double secondsSinceReferenceDate(Date date) {
    return date.time_since_epoch().count() - referenceEpoch;
}

Date dateFromSecondsSinceReferenceDate(double seconds) {
    return Date(std::chrono::duration<double>(seconds + referenceEpoch));
}

} // namespace platform
