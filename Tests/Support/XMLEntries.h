#pragma once

// The text entries of an XML property-list dictionary, as the lists that tests write by hand
// hold them.

#include <map>
#include <string>

namespace support {

// "<key>K</key><string>V</string>" for each entry in key order, the texts as given: nothing is
// escaped, so that a test may place markup of its own in them.
std::string xmlEntries(const std::map<std::string, std::string>& entries);

} // namespace support
