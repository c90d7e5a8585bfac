/*
 * Builds the state and Services folder locations, the subsystem's error, and the check a request
 * must pass before it is queued. validate refuses a wrong version, an unknown format, or zero or
 * over 16 inputs with one shared text, then any input that is not a local file.
 */
#include "FinderService/FinderRecords.h"

#include "Platform/AppKit/FileManager.h"

#include <algorithm>

namespace FinderConversion {

namespace {

constexpr const char* domain = "Velmora.FinderConversion";

bool isLocal(const appkit::URL& url) {
    const auto& host = url.host();
    // A file URL is local with no host, an empty host, or "localhost"; one naming another host is
    // refused.
    return url.isFileURL() && (!host || host->empty() || *host == "localhost");
}

} // namespace

appkit::URL stateRoot() {
    return appkit::FileManager::defaultManager()
        .homeDirectoryForCurrentUser()
        .appendingPathComponent("Library/Application Support/Velmora/FinderConversion");
}

appkit::URL servicesRoot() {
    return appkit::FileManager::defaultManager()
        .homeDirectoryForCurrentUser()
        .appendingPathComponent("Library/Services");
}

appkit::Error failure(const std::string& message) {
    return appkit::Error(domain, 1, message);
}

void Request::validate() const {
    bool knownFormat = std::find(formats.begin(), formats.end(), format) != formats.end();
    // The count is tested before locality, so 17 remote files get the choose-files refusal, not
    // the local-files one.
    if (version != protocolVersion || !knownFormat || inputs.empty() ||
        inputs.size() > maximumInputs) {
        throw failure(chooseFilesText);
    }
    for (const Input& input : inputs) {
        if (!isLocal(input.url)) {
            throw failure("Only local files are supported.");
        }
    }
}

} // namespace FinderConversion
