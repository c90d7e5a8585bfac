/*
 * Holds the file-system half of the protocol: folder helpers, record names, queuing a request,
 * atomic writes through a temporary file, and the guarded read. writeAtomically opens a fresh
 * temporary file beside the target, writes all bytes, flushes to disk when asked, then closes the
 * file and renames it over the target. The temporary file is removed on any failure. enqueue
 * validates the request, creates both folders and writes <id>.json through that same path.
 */
#include "FinderService/FinderFiles.h"

#include "Platform/AppKit/FileManager.h"
#include "Platform/Common/UniqueFD.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FinderConversion {

namespace {

// One refusal text covers a final link, an oversize file and the matching read errors.
const std::string recordRefusal = "The add-on record is invalid or too large.";

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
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
        std::string base = (folder == "/" ? "" : folder) + "/." + target.lastPathComponent() + ".";
        // Up to ten names (attempts 0 through 9) are tried while open fails with EEXIST, and any
        // other error throws at once.
        for (int attempt = 0; !fd_.valid(); ++attempt) {
            path_ = base + appkit::UUID().uuidString() + ".tmp";
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_.valid() && (errno != EEXIST || attempt > 8)) {
                throw appkit::Error::posix(errno,
                                           "The file \"" + target.path() + "\" cannot be written");
            }
        }
    }
    ~TemporaryFile() {
        fd_.reset();
        if (!renamed_) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void commit(const std::string& bytes, const appkit::URL& target, Flush flush) {
        writeAll(fd_.get(), bytes, target.path());
        // fsync runs only for Flush::toDisk; otherwise the bytes are not forced to storage before
        // the rename. close takes the descriptor out of fd_, so it is not closed twice.
        if ((flush == Flush::toDisk && ::fsync(fd_.get()) != 0) || ::close(fd_.release()) != 0) {
            throw appkit::Error::posix(errno,
                                       "The file \"" + target.path() + "\" cannot be written");
        }
        if (::rename(path_.c_str(), target.path().c_str()) != 0) {
            throw appkit::Error::posix(errno,
                                       "The file \"" + target.path() + "\" cannot be written");
        }
        // Set only after rename succeeds, so any earlier failure leaves the destructor to remove
        // the temporary file.
        renamed_ = true;
    }

private:
    std::string path_;
    platform::UniqueFD fd_;
    bool renamed_ = false;
};

} // namespace

void prepare(const appkit::URL& folder) {
    appkit::FileManager::defaultManager().createDirectory(
        folder, appkit::FileManager::Intermediates::create, 0700);
}

bool sameFile(const appkit::URL& a, const appkit::URL& b) {
    struct stat first {};
    if (::stat(a.path().c_str(), &first) != 0) {
        return false;
    }
    struct stat second {};
    if (::stat(b.path().c_str(), &second) != 0) {
        return false;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

appkit::URL requests(const appkit::URL& root) {
    return root.appendingPathComponent("requests");
}

appkit::URL acknowledgements(const appkit::URL& root) {
    return root.appendingPathComponent("acknowledgements");
}

// A record's file name is its UUID text plus ".json", the name enqueue writes under requests.
std::string recordName(const appkit::UUID& id) {
    return id.uuidString() + ".json";
}

void enqueue(const Request& request, const appkit::URL& root) {
    // Checked before any folder is made, so a refused request leaves nothing on disk.
    request.validate();
    prepare(requests(root));
    prepare(acknowledgements(root));
    // The acknowledgements folder exists before the request file is renamed into place.
    write(request, requests(root).appendingPathComponent(recordName(request.id)));
}

void writeAtomically(const std::string& bytes, const appkit::URL& file, Flush flush) {
    TemporaryFile temporary(file);
    temporary.commit(bytes, file, flush);
}

Data readGuarded(const appkit::URL& file) {
    appkit::ResourceValues values = appkit::FileManager::defaultManager().resourceValues(file);
    // A size the resource values do not report passes here, and the read below enforces
    // maximumRecordSize itself.
    if (values.isSymbolicLink || (values.fileSize && *values.fileSize > maximumRecordSize)) {
        throw failure(recordRefusal);
    }
    // The same checks again on the opened file, so that a swap after the lstat changes nothing.
    try {
        // FinalLink::refuse and the byte limit repeat the two checks on the opened file.
        return appkit::FileManager::defaultManager().contentsAtPath(
            file.path(), appkit::FileManager::FinalLink::refuse, maximumRecordSize);
    } catch (const appkit::Error& error) {
        // Only ELOOP and EFBIG become the refusal. Other errors, such as a missing file, propagate
        // unchanged.
        if (error.domain() == "NSPOSIXErrorDomain" &&
            (error.code() == ELOOP || error.code() == EFBIG)) {
            throw failure(recordRefusal);
        }
        throw;
    }
}

} // namespace FinderConversion
