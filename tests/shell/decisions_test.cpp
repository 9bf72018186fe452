// The shell's pure decisions: URL reading, the endpoint file, the state answer, the navigation
// policy, the account, pop-up and confirm rules, the names of saved files and the zoom steps.
#include "shell/core/Decisions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace brisolt::shell {
namespace {

// Compares the results of pure functions with literal expectations, without opening a window, a
// process or a socket. Most tests are tables: a local Case struct, its rows, and a loop that
// streams the input into the failure message so that the failing row can be told. Url::parse comes
// first because the navigation and account tests build their inputs with it, so a change in
// parsing can surface there too. Those two tests also share the constant kSites, relay host first
// and the other site second; nothing mutable passes between tests, so their order does not matter.
const Sites kSites{"relay.test", "brisolt.test"};

TEST(Url, SplitsLikeTheSystemUrlType) {
    auto url = Url::parse("http://user@127.0.0.1:8080/a/b?x=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->user, "user");
    EXPECT_EQ(url->host, "127.0.0.1");
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "top");

    // A URL without an authority still parses; its host and port are absent, not empty or zero.
    // The navigation table depends on this for its "about:" rows.
    auto blank = Url::parse("about:blank");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->scheme, "about");
    EXPECT_FALSE(blank->host);
    EXPECT_FALSE(blank->port);

    auto noPort = Url::parse("http://127.0.0.1:/x");
    ASSERT_TRUE(noPort);
    EXPECT_FALSE(noPort->port);
    EXPECT_EQ(Url::parse("https://[::1]:9/")->host, "::1");
    // A relative reference parses as well, so a successful parse does not mean that there is a
    // scheme; a caller has to check for one.
    EXPECT_FALSE(Url::parse("relative/path")->scheme);

    // Six separate reasons to refuse: a letter in the port, a space in the host, an escape without
    // hex digits, a port above 65535, an unclosed bracket and a raw non-ASCII character.
    for (const char* bad : {"http://127.0.0.1:80a/", "http://a b/", "http://h/%zz",
                            "http://h:99999/", "http://[::1/", "http://h/é"})
        EXPECT_FALSE(Url::parse(bad)) << bad;
}

// The component goes on the path, not on the end of the text, and exactly one slash joins them. An
// empty path and "/" both give "/state", and for "/ui/?k=v" the query moves behind the new
// component: "/ui/state?k=v".
TEST(Url, AppendsAPathComponent) {
    struct Case {
        const char* base;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/state"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/state"},
        {"http://127.0.0.1:8080/ui", "http://127.0.0.1:8080/ui/state"},
        {"http://127.0.0.1:8080/ui/?k=v", "http://127.0.0.1:8080/ui/state?k=v"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Url::parse(c.base)->appendingPathComponent("state").text, c.expected) << c.base;
}

// One member that is not a text refuses the whole object even when "url" is good, as with
// "pid":42, while an extra text member is ignored. Scheme and host are matched literally: "HTTP"
// and "localhost" are refused although they could lead to the same place. The row without its
// closing brace covers a file read before it was completely written.
TEST(Endpoint, AcceptsOnlyAnHttpLoopbackUrlWithAPortInAnObjectOfTexts) {
    struct Case {
        const char* bytes;
        const char* accepted;  // nullptr: refused
    } cases[] = {
        {R"({"url":"http://127.0.0.1:8080"})", "http://127.0.0.1:8080"},
        {R"({"url":"http://127.0.0.1:8080/ui/"})", "http://127.0.0.1:8080/ui/"},
        {R"({"url":"http://127.0.0.1:8080","note":"text"})", "http://127.0.0.1:8080"},
        {R"({"url":"http://127.0.0.1:8080","pid":42})", nullptr},
        {R"({"url":"http://127.0.0.1:8080","ok":true})", nullptr},
        {R"({"url":"http://127.0.0.1:8080","x":null})", nullptr},
        {R"({"url":"http://localhost:8080"})", nullptr},
        {R"({"url":"https://127.0.0.1:8080"})", nullptr},
        {R"({"url":"HTTP://127.0.0.1:8080"})", nullptr},
        {R"({"url":"http://127.0.0.1"})", nullptr},
        {R"({"url":"http://127.0.0.1:/"})", nullptr},
        {R"({"url":"not a url"})", nullptr},
        {R"({"address":"http://127.0.0.1:8080"})", nullptr},
        {R"(["http://127.0.0.1:8080"])", nullptr},
        {R"("http://127.0.0.1:8080")", nullptr},
        {R"({"url":"http://127.0.0.1:8080")", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto url = acceptEndpoint(c.bytes);
        if (c.accepted) {
            // The assertion has to stop the test here, because the next line dereferences the
            // optional.
            ASSERT_TRUE(url) << c.bytes;
            // The text comes back as it was written, with the trailing slash of "/ui/" kept.
            EXPECT_EQ(url->text, c.accepted);
        } else {
            EXPECT_FALSE(url) << c.bytes;
        }
    }
}

// An empty result and false mean different things: empty when the body is missing or is not one
// complete JSON object, false when the object is readable but its own "busy" is not the boolean
// true. The value can only be given once the whole text has parsed: in the last row "busy": true
// has already been read when the text breaks off, and the result is still empty.
TEST(BusyAnswer, KeepsOnFailureAndReadsOnlyABooleanBusy) {
    struct Case {
        std::optional<std::string> body;
        std::optional<bool> result;
    } cases[] = {
        {std::nullopt, std::nullopt},      // transport failure
        {"", std::nullopt},                // empty body
        {R"({"busy": tr)", std::nullopt},  // cut short
        {"[]", std::nullopt},              // not an object
        {R"("busy")", std::nullopt},       // not an object
        {R"({"busy": true, "phase": "detecting"})", true},
        {R"({"busy": false})", false},
        {"{}", false},  // the 403 and 404 answers
        {R"({"busy": "busy"})", false},
        {R"({"busy": null})", false},
        {R"({"busy": 1})", false},
        {R"({"busy": [true]})", false},
        {R"({"busy": {"busy": true}})", false},
        {R"({"devices": [{"busy": true}], "job": {"busy": true}})", false},  // not the top level's
        {R"({"busy": true, "busy": false})", false},                         // the last one
        {R"({"busy": true} x)", std::nullopt},                               // more after it
        {R"({"busy": true, "bridges": [)", std::nullopt},                    // cut after "busy"
    };
    // The optionals are compared whole, so an empty result where false is expected fails, and the
    // reverse too.
    for (const auto& c : cases)
        EXPECT_EQ(busyFromAnswer(c.body), c.result) << c.body.value_or("(no body)");
}

TEST(NavigationPolicy, FirstMatchingRuleDecides) {
    using N = Navigation;
    struct Case {
        const char* url;  // nullptr: the request has no URL
        // Changes the answer for the same address: the relay opens an account window from the main
        // view and simply loads elsewhere, whereas the other site gives OpenAccount from both.
        bool inMain;
        std::optional<int> endpointPort;
        Navigation expected;
    } cases[] = {
        {nullptr, true, 8080, N::Cancel},
        {nullptr, false, 8080, N::Cancel},
        // The backend's page and anything else on it, in any web view.
        {"http://127.0.0.1:8080/", true, 8080, N::Allow},
        {"http://127.0.0.1:8080/state?x#y", false, 8080, N::Allow},
        {"http://127.0.0.1:8081/", true, 8080, N::Cancel},
        {"https://127.0.0.1:8080/", true, 8080, N::Cancel},
        {"http://localhost:8080/", true, 8080, N::Cancel},
        {"http://[::1]:8080/", true, 8080, N::Cancel},
        // Before the endpoint is known only a port-less loopback address matches.
        {"http://127.0.0.1/", true, std::nullopt, N::Allow},
        {"http://127.0.0.1:8080/", true, std::nullopt, N::Cancel},
        {"about:blank", true, 8080, N::Allow},
        {"about:srcdoc", false, std::nullopt, N::Allow},
        // The relay loads in account windows; from the main view it opens one.
        {"https://relay.test/account", true, 8080, N::OpenAccount},
        {"https://relay.test/account", false, 8080, N::Allow},
        {"https://brisolt.test/help", true, 8080, N::OpenAccount},
        {"https://brisolt.test/help", false, 8080, N::OpenAccount},
        {"http://relay.test/", true, 8080, N::Cancel},
        {"http://brisolt.test/", false, 8080, N::Cancel},
        {"https://www.brisolt.test/", true, 8080, N::Cancel},
        {"https://RELAY.test/", false, 8080, N::Cancel},
        {"https://example.org/", true, 8080, N::Cancel},
        {"file:///etc/passwd", true, 8080, N::Cancel},
        {"data:text/html,x", true, 8080, N::Cancel},
        // A blob the backend's page made becomes a download, in the main web view only; any
        // other origin's blob, or one before the endpoint is known, is cancelled as before.
        {"blob:http://127.0.0.1:8080/5b0e8c1a-9f4e-4f7e-8a52-0c1d2e3f4a5b", true, 8080,
         N::Download},
        {"blob:http://127.0.0.1:8080/5b0e8c1a#x", true, 8080, N::Download},
        {"blob:http://127.0.0.1:8080/5b0e8c1a", false, 8080, N::Cancel},
        {"blob:http://127.0.0.1:8081/5b0e8c1a", true, 8080, N::Cancel},
        {"blob:http://127.0.0.1/5b0e8c1a", true, std::nullopt, N::Cancel},
        {"blob:http://127.0.0.1:8080/5b0e8c1a", true, std::nullopt, N::Cancel},
        {"blob:https://127.0.0.1:8080/5b0e8c1a", true, 8080, N::Cancel},
        {"blob:http://localhost:8080/5b0e8c1a", true, 8080, N::Cancel},
        {"blob:null/5b0e8c1a", true, 8080, N::Cancel},
        {"blob:https://relay.test/5b0e8c1a", true, 8080, N::Cancel},
        {"blob:https://relay.test/5b0e8c1a", false, 8080, N::Cancel},
        {"blob:", true, 8080, N::Cancel},
        {"BLOB:http://127.0.0.1:8080/5b0e8c1a", true, 8080, N::Cancel},
    };
    for (const auto& c : cases) {
        std::optional<Url> url;
        // A text that Url::parse refused would reach the policy as an empty optional and be
        // treated like the rows without a URL.
        if (c.url) url = Url::parse(c.url);
        EXPECT_EQ(navigationPolicy(url, c.inMain, c.endpointPort, kSites), c.expected)
            << (c.url ? c.url : "(no URL)") << " main=" << c.inMain;
    }
}

// The pop-up rule is the wider one: it accepts both hosts where the window rule accepts the relay
// alone. Both want https and the exact host, so a subdomain or plain http fails the two alike.
TEST(AccountRules, WindowOnlyForTheRelayPopupForBothSites) {
    struct Case {
        const char* url;
        bool window;
        bool popup;
    } cases[] = {
        {"https://relay.test/me", true, true},    {"https://brisolt.test/", false, true},
        {"http://relay.test/me", false, false},   {"https://shop.brisolt.test/", false, false},
        {"https://other.example/", false, false}, {"https:///nohost", false, false},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(opensAccountWindow(*url, kSites), c.window) << c.url;
        EXPECT_EQ(popupOpensAccount(*url, kSites), c.popup) << c.url;
    }
}

// Refusal is the default: the answer is compared with 1000 itself, not tested for being positive
// or nonzero, since 1001 and -4 must both refuse.
TEST(ConfirmAnswer, OnlyTheFirstButtonConfirms) {
    EXPECT_TRUE(confirmAnswer(1000));
    for (long other : {1001L, 0L, -1L, -4L}) EXPECT_FALSE(confirmAnswer(other)) << other;
}

// Both slash and backslash separate components, and leading dots and spaces go, so no hidden file
// or path to a parent comes out. Control and direction characters are dropped from the name, but
// bytes that are not valid UTF-8 discard it entirely in favour of kFallbackName, which also stands
// in when nothing is left, as for "journal.txt/" with its empty last component.
TEST(SavedFileName, OnlyAPlainNameOfTheLastComponent) {
    // Longer than the 200-byte limit, so the stem is cut and a short extension kept: 196 + 4 bytes
    // for ".txt". The 27-byte extension in the table is given up instead, leaving 200 bytes of
    // stem.
    const std::string longStem(300, 'a');
    // Two-byte characters after one byte: cut to 196 bytes, the name would end inside one.
    auto accents = [](int count) {
        // The length is 1 + 2 × count bytes, always odd. Of the 196 bytes left beside ".txt", 97
        // accents use 195 and a 98th would need 197, so the saved name has 199 bytes.
        std::string text = "a";
        for (int i = 0; i < count; ++i) text += "é";
        return text;
    };
    struct Case {
        // A std::string, since one row holds a NUL and needs its length of 12 given; a plain C
        // string would end at "jour".
        std::string suggested;
        std::string saved;
    } cases[] = {
        {"brisolt-journal-2024-05-01.txt", "brisolt-journal-2024-05-01.txt"},
        {"Journal d’opérations — mai.txt", "Journal d’opérations — mai.txt"},
        {"../../etc/passwd", "passwd"},
        {"/tmp/x/journal.txt", "journal.txt"},
        {"..\\..\\journal.txt", "journal.txt"},
        {"journal.txt/", kFallbackName},
        {".profile", "profile"},
        {"...journal.txt", "journal.txt"},
        {"  . journal.txt  ", "journal.txt"},
        {"..", kFallbackName},
        {".", kFallbackName},
        {"", kFallbackName},
        {"   ", kFallbackName},
        {"jour\nnal\t.txt", "journal.txt"},
        {std::string("jour\0nal.txt", 12), "journal.txt"},
        {"\x7f\x1b", kFallbackName},
        {"journal\xc2\x85.txt", "journal.txt"},                  // U+0085, a C1 control
        {"rapport\xe2\x80\xaetxt.exe", "rapporttxt.exe"},        // U+202E, right-to-left override
        {"\xe2\x81\xa6journal.txt\xe2\x81\xa9", "journal.txt"},  // U+2066, U+2069 isolates
        {"journal\xff.txt", kFallbackName},                      // not UTF-8
        {"journal\xc0\xaf.txt", kFallbackName},                  // overlong "/"
        {"journal\xed\xa0\x80.txt", kFallbackName},              // a surrogate
        {longStem + ".txt", std::string(196, 'a') + ".txt"},
        {longStem, std::string(200, 'a')},
        {longStem + ".a-very-long-extension-text", std::string(200, 'a')},
        {accents(150) + ".txt", accents(97) + ".txt"},
    };
    for (const auto& c : cases) {
        const std::string saved = safeFileName(c.suggested);
        EXPECT_EQ(saved, c.saved) << c.suggested;
        // size() counts bytes, not characters, which is why the accented names reach the limit at
        // about half as many letters.
        EXPECT_LE(saved.size(), 200u) << c.suggested;
    }
}

// Number 1 is the name itself, so counting up from 1 tries the unnumbered name first. Only the
// last dot starts the extension: "archive.tar.gz" becomes "archive.tar (2).gz".
TEST(SavedFileName, CopiesAreNumberedBeforeTheExtension) {
    struct Case {
        const char* name;
        int n;
        const char* numbered;
    } cases[] = {
        {"journal.txt", 1, "journal.txt"},
        {"journal.txt", 2, "journal (2).txt"},
        {"journal.txt", 999, "journal (999).txt"},
        {"journal", 3, "journal (3)"},
        {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {"brisolt-journal-2024-05-01.txt", 2, "brisolt-journal-2024-05-01 (2).txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(numberedName(c.name, c.n), c.numbered) << c.name;
}

TEST(Zoom, StepsThroughTheLevelsAndStopsAtTheEnds) {
    // From every level: one level up, one level down, back to 1, and never past the ends.
    const std::vector<double> levels(std::begin(kZoomLevels), std::end(kZoomLevels));
    // The loop below takes its expectations from kZoomLevels itself, so this literal list is what
    // notices a changed level.
    EXPECT_EQ(levels, (std::vector<double>{0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0}));
    for (size_t i = 0; i < levels.size(); ++i) {
        // Clamped at the top: for the last index, 8, min(9, 8) gives 8 and the level is its own
        // successor.
        const double up = levels[std::min(i + 1, levels.size() - 1)];
        // The index is unsigned, so 0 must be handled before subtracting or it would wrap to a
        // huge value.
        const double down = levels[i == 0 ? 0 : i - 1];
        EXPECT_EQ(nextZoom(levels[i], ZoomStep::In), up) << levels[i];
        EXPECT_EQ(nextZoom(levels[i], ZoomStep::Out), down) << levels[i];
        EXPECT_EQ(nextZoom(levels[i], ZoomStep::Actual), 1.0) << levels[i];
    }

    // Zooms off the levels: read back a rounding away from one, between two, beyond the ends.
    struct Case {
        // A zoom within a rounding of a level counts as that level: 1.0999999 steps in to 1.25,
        // where a strict comparison would give 1.1 and seem to do nothing. Past an end, a step
        // outward returns the current value unchanged and does not snap it: 3.0 stays 3.0 on In,
        // and Out brings it to 2.0.
        double current, in, out;
    } cases[] = {
        {1.0999999, 1.25, 1.0},
        {1.1000001, 1.25, 1.0},
        {0.6700000166, 0.8, 0.6700000166},
        {1.05, 1.1, 1.0},
        {1.3, 1.5, 1.25},
        {0.5, 0.67, 0.5},
        {2.0000001, 2.0000001, 1.75},
        {3.0, 3.0, 2.0},
    };
    for (const auto& c : cases) {
        // The doubles are compared exactly, so a step must return a level as listed or the current
        // value untouched, not a computed approximation.
        EXPECT_EQ(nextZoom(c.current, ZoomStep::In), c.in) << c.current;
        EXPECT_EQ(nextZoom(c.current, ZoomStep::Out), c.out) << c.current;
        EXPECT_EQ(nextZoom(c.current, ZoomStep::Actual), 1.0) << c.current;
    }
}

}  // namespace
}  // namespace brisolt::shell
