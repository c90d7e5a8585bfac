// The stand-in main application's Finder inbox role.
//
//   Velmora --finder-service [--verify-finder-inbox <root>]
//
// It serves <root>/requests (the folder given after "--verify-finder-inbox", else
// $HOME/Library/Application Support/Velmora/FinderConversion): every new requests/<id>.json
// gets acknowledgements/<id>.json. Its behaviour comes from the optional file
// <bundle>/Contents/Resources/standin-inbox.json next to its own bundle's executable, since the
// provider fixes its launch arguments:
//   "acknowledge": "accept" (default), "refuse" or "never"
//   "message":     the acknowledgement's message
//   "marker":      in verification mode, write <root>/packaged-inbox.json after the first
//                  request (default true)
//   "linger":      seconds to keep serving after start (default 3)
//   "delay":       seconds between reading a request and acknowledging it (default 0)
// An accepted or refused request is consumed (its file removed); "never" leaves it queued.
// Every start and every request read is appended to <root>/standin-inbox.log as one JSON line:
// {"event":"start","pid":..,"arguments":[..],"ignored":".."} or {"event":"request","request":{..}},
// where "ignored" is the SigIgn mask of /proc/self/status as it started.
// The role ends after the linger time, or at once when the root goes away.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct InboxOptions {
    std::string acknowledge = "accept";
    std::string message = "Velmora queued the conversion.";
    bool marker = true;
    double linger = 3;
    double delay = 0;
};

std::string readAll(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// <bundle>/Contents/MacOS/<exe> gives <bundle>.
fs::path ownBundle() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return executable.parent_path().parent_path().parent_path();
}

InboxOptions readOptions() {
    InboxOptions options;
    std::string text = readAll(ownBundle() / "Contents/Resources/standin-inbox.json");
    json config = json::parse(text, nullptr, false);
    if (!config.is_object()) {
        return options;
    }
    options.acknowledge = config.value("acknowledge", options.acknowledge);
    options.message = config.value("message", options.message);
    options.marker = config.value("marker", options.marker);
    options.linger = config.value("linger", options.linger);
    options.delay = config.value("delay", options.delay);
    return options;
}

fs::path stateRoot(int argc, char** argv) {
    for (int index = 1; index + 1 < argc; ++index) {
        if (std::string(argv[index]) == "--verify-finder-inbox") {
            return argv[index + 1];
        }
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / "Library/Application Support/Velmora" /
           "FinderConversion";
}

// The signals this process started with ignored, as /proc/self/status writes the mask.
std::string ignoredSignals() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "";
}

// One write with O_APPEND, so that lines of two stand-ins never interleave.
void logLine(const fs::path& root, const json& line) {
    int fd = ::open((root / "standin-inbox.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    0600);
    if (fd < 0) {
        return;
    }
    std::string text = line.dump() + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

// Temporary file, then rename: the provider sees no file or the whole record.
void writeAtomically(const fs::path& target, const std::string& bytes) {
    fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".standin");
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
    std::error_code error;
    fs::rename(temporary, target, error);
}

// Answers one request file; false when it cannot be read whole yet.
bool serve(const fs::path& root, const fs::path& file, const InboxOptions& options, bool verifying,
           bool& markerWritten) {
    json request = json::parse(readAll(file), nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request["id"].is_string()) {
        return false;
    }
    logLine(root, {{"event", "request"}, {"request", request}});
    std::this_thread::sleep_for(std::chrono::duration<double>(options.delay));
    if (options.acknowledge != "never") {
        json acknowledgement = {
            {"id", request["id"]},        {"accepted", options.acknowledge == "accept"},
            {"message", options.message}, {"jobs", json::array()},
            {"terminal", false},          {"states", json::object()},
            {"outputs", json::array()}};
        writeAtomically(root / "acknowledgements" / file.filename(), acknowledgement.dump());
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    if (verifying && options.marker && !markerWritten) {
        writeAtomically(root / "packaged-inbox.json", "{}");
        markerWritten = true;
    }
    return true;
}

} // namespace

int runFinderService(int argc, char** argv) {
    InboxOptions options = readOptions();
    fs::path root = stateRoot(argc, argv);
    bool verifying = false;
    for (int index = 1; index < argc; ++index) {
        verifying = verifying || std::string(argv[index]) == "--verify-finder-inbox";
    }
    logLine(root, {{"event", "start"},
                   {"pid", ::getpid()},
                   {"arguments", std::vector<std::string>(argv + 1, argv + argc)},
                   {"ignored", ignoredSignals()}});

    std::set<std::string> served;
    bool markerWritten = false;
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(options.linger));
    while (std::chrono::steady_clock::now() < end) {
        std::error_code error;
        if (!fs::is_directory(root, error)) {
            return 0;
        }
        for (const auto& entry : fs::directory_iterator(root / "requests", error)) {
            std::string name = entry.path().filename().string();
            if (name.front() == '.' || entry.path().extension() != ".json" ||
                served.count(name) != 0) {
                continue;
            }
            if (serve(root, entry.path(), options, verifying, markerWritten)) {
                served.insert(name);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
