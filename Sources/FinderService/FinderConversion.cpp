/*
 * Implements the file protocol between the conversion service and the main application: the state
 * and services folders, request checks and queuing, JSON text with a nesting guard, atomic writes,
 * size-limited reads and the record codecs. Writing goes through encode, then encodedText, then
 * writeAtomically by way of TemporaryFile. Reading goes through readGuarded, then parsedJSON, then
 * decode. enqueue joins the two halves: it validates first, only then creates the requests and
 * acknowledgements folders, and writes <id>.json. Nothing is kept between calls except files under
 * the given root.
 */
#include "FinderService/FinderConversion.h"

#include "Platform/AppKit/FileManager.h"
#include "FinderService/FinderJSON.h"
#include "Platform/AppKit/UniqueFD.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FinderConversion {

using nlohmann::json;

namespace {

// The domain of every error made by failure, all of which use code 1.
constexpr const char* domain = "Velmora.FinderConversion";

// One refusal text covers a final link, an oversize file and the matching errors from the guarded
// read, so callers cannot tell these cases apart.
const std::string recordRefusal = "The add-on record is invalid or too large.";

// No record nests more than a few levels; a deeper text is refused before a tree is built, since
// a file of brackets within the size limit would otherwise cost some hundred megabytes.
constexpr std::size_t maximumDepth = 64;

// A text that is nested too deeply and a text the parser rejects both produce this same error.
appkit::Error unreadableJSON() {
    return appkit::Error("NSCocoaErrorDomain", 3840,
                         "The data couldn't be read because it isn't in the correct format.");
}

// Counts open arrays and objects outside strings; whether the brackets match is the parser's
// concern.
bool nestedTooDeeply(const Data& bytes) {
    // 64 levels pass and the 65th opening bracket returns true. Brackets inside strings do not
    // count, and an escaped quote does not end a string, so ["[[["] has depth 1. A closing bracket
    // at depth 0 is ignored, so "]]][" still counts only 1.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::uint8_t byte : bytes) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
        } else if (byte == '"') {
            inString = true;
        } else if (byte == '[' || byte == '{') {
            if (++depth > maximumDepth) {
                return true;
            }
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

bool isLocal(const appkit::URL& url) {
    const auto& host = url.host();
    return url.isFileURL() && (!host || host->empty() || *host == "localhost");
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, and the loop resumes from done. EINTR retries,
        // and any other error throws with the path.
        ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw appkit::Error::posix(errno, "The file \"" + path + "\" cannot be written");
        }
        done += static_cast<std::size_t>(count);
    }
}

// A temporary file beside the target that is removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const appkit::URL& target) {
        std::string folder = target.deletingLastPathComponent().path();
        // Target /x/a.json gives /x/.a.json.<uuid>.tmp. In the root folder the "/" is dropped, so
        // the name does not start with two slashes.
        std::string base = (folder == "/" ? "" : folder) + "/." + target.lastPathComponent() + ".";
        // O_EXCL refuses an existing name. On EEXIST a fresh UUID is tried, for up to ten attempts
        // (0 through 9), before the error is thrown. Any other open error throws at once.
        for (int attempt = 0; !fd_.valid(); ++attempt) {
            path_ = base + appkit::UUID().uuidString() + ".tmp";
            // Mode 0666 is further narrowed by the process umask.
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_.valid() && (errno != EEXIST || attempt > 8)) {
                throw appkit::Error::posix(errno,
                                           "The file \"" + target.path() + "\" cannot be written");
            }
        }
    }
    ~TemporaryFile() {
        // The descriptor is closed before the unlink. After a successful rename the temporary name
        // is gone, so it is left alone.
        fd_.reset();
        if (!renamed_) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void commit(const std::string& bytes, const appkit::URL& target) {
        writeAll(fd_.get(), bytes, target.path());
        // close takes the descriptor out of fd_ first, so the destructor does not close it again.
        // If fsync fails, close is skipped and fd_ still owns the descriptor. errno comes from
        // whichever call failed.
        if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
            throw appkit::Error::posix(errno,
                                       "The file \"" + target.path() + "\" cannot be written");
        }
        // rename within one folder replaces the target in one step. renamed_ is set only after it
        // succeeds, so a failed rename still deletes the temporary file.
        if (::rename(path_.c_str(), target.path().c_str()) != 0) {
            throw appkit::Error::posix(errno,
                                       "The file \"" + target.path() + "\" cannot be written");
        }
        renamed_ = true;
    }

private:
    std::string path_;
    appkit::UniqueFD fd_;
    bool renamed_ = false;
};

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

void prepare(const appkit::URL& folder) {
    appkit::FileManager::defaultManager().createDirectory(folder, true, 0700);
}

bool sameFile(const appkit::URL& a, const appkit::URL& b) {
    struct stat first {};
    // stat follows links, so a link and its target match. If either path is missing, the result is
    // false.
    if (::stat(a.path().c_str(), &first) != 0) {
        return false;
    }
    struct stat second {};
    if (::stat(b.path().c_str(), &second) != 0) {
        return false;
    }
    // Device plus inode identify the object, so two hard links to one file also match.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

appkit::URL requests(const appkit::URL& root) {
    return root.appendingPathComponent("requests");
}

appkit::URL acknowledgements(const appkit::URL& root) {
    return root.appendingPathComponent("acknowledgements");
}

void Request::validate() const {
    // The format must match an entry of formats exactly, case included: "mp3" passes and "MP3"
    // does not.
    bool knownFormat = std::find(formats.begin(), formats.end(), format) != formats.end();
    // A wrong version, an unknown format, zero inputs or more than 16 all give the same message,
    // so 17 inputs fail here.
    if (version != protocolVersion || !knownFormat || inputs.empty() ||
        inputs.size() > maximumInputs) {
        throw failure("Choose 1\u201316 audio files and WAV, MP3, AAC/M4A, FLAC or OGG Vorbis.");
    }
    // Inputs are checked only after the count passes, and the first non-local one stops the check.
    for (const Input& input : inputs) {
        if (!isLocal(input.url)) {
            throw failure("Only local files are supported.");
        }
    }
}

void enqueue(const Request& request, const appkit::URL& root) {
    // Validation comes first, so a refused request creates no folders and no file.
    request.validate();
    prepare(requests(root));
    // The acknowledgements folder is made here too, before the request file appears.
    prepare(acknowledgements(root));
    write(request, requests(root).appendingPathComponent(request.id.uuidString() + ".json"));
}

std::string encodedText(const EncodedJSON& value) {
    try {
        // Indent -1 gives compact text. The strict handler throws on strings that are not valid
        // UTF-8, and that exception becomes the platform error below.
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        throw appkit::Error("NSCocoaErrorDomain", 4866,
                            "The data couldn't be written because it isn't in the correct format.");
    }
}

json parsedJSON(const Data& bytes) {
    // The depth scan runs before parsing, so no deep tree is ever built.
    if (nestedTooDeeply(bytes)) {
        throw unreadableJSON();
    }
    // With exceptions off, a parse error returns a discarded value instead of throwing.
    json value = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) {
        throw unreadableJSON();
    }
    return value;
}

void writeAtomically(const std::string& bytes, const appkit::URL& file) {
    // If commit throws, the temporary's destructor removes its file and the target stays as it
    // was.
    TemporaryFile temporary(file);
    temporary.commit(bytes, file);
}

Data readGuarded(const appkit::URL& file) {
    appkit::ResourceValues values = appkit::FileManager::defaultManager().resourceValues(file);
    // A fileSize the resource values do not report passes this first check, and the read below
    // still enforces the limit.
    if (values.isSymbolicLink || (values.fileSize && *values.fileSize > maximumRecordSize)) {
        throw failure(recordRefusal);
    }
    // The same checks again on the opened file, so that a swap after the lstat changes nothing.
    try {
        return appkit::FileManager::defaultManager().contentsAtPath(file.path(), false,
                                                                  maximumRecordSize);
    } catch (const appkit::Error& error) {
        // ELOOP and EFBIG from the read become the refusal. Other errors, such as a missing file,
        // are rethrown as they are.
        if (error.domain() == "NSPOSIXErrorDomain" && (error.code() == ELOOP || error.code() == EFBIG)) {
            throw failure(recordRefusal);
        }
        throw;
    }
}

// Record codecs. Each object keeps its keys in the order they are set here, which is the order of
// the record's fields; absent optionals are left out.

EncodedJSON Codec<Input>::encode(const Input& input) {
    EncodedJSON object = EncodedJSON::object();
    object["url"] = input.url.absoluteString();
    if (input.bookmark) {
        // Byte fields go out through coding::base64 here and come back through coding::data.
        object["bookmark"] = coding::base64(*input.bookmark);
    }
    return object;
}

Input Codec<Input>::decode(const json& object) {
    Input input{coding::url(coding::required(object, "url"), "url"), std::nullopt};
    if (const json* bookmark = coding::optional(object, "bookmark")) {
        input.bookmark = coding::data(*bookmark, "bookmark");
    }
    return input;
}

EncodedJSON Codec<Receipt>::encode(const Receipt& receipt) {
    EncodedJSON object = EncodedJSON::object();
    object["version"] = receipt.version;
    object["payloadVersion"] = receipt.payloadVersion;
    object["appBookmark"] = coding::base64(receipt.appBookmark);
    object["appBundleID"] = receipt.appBundleID;
    if (receipt.appPath) {
        object["appPath"] = receipt.appPath->absoluteString();
    }
    object["files"] = receipt.files;
    return object;
}

Receipt Codec<Receipt>::decode(const json& object) {
    Receipt receipt;
    // Fields are read in order, and the first missing or malformed one throws, so no partial
    // receipt is returned.
    receipt.version = coding::integer(coding::required(object, "version"), "version");
    receipt.payloadVersion =
        coding::text(coding::required(object, "payloadVersion"), "payloadVersion");
    receipt.appBookmark = coding::data(coding::required(object, "appBookmark"), "appBookmark");
    receipt.appBundleID = coding::text(coding::required(object, "appBundleID"), "appBundleID");
    if (const json* path = coding::optional(object, "appPath")) {
        receipt.appPath = coding::url(*path, "appPath");
    }
    receipt.files = coding::textMap(coding::required(object, "files"), "files");
    return receipt;
}

EncodedJSON Codec<Request>::encode(const Request& request) {
    EncodedJSON inputs = EncodedJSON::array();
    for (const Input& input : request.inputs) {
        inputs.push_back(Codec<Input>::encode(input));
    }
    EncodedJSON object = EncodedJSON::object();
    object["version"] = request.version;
    object["id"] = request.id.uuidString();
    object["format"] = request.format;
    object["inputs"] = std::move(inputs);
    return object;
}

Request Codec<Request>::decode(const json& object) {
    Request request;
    request.version = coding::integer(coding::required(object, "version"), "version");
    request.id = coding::uuid(coding::required(object, "id"), "id");
    request.format = coding::text(coding::required(object, "format"), "format");
    // Each input is decoded by Codec<Input>::decode, and one bad element throws away the whole
    // request.
    for (const json& input : coding::array(coding::required(object, "inputs"), "inputs")) {
        request.inputs.push_back(Codec<Input>::decode(input));
    }
    return request;
}

EncodedJSON Codec<Acknowledgement>::encode(const Acknowledgement& ack) {
    EncodedJSON jobs = EncodedJSON::array();
    for (const appkit::UUID& job : ack.jobs) {
        jobs.push_back(job.uuidString());
    }
    EncodedJSON outputs = EncodedJSON::array();
    for (const appkit::URL& output : ack.outputs) {
        outputs.push_back(output.absoluteString());
    }
    EncodedJSON object = EncodedJSON::object();
    object["id"] = ack.id.uuidString();
    object["accepted"] = ack.accepted;
    object["message"] = ack.message;
    object["jobs"] = std::move(jobs);
    object["terminal"] = ack.terminal;
    object["states"] = ack.states;
    object["outputs"] = std::move(outputs);
    return object;
}

Acknowledgement Codec<Acknowledgement>::decode(const json& object) {
    // id is set in the initializer, and every other field keeps its default until assigned.
    Acknowledgement ack{.id = coding::uuid(coding::required(object, "id"), "id")};
    ack.accepted = coding::boolean(coding::required(object, "accepted"), "accepted");
    ack.message = coding::text(coding::required(object, "message"), "message");
    for (const json& job : coding::array(coding::required(object, "jobs"), "jobs")) {
        ack.jobs.push_back(coding::uuid(job, "jobs"));
    }
    ack.terminal = coding::boolean(coding::required(object, "terminal"), "terminal");
    ack.states = coding::textMap(coding::required(object, "states"), "states");
    for (const json& output : coding::array(coding::required(object, "outputs"), "outputs")) {
        ack.outputs.push_back(coding::url(output, "outputs"));
    }
    return ack;
}

EncodedJSON Codec<std::string>::encode(const std::string& value) {
    return value;
}

std::string Codec<std::string>::decode(const json& value) {
    return coding::text(value, "value");
}

EncodedJSON Codec<appkit::UUID>::encode(const appkit::UUID& value) {
    return value.uuidString();
}

appkit::UUID Codec<appkit::UUID>::decode(const json& value) {
    // Errors for a bare value name it "value".
    return coding::uuid(value, "value");
}

} // namespace FinderConversion
