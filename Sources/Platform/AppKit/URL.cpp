/*
 * Builds and parses URL values. File URLs come from absolute paths that GLib turns into escaped
 * text; any other text is percent-escaped, parsed by GLib in encoded form, and split into a
 * lower-case scheme, a host and a decoded path. Both fileURLWithPath and fromString strip the
 * trailing "/" from the stored path but record it in trailingSlash_. The path helpers each build
 * their result through fileURLWithPath, so they throw for the same reasons it does. Small holders
 * release GLib strings, URIs and errors on every exit, including when an exception is thrown.
 */
#include "Platform/AppKit/URL.h"

#include "Platform/AppKit/Error.h"
#include "Platform/Common/Hex.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace appkit {

namespace {

// Lets unique_ptr release strings that GLib allocates, by calling g_free.
struct GFreeDeleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

struct GUriDeleter {
    void operator()(GUri* uri) const noexcept { g_uri_unref(uri); }
};

// Receives a GError from a GLib out-parameter and frees it when the holder leaves scope, even when
// a throw follows.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    // Falls back to a fixed text when the failed call set no GError.
    std::string message() const { return error != nullptr ? error->message : "unknown error"; }
};

// Starts with a PATH_MAX buffer and doubles it for as long as getcwd reports ERANGE; any other
// errno becomes an appkit::Error.
std::string currentFolder() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            throw Error::posix(errno, "The current folder cannot be read");
        }
        buffer.resize(buffer.size() * 2);
    }
    // getcwd has written a terminated string, so the string constructor stops at its NUL rather
    // than taking the whole buffer.
    return buffer.data();
}

// A lone "/" is kept so the root survives: "/tmp//" gives "/tmp", and "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The text with every byte that a URL may not hold raw (a space, a control byte, a quotation
// mark, a reverse solidus, each byte of a non-ASCII character, ...) written as its escape, as the
// platform's parser does; none when a "%" begins no escape.
std::optional<std::string> escapedText(const std::string& text) {
    static constexpr std::string_view raw = "-._~:/?#[]@!$&'()*+,;=";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        char c = text[index];
        auto byte = static_cast<unsigned char>(c);
        // An escape that is already present is copied as it is rather than escaped again; a "%4"
        // at the end or a "%zz" makes the whole text invalid.
        if (c == '%') {
            if (index + 2 >= text.size() || !platform::isHexDigit(text[index + 1]) ||
                !platform::isHexDigit(text[index + 2])) {
                return std::nullopt;
            }
            escaped += c;
        } else if (g_ascii_isalnum(c) || raw.find(c) != std::string_view::npos) {
            escaped += c;
        } else {
            // Each such byte becomes "%" and two upper-case hex digits: a space (0x20) becomes
            // "%20", and the byte 0xC3 becomes "%C3".
            escaped += '%';
            escaped += platform::upperHexDigits[byte >> 4];
            escaped += platform::upperHexDigits[byte & 0x0F];
        }
    }
    return escaped;
}

} // namespace

std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The <= lets the last piece end at size() when the path has no final "/". start then steps
    // past each separator, and the empty pieces between adjacent slashes are skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

URL URL::fileURLWithPath(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        throw Error("NSCocoaErrorDomain", 262, "The file path is not valid.");
    }
    // In the folder /home, the relative path "a/b" becomes "/home/a/b"; the result is not
    // standardised.
    std::string absolute = path.front() == '/' ? path : currentFolder() + "/" + path;
    GErrorHolder error;
    GText text(g_filename_to_uri(absolute.c_str(), nullptr, &error.error));
    if (!text) {
        throw Error("NSCocoaErrorDomain", 262, "The file path is not valid: " + error.message());
    }
    URL url;
    url.text_ = text.get();
    url.scheme_ = "file";
    url.host_ = std::string();
    // trailingSlash_ is read before the slash is stripped from path_, while text_ keeps it.
    url.trailingSlash_ = absolute.size() > 1 && absolute.back() == '/';
    url.path_ = withoutTrailingSlash(std::move(absolute));
    return url;
}

std::optional<URL> URL::fromString(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::optional<std::string> escaped = escapedText(text);
    if (!escaped) {
        return std::nullopt;
    }
    // Parsed encoded, so that escapes that decode to bytes outside UTF-8 still give a path.
    std::unique_ptr<GUri, GUriDeleter> uri(
        g_uri_parse(escaped->c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) {
        return std::nullopt;
    }
    URL url;
    url.text_ = std::move(*escaped);
    // g_ascii_strdown returns a new copy, which GText frees once it has been copied into scheme_.
    GText scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
    url.scheme_ = scheme.get();
    if (const char* host = g_uri_get_host(uri.get())) {
        url.host_ = std::string(host);
    }
    // The still-encoded path is decoded to raw bytes, so "%FF" gives the byte 0xFF rather than a
    // failure.
    GBytes* bytes = g_uri_unescape_bytes(g_uri_get_path(uri.get()), -1, nullptr, nullptr);
    if (bytes == nullptr) {
        return std::nullopt;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    url.path_.assign(data != nullptr ? data : "", size);
    g_bytes_unref(bytes);
    // A "%00" decodes to a NUL, which no path may hold, so the text is refused.
    if (url.path_.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    url.trailingSlash_ = url.path_.size() > 1 && url.path_.back() == '/';
    url.path_ = withoutTrailingSlash(std::move(url.path_));
    return url;
}

std::string URL::lastPathComponent() const {
    std::string path = withoutTrailingSlash(path_);
    if (path == "/") {
        return path;
    }
    // "/tmp/a/" gives "a"; a path with no "/" comes back whole.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

URL URL::appendingPathComponent(const std::string& component) const {
    // An empty path counts as the root. "/tmp" plus "x" gives "/tmp/x", and "/" plus "x" gives
    // "/x".
    std::string base = withoutTrailingSlash(path_.empty() ? "/" : path_);
    if (base != "/") {
        base += "/";
    }
    return fileURLWithPath(base + component);
}

URL URL::deletingLastPathComponent() const {
    std::string path = withoutTrailingSlash(path_.empty() ? "/" : path_);
    std::size_t slash = path.rfind('/');
    // The only slash in "/a" is at 0, so its parent is the root; "/a/b" is cut at 2 to give "/a".
    if (slash == std::string::npos || slash == 0) {
        return fileURLWithPath("/");
    }
    return fileURLWithPath(path.substr(0, slash));
}

URL URL::standardized() const {
    std::vector<std::string> kept;
    for (const std::string& part : pathComponents(path_)) {
        if (part == ".") {
            continue;
        }
        // For "/a/./b/../c/", the "." is dropped and the ".." removes "b", leaving "/a/c";
        // trailingSlash_ then puts the final "/" back.
        if (part == "..") {
            // A ".." with nothing kept before it is dropped, so "/.." stays "/".
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(part);
    }
    std::string path;
    for (const std::string& part : kept) {
        path += "/" + part;
    }
    // Every piece was removed, so the root stands for the path.
    if (path.empty()) {
        path = "/";
    } else if (trailingSlash_) {
        path += "/";
    }
    return fileURLWithPath(path);
}

} // namespace appkit
