#pragma once

#include "FinderService/FinderRecords.h"

#include <optional>
#include <string>

// The add-on's integrity checks: file digests, the inventory of the add-on bundle and the main
// application the receipt is bound to.
namespace FinderConversion {

// SHA-256 of the whole file, read in pieces up to the size it had when it was opened, as 64
// lower-case hexadecimal digits. A file that is not a regular one, or that changed while it was
// read, fails with a read error as one that cannot be read does.
std::string hash(const appkit::URL& file);
// Every item below `root`: files by digest, folders as "<path>/" with "directory". A folder or
// file below it that cannot be read fails the walk with the platform's error, and a file that
// is a device or pipe once opened is refused as a special entry. A file is read only up to the
// size it had when it was opened; one that changed while it was read has an empty value, which
// no digest equals.
Inventory inventory(const appkit::URL& root);
// Whether the inventory of `root` matches `expected`, as matchesInventory compares them. The
// walk refuses and fails as inventory's does, but once it has found a name that `expected` does
// not hold it reads no further file (it still opens each), since the answer is already false.
bool inventoryMatches(const appkit::URL& root, const Inventory& expected);
// Compares an inventory with a receipt's map in full or files-only form.
bool matchesInventory(const Inventory& actual, const Inventory& expected);
bool matchesInventory(const std::optional<Inventory>& actual,
                      const std::optional<Inventory>& expected);
// The main application bundle the receipt is bound to: `appPath` while something is there,
// else what the bookmark resolves to.
appkit::URL boundApp(const Receipt& receipt);

} // namespace FinderConversion
