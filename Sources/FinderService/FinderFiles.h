#pragma once

#include "FinderService/FinderCodec.h"
#include "FinderService/FinderRecords.h"

#include <cstdint>
#include <string>

// The files of the state root: its folders, the guarded read and atomic write of a record, and
// the queuing of a request.
namespace FinderConversion {

// Makes the folder and each missing parent with permissions 0700; an existing one stays as is.
void prepare(const appkit::URL& folder);

// True when both paths (links followed) name the same file system object.
bool sameFile(const appkit::URL& a, const appkit::URL& b);

appkit::URL requests(const appkit::URL& root);
appkit::URL acknowledgements(const appkit::URL& root);
// The file name of the request or acknowledgement with this id: "<id>.json".
std::string recordName(const appkit::UUID& id);

// Validates the request and writes it atomically to <root>/requests/<id>.json.
void enqueue(const Request& request, const appkit::URL& root);

// Whether an atomic write waits for its bytes to reach the disk before the rename.
enum class Flush { toDisk, none };

// Writes bytes to `file` through a temporary file in the same folder, flushed unless told not
// to and renamed over the target, so that readers see the old file, no file, or all of the new
// one.
void writeAtomically(const std::string& bytes, const appkit::URL& file,
                     Flush flush = Flush::toDisk);

// The guarded read: a final symbolic link or more than 2,000,000 bytes is refused before the
// content is read; a missing file gives the platform's error.
Data readGuarded(const appkit::URL& file);

inline constexpr std::uint64_t maximumRecordSize = 2'000'000;

template <class T>
void write(const T& value, const appkit::URL& file, Flush flush = Flush::toDisk) {
    writeAtomically(appkit::JSONCoding::encodedText(Codec<T>::encode(value)), file, flush);
}

template <class T> T read(const appkit::URL& file) {
    return Codec<T>::decode(appkit::JSONCoding::parsedJSON(readGuarded(file)));
}

} // namespace FinderConversion
