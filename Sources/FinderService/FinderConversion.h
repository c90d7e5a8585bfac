#pragma once

#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/URL.h"
#include "Platform/AppKit/UUID.h"
#include "Platform/AppKit/UniqueFD.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The file protocol between the conversion service and the main application: the records of the
// inbox and the state root, how they are read and written, and the add-on checks.
namespace FinderConversion {

using Data = std::vector<std::uint8_t>;
using Inventory = std::map<std::string, std::string>;

inline constexpr std::int64_t protocolVersion = 1;
inline const std::string serviceName = "Velmora Quick Conversion.service";
inline const std::string bundleID = "app.velmora.Velmora";
inline const std::vector<std::string> formats = {"wav", "mp3", "aac", "flac", "ogg"};
// The most inputs a request may hold.
inline constexpr std::size_t maximumInputs = 16;

// <home>/Library/Application Support/Velmora/FinderConversion, computed at each call.
appkit::URL stateRoot();
// <home>/Library/Services, computed at each call.
appkit::URL servicesRoot();

// What the main application writes into receipt.json when it installs the add-on.
struct Receipt {
    std::int64_t version = protocolVersion;
    std::string payloadVersion{};
    Data appBookmark{};
    std::string appBundleID{};
    std::optional<appkit::URL> appPath{};
    Inventory files{};

    bool operator==(const Receipt&) const = default;
};

// One selected audio file.
struct Input {
    appkit::URL url;
    std::optional<Data> bookmark{};

    bool operator==(const Input&) const = default;
};

// One queued conversion, <root>/requests/<id>.json.
struct Request {
    std::int64_t version = protocolVersion;
    appkit::UUID id{};
    std::string format{};
    std::vector<Input> inputs{};

    // Fails with the subsystem's error when the request cannot be queued.
    void validate() const;

    bool operator==(const Request&) const = default;
};

// The main application's answer, <root>/acknowledgements/<id>.json.
struct Acknowledgement {
    appkit::UUID id{};
    bool accepted = false;
    std::string message{};
    std::vector<appkit::UUID> jobs{};
    bool terminal = false;
    std::map<std::string, std::string> states{};
    std::vector<appkit::URL> outputs{};

    bool operator==(const Acknowledgement&) const = default;
};

// The subsystem's error: domain "Velmora.FinderConversion", code 1, `message` as description.
appkit::Error failure(const std::string& message);

// Makes the folder and each missing parent with permissions 0700; an existing one stays as is.
void prepare(const appkit::URL& folder);

// True when both paths (links followed) name the same file system object.
bool sameFile(const appkit::URL& a, const appkit::URL& b);

appkit::URL requests(const appkit::URL& root);
appkit::URL acknowledgements(const appkit::URL& root);

// Validates the request and writes it atomically to <root>/requests/<id>.json.
void enqueue(const Request& request, const appkit::URL& root);

// JSON forms of the records and of single values. Encoding keeps each record's keys in the
// order of its fields. Decoding throws appkit::Error on a missing or null required key, a wrong
// kind, bad Base64, or a text that is no URL or no UUID.
template <class T> struct Codec;

// Keeps keys in insertion order, where nlohmann::json would sort them.
using EncodedJSON = nlohmann::ordered_json;

#define FINDER_CONVERSION_CODEC(T)                                                                 \
    template <> struct Codec<T> {                                                                  \
        static EncodedJSON encode(const T& value);                                                 \
        static T decode(const nlohmann::json& json);                                               \
    }
FINDER_CONVERSION_CODEC(Receipt);
FINDER_CONVERSION_CODEC(Input);
FINDER_CONVERSION_CODEC(Request);
FINDER_CONVERSION_CODEC(Acknowledgement);
FINDER_CONVERSION_CODEC(std::string);
FINDER_CONVERSION_CODEC(appkit::UUID);
#undef FINDER_CONVERSION_CODEC

// Compact JSON text of a value; fails when the value cannot be encoded (text outside UTF-8).
std::string encodedText(const EncodedJSON& json);
// Parses JSON text; fails with the platform decoder's error.
nlohmann::json parsedJSON(const Data& bytes);

// Writes bytes to `file` through a temporary file in the same folder, flushed and renamed over
// the target, so that readers see the old file, no file, or all of the new one.
void writeAtomically(const std::string& bytes, const appkit::URL& file);

// The guarded read: a final symbolic link or more than 2,000,000 bytes is refused before the
// content is read; a missing file gives the platform's error.
Data readGuarded(const appkit::URL& file);

inline constexpr std::uint64_t maximumRecordSize = 2'000'000;

template <class T> void write(const T& value, const appkit::URL& file) {
    writeAtomically(encodedText(Codec<T>::encode(value)), file);
}

template <class T> T read(const appkit::URL& file) {
    return Codec<T>::decode(parsedJSON(readGuarded(file)));
}

// Add-on integrity.

// SHA-256 of the whole file as 64 lower-case hexadecimal digits.
std::string hash(const appkit::URL& file);
// Every item below `root`: files by digest, folders as "<path>/" with "directory".
Inventory inventory(const appkit::URL& root);
// Compares an inventory with a receipt's map in full or files-only form.
bool matchesInventory(const Inventory& actual, const Inventory& expected);
bool matchesInventory(const std::optional<Inventory>& actual,
                      const std::optional<Inventory>& expected);
// The main application bundle the receipt is bound to: `appPath` while something is there,
// else what the bookmark resolves to.
appkit::URL boundApp(const Receipt& receipt);

// Locks.

// Holds <root>/lifecycle.lock exclusively, without waiting, for the life of the value.
class LifecycleLock {
public:
    explicit LifecycleLock(const appkit::URL& root);
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;

private:
    appkit::UniqueFD fd_;
};

// Runs `operation` while holding lifecycle.lock; a taken lock is refused at once.
template <class Operation>
auto withLock(const appkit::URL& root, Operation&& operation) -> std::invoke_result_t<Operation> {
    LifecycleLock lock(root);
    return std::forward<Operation>(operation)();
}

} // namespace FinderConversion
