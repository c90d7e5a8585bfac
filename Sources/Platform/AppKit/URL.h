#pragma once

#include <optional>
#include <string>
#include <vector>

namespace appkit {

// A URL held as its absolute text. File URLs are made from paths with percent escapes; any
// other URL text is parsed for its scheme, host and path. Values compare by their absolute text.
class URL {
public:
    // The file URL of `path`; a relative path counts from the current folder. The path is not
    // standardised and nothing on the disk is examined. Fails (appkit::Error) for an empty path
    // or one that cannot become a URL.
    static URL fileURLWithPath(const std::string& path);

    // Parses an absolute URL text (a scheme is required); none when the text is no URL. A byte
    // that a URL may not hold raw is percent-escaped, so the absolute text is always escaped; a
    // "%" that begins no escape makes the text no URL.
    static std::optional<URL> fromString(const std::string& text);

    // The absolute text, e.g. "file:///tmp/a%20b".
    const std::string& absoluteString() const noexcept { return text_; }

    // The scheme in lower case, e.g. "file".
    const std::string& scheme() const noexcept { return scheme_; }
    bool isFileURL() const noexcept { return scheme_ == "file"; }

    // The host as written; none when the URL has no authority part, empty for "file:///x".
    const std::optional<std::string>& host() const noexcept { return host_; }

    // The path with percent escapes decoded; for a file URL the file system path. A trailing
    // "/" is dropped, except for "/" itself.
    const std::string& path() const noexcept { return path_; }

    // The last path component ("" for "/"), ignoring a trailing "/".
    std::string lastPathComponent() const;

    // A file URL with `component` appended to the path as one piece (it may hold "/").
    URL appendingPathComponent(const std::string& component) const;

    // A file URL for the parent folder of this URL's path ("/" stays "/").
    URL deletingLastPathComponent() const;

    // A file URL whose path has "." and ".." components and repeated "/" removed; symbolic
    // links are not resolved. A ".." at the root stays at the root.
    URL standardized() const;

    bool operator==(const URL& other) const noexcept { return text_ == other.text_; }

private:
    URL() = default;

    std::string text_;
    std::string scheme_;
    std::optional<std::string> host_;
    std::string path_;
    // The path as given ended with "/"; the absolute text keeps it.
    bool trailingSlash_ = false;
};

// The non-empty pieces of `path` between its "/" separators, in order: "/a//b/" gives "a", "b".
std::vector<std::string> pathComponents(const std::string& path);

} // namespace appkit
