/*
 * Table-driven tests for URL: building file URLs from paths with fileURLWithPath, parsing texts
 * with fromString, and deriving new URLs from path components. Most cases check absoluteString,
 * the percent-decoded path() and equality together, so that a URL's text parses back to an equal
 * URL. path() drops trailing slashes, while the text keeps them. Texts with no scheme, malformed
 * escapes or an escaped NUL give no URL.
 */
#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/URL.h"

#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

namespace {

using appkit::URL;

TEST(URLTest, FilePathsBecomeEscapedAbsoluteTexts) {
    struct Case {
        std::string path, text;
        // The default member initializer copies `path`, so cases with two values expect path() to
        // give back the input; the trailing-slash cases give a third value, e.g. "/tmp/a b/"
        // decodes to "/tmp/a b".
        std::string decoded = path; // what path() gives back
    };
    const std::vector<Case> cases = {
        {"/tmp/a b", "file:///tmp/a%20b"},
        {"/tmp/100%/x#y?z", "file:///tmp/100%25/x%23y%3Fz"},
        {"/tmp/\xC3\xA9t\xC3\xA9.wav", "file:///tmp/%C3%A9t%C3%A9.wav"},
        {"/", "file:///"},
        {"/tmp/a b/", "file:///tmp/a%20b/", "/tmp/a b"},
        {"/tmp/x//", "file:///tmp/x//", "/tmp/x"},
    };
    for (const auto& c : cases) {
        URL url = URL::fileURLWithPath(c.path);
        EXPECT_EQ(url.absoluteString(), c.text);
        EXPECT_EQ(url.path(), c.decoded);
        EXPECT_TRUE(url.isFileURL());
        // The text parses back to the same path, so records round-trip.
        auto parsed = URL::fromString(url.absoluteString());
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->path(), c.decoded);
        // Equality covers the whole URL, not only its path.
        EXPECT_EQ(*parsed, url);
    }
}

TEST(URLTest, RelativePathsCountFromTheCurrentFolder) {
    char folder[4096];
    // getcwd returns null if the folder name does not fit in 4096 bytes or cannot be read.
    ASSERT_NE(::getcwd(folder, sizeof folder), nullptr);
    EXPECT_EQ(URL::fileURLWithPath("x/y.wav").path(), std::string(folder) + "/x/y.wav");
    // An empty path is refused with appkit::Error instead of resolving to the current folder.
    EXPECT_THROW(URL::fileURLWithPath(""), appkit::Error);
}

TEST(URLTest, ParsesSchemeHostAndDecodedPath) {
    struct Case {
        std::string text;
        bool valid;
        std::string scheme;
        std::optional<std::string> host;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"file:///a%20b", true, "file", "", "/a b"},
        {"file:///a/b/", true, "file", "", "/a/b"},
        {"file:///", true, "file", "", "/"},
        {"file://localhost/x", true, "file", "localhost", "/x"},
        {"file://LOCALHOST/x", true, "file", "LOCALHOST", "/x"},
        {"FILE:///x", true, "file", "", "/x"},
        {"file:/x", true, "file", std::nullopt, "/x"},
        {"https://example.com/a.wav", true, "https", "example.com", "/a.wav"},
        {"file:///%FF", true, "file", "", "/\xFF"},
        {"no url at all", false, "", std::nullopt, ""},
        {"/tmp/relative", false, "", std::nullopt, ""},
        {"file:///a%00b", false, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto url = URL::fromString(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) {
            continue;
        }
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
    }
}

TEST(URLTest, BytesAURLMayNotHoldRawAreEscaped) {
    struct Case {
        std::string text;
        // nullopt means that fromString must fail.
        std::optional<std::string> escaped; // none: no URL
        std::string path;
    };
    const std::vector<Case> cases = {
        {"file:///music/a b.wav", "file:///music/a%20b.wav", "/music/a b.wav"},
        {"file:///a\tb", "file:///a%09b", "/a\tb"},
        {"file:///a\nb", "file:///a%0Ab", "/a\nb"},
        {"file:///a\"b", "file:///a%22b", "/a\"b"},
        {"file:///a\\b", "file:///a%5Cb", "/a\\b"},
        {"file:///a\x7F"
         "b",
         "file:///a%7Fb",
         "/a\x7F"
         "b"},
        {"file:///a\x01"
         "b",
         "file:///a%01b",
         "/a\x01"
         "b"},
        {"file:///caf\xC3\xA9.wav", "file:///caf%C3%A9.wav", "/caf\xC3\xA9.wav"},
        {"file:///a<b>{c}|^`", "file:///a%3Cb%3E%7Bc%7D%7C%5E%60", "/a<b>{c}|^`"},
        {"file:///a%20b c", "file:///a%20b%20c", "/a b c"},
        {"file:///a-._~!$&'()*+,;=:@b", "file:///a-._~!$&'()*+,;=:@b", "/a-._~!$&'()*+,;=:@b"},
        {"file:///a%G1", std::nullopt, ""},
        {"file:///a%", std::nullopt, ""},
        {"file:///a%4", std::nullopt, ""},
        {"file:///a% b", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto url = URL::fromString(c.text);
        ASSERT_EQ(url.has_value(), c.escaped.has_value()) << c.text;
        if (!url) {
            continue;
        }
        EXPECT_EQ(url->absoluteString(), *c.escaped) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        // Parsing the escaped text gives an equal URL, so escaping twice changes nothing.
        EXPECT_EQ(URL::fromString(url->absoluteString()), url) << c.text;
    }
}

TEST(URLTest, PathComponentOperations) {
    URL url = URL::fileURLWithPath("/a/b/");
    EXPECT_EQ(url.path(), "/a/b");
    EXPECT_EQ(url.lastPathComponent(), "b");
    // The appended text may hold a slash and so adds two levels; its space stays decoded in
    // path().
    EXPECT_EQ(url.appendingPathComponent("c d/e").path(), "/a/b/c d/e");
    EXPECT_EQ(url.deletingLastPathComponent().path(), "/a");
    // The parent of a top-level entry is the root, and appending to the root adds no second slash.
    EXPECT_EQ(URL::fileURLWithPath("/a").deletingLastPathComponent().path(), "/");
    EXPECT_EQ(URL::fileURLWithPath("/").appendingPathComponent("x").path(), "/x");

    struct Case {
        std::string path, standardized;
    };
    const std::vector<Case> cases = {
        {"/a/./b/../c", "/a/c"}, {"/a//b", "/a/b"}, {"/../x", "/x"},
        {"/a/b/..", "/a"},       {"/a/b/", "/a/b"}, {"/.", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URL::fileURLWithPath(c.path).standardized().path(), c.standardized) << c.path;
    }
    // The folder form survives in the text.
    EXPECT_EQ(URL::fileURLWithPath("/a/./b/").standardized().absoluteString(), "file:///a/b/");
}

} // namespace
