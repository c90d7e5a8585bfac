#pragma once

#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/URL.h"
#include "Platform/AppKit/UUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The file protocol between the conversion service and the main application: its constants, the
// records of the inbox and the state root, and the subsystem's error.
namespace FinderConversion {

using Data = std::vector<std::uint8_t>;
using Inventory = std::map<std::string, std::string>;

inline constexpr std::int64_t protocolVersion = 1;
inline const std::string serviceName = "Velmora Quick Conversion.service";
inline const std::string bundleID = "app.velmora.Velmora";
inline const std::vector<std::string> formats = {"wav", "mp3", "aac", "flac", "ogg"};
// The most inputs a request may hold.
inline constexpr std::size_t maximumInputs = 16;
// The refusal of a request whose format or number of files is not supported.
inline constexpr const char* chooseFilesText =
    "Choose 1\u201316 audio files and WAV, MP3, AAC/M4A, FLAC or OGG Vorbis.";

// <home>/Library/Application Support/Velmora/FinderConversion, computed at each call.
appkit::URL stateRoot();
// <home>/Library/Services, computed at each call.
// No program calls it: it is kept for the interface of the side that installs the add-on.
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

} // namespace FinderConversion
