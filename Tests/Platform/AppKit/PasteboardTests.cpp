/*
 * Exercises Pasteboard through freshly made, uniquely named instances. URLs go in with
 * writeObjects or as raw texts with writeURLTexts, file names go in as a property list, and
 * readURLs hands URLs back as std::optional lists that are compared here by absoluteString.
 * readURLs yields std::nullopt when no URL item is held, but an empty list when URL items exist
 * and none passes the fileURLsOnly filter. Named pasteboards return the same object for the same
 * name, so their content carries over between calls.
 */
#include "Platform/AppKit/Pasteboard.h"

#include <gtest/gtest.h>

namespace {

using namespace appkit;
using Paths = std::vector<std::string>;

// Turns read URLs into their absolute strings, keeping std::nullopt distinct from an empty list so
// the tests can tell those two outcomes apart.
std::optional<Paths> pathsOf(const std::optional<std::vector<URL>>& urls) {
    if (!urls) {
        return std::nullopt;
    }
    Paths paths;
    for (const URL& url : *urls) {
        paths.push_back(url.absoluteString());
    }
    return paths;
}

TEST(Pasteboard, ReadsFollowWhatWasWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> written;
        std::optional<Paths> filenames;
        std::optional<Paths> fileURLs;
        std::optional<Paths> allURLs;
    };
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt, std::nullopt, std::nullopt},
        {"file URLs in order",
         {"file:///b.wav", "file:///a%20b.wav"},
         std::nullopt,
         Paths{"file:///b.wav", "file:///a%20b.wav"},
         Paths{"file:///b.wav", "file:///a%20b.wav"}},
        {"only other URLs give an empty list",
         {"https://example.com/a.wav"},
         std::nullopt,
         Paths{},
         Paths{"https://example.com/a.wav"}},
        {"other URLs are skipped",
         {"https://example.com/a.wav", "file:///c.wav"},
         std::nullopt,
         Paths{"file:///c.wav"},
         Paths{"https://example.com/a.wav", "file:///c.wav"}},
        {"path list without URL items", {}, Paths{"/x.wav", "rel.wav"}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new unique pasteboard per case keeps one case's items out of the next.
        auto pasteboard = Pasteboard::withUniqueName();
        std::vector<URL> urls;
        for (const std::string& text : c.written) {
            urls.push_back(*URL::fromString(text));
        }
        pasteboard->writeObjects(urls);
        if (c.filenames) {
            // The file-name list is stored under its own type and never shows up as URL items: in
            // the last case readURLs stays std::nullopt.
            pasteboard->setPropertyList(*c.filenames, filenamesPboardType);
        }
        EXPECT_EQ(pathsOf(pasteboard->readURLs(Pasteboard::URLItems::fileURLsOnly)), c.fileURLs);
        EXPECT_EQ(pathsOf(pasteboard->readURLs(Pasteboard::URLItems::all)), c.allURLs);
        Pasteboard::PropertyList filenames = pasteboard->propertyListForType(filenamesPboardType);
        EXPECT_EQ(filenames ? std::optional(*filenames) : std::nullopt, c.filenames);
        // Every read shares the one list: a call with a million paths is not copied per read.
        EXPECT_EQ(pasteboard->propertyListForType(filenamesPboardType), filenames);

        // Clearing must remove both the URL items and the file-name list.
        pasteboard->clearContents();
        EXPECT_EQ(pasteboard->readURLs(Pasteboard::URLItems::all), std::nullopt);
        EXPECT_EQ(pasteboard->propertyListForType(filenamesPboardType), nullptr);
    }
}

TEST(Pasteboard, URLTextsAreParsedOnlyWhenRead) {
    auto pasteboard = Pasteboard::withUniqueName();
    pasteboard->writeURLTexts({"not a url"});
    // A text that is no URL is no URL item, so the pasteboard holds none.
    EXPECT_EQ(pasteboard->readURLs(Pasteboard::URLItems::all), std::nullopt);
    pasteboard->writeURLTexts({"https://example.com/a.wav", "file:///b%20c.wav"});
    // The callback returns false once texts holds `wanted` entries: for 3 it returns true at sizes
    // 1 and 2 and false at 3, and for 2 it stops at size 2. The first text written is still
    // visited, so the second writeURLTexts call appends rather than replaces.
    for (std::size_t wanted : {3u, 2u}) {
        // The visit ends where it says so.
        Paths texts;
        pasteboard->forEachURLText([&](std::string_view text) {
            texts.emplace_back(text);
            return texts.size() < wanted;
        });
        Paths written{"not a url", "https://example.com/a.wav", "file:///b%20c.wav"};
        written.resize(wanted);
        EXPECT_EQ(texts, written);
    }
    // The read skips the text that does not parse and applies the file filter to the rest.
    EXPECT_EQ(pathsOf(pasteboard->readURLs(Pasteboard::URLItems::fileURLsOnly)),
              Paths{"file:///b%20c.wav"});
    EXPECT_EQ(pathsOf(pasteboard->readURLs(Pasteboard::URLItems::all)),
              (Paths{"https://example.com/a.wav", "file:///b%20c.wav"}));
}

TEST(Pasteboard, ReadEndsOnceTheListHoldsTheMostAsked) {
    struct Case {
        const char* name;
        std::vector<std::string_view> written;
        std::size_t most;
        Paths fileURLs;
        Paths allURLs;
    };
    const std::vector<Case> cases = {
        {"only the URLs kept count",
         {"not a url", "file:///a.wav", "https://example.com/b.wav", "file:///c.wav",
          "file:///d.wav"},
         2,
         {"file:///a.wav", "file:///c.wav"},
         {"file:///a.wav", "https://example.com/b.wav"}},
        {"a file URL's scheme in any case, after another URL",
         {"https://example.com/a.wav", "FILE:///b.wav", "File:///c.wav"},
         SIZE_MAX,
         {"FILE:///b.wav", "File:///c.wav"},
         {"https://example.com/a.wav", "FILE:///b.wav", "File:///c.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pasteboard = Pasteboard::withUniqueName();
        pasteboard->writeURLTexts(c.written);
        // With most = 2, the file read keeps a.wav and c.wav, passing over the invalid text and
        // the https URL without counting them, while the read of all URLs stops after a.wav and
        // b.wav.
        EXPECT_EQ(pathsOf(pasteboard->readURLs(Pasteboard::URLItems::fileURLsOnly, c.most)),
                  c.fileURLs);
        EXPECT_EQ(pathsOf(pasteboard->readURLs(Pasteboard::URLItems::all, c.most)), c.allURLs);
    }
}

TEST(Pasteboard, NamedPasteboardsAreSharedByName) {
    auto first = Pasteboard::pasteboardWithName("Velmora.Test.One");
    // A named pasteboard is shared, so it is cleared before use; the two writeObjects calls that
    // follow add up rather than replace.
    first->clearContents();
    first->writeObjects({URL::fileURLWithPath("/one.wav")});
    first->writeObjects({URL::fileURLWithPath("/two.wav")});

    EXPECT_EQ(Pasteboard::pasteboardWithName("Velmora.Test.One"), first);
    EXPECT_EQ(pathsOf(Pasteboard::pasteboardWithName("Velmora.Test.One")
                          ->readURLs(Pasteboard::URLItems::fileURLsOnly)),
              (Paths{"file:///one.wav", "file:///two.wav"}));
    EXPECT_EQ(Pasteboard::pasteboardWithName("Velmora.Test.Two")
                  ->readURLs(Pasteboard::URLItems::fileURLsOnly),
              std::nullopt);
    EXPECT_NE(Pasteboard::withUniqueName()->name(), Pasteboard::withUniqueName()->name());
}

} // namespace
