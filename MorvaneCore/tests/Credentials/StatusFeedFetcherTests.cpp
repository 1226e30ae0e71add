/*
 * Checks the status feed code at three levels: parsing of feed text built in memory, the memory
 * the XML reader holds after reading, and whole fetches over HTTP from a loopback server. atomFeed
 * and atomEntry build most of the documents, so that a case states little more than what it
 * varies. Tables of cases run in loops, and each failure prints the text that names its case. The
 * fetch tests share a fixture that runs the client on a pool thread while the test thread blocks
 * on the result. The allocation test replaces libxml2's process-wide allocators, so no other XML
 * work should run beside it.
 */
#include <gtest/gtest.h>

#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Net/TestTLS.h"

namespace morvane {
namespace {

using testing::HandlerGate;
using testing::OpenedOnExit;
using testing::TestHTTPExchange;
using testing::TestHTTPServer;

// The entries go in as they are, so the caller must pass well-formed XML. The feed has a link of
// its own outside the entries: a parser that took it for an entry's would give a URL in the "not a
// url" case of LinksFollowTheRelRules, where none is expected.
std::string atomFeed(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>Status</title><link href="https://status.example/"/>)" +
           entries + "</feed>";
}

// Nothing is escaped here. HTML in content must come escaped once: the XML reader turns
// &lt;strong&gt; into a strong tag, which is then searched for the state. Whatever is in extra
// lands between the date and the content.
std::string atomEntry(const std::string& id, const std::string& title, const std::string& content,
                      const std::string& updated = "2025-03-01T10:00:00Z", const std::string& extra = "") {
    return "<entry><id>" + id + "</id><title>" + title + "</title><updated>" + updated + "</updated>" +
           extra + "<content type=\"html\">" + content + "</content></entry>";
}

TEST(StatusFeedParse, StatesComponentsAndResolution) {
    struct Case {
        const char* fault;
        StatusProvider provider;
        std::string title;
        std::string content; // escaped as the feed carries it
        std::optional<std::string> state;
        bool resolved;
        std::vector<std::string> components;
    };
    // Components are compared as ordered lists, and the same title can give different names: "API
    // errors" is APIs for openai but API for claude. In the second case Resolved stands before
    // Investigating, so a parser that took the last strong element would report an active
    // incident. In the Grok case the body names the API too, and only the bracketed word may
    // count.
    const std::vector<Case> cases = {
        {"a body without a status phrase is active and stateless",
         StatusProvider::claude,
         "Elevated errors on Claude Code",
         "We are looking into it.",
         std::nullopt,
         false,
         {"Claude Code", "Claude"}},
        {"the first strong element is the newest state",
         StatusProvider::claude,
         "Opus latency",
         "&lt;p&gt;&lt;strong&gt;Resolved&lt;/strong&gt; - "
         "fixed&lt;/p&gt;&lt;p&gt;&lt;strong&gt;Investigating&lt;/"
         "strong&gt; - looking&lt;/p&gt;",
         "Resolved",
         true,
         {"Models"}},
        {"a status phrase followed by a tag",
         StatusProvider::openai,
         "Codex tasks failing",
         "Status: Partial outage&lt;br /&gt;Affected: Codex",
         "Partial outage",
         false,
         {"Codex"}},
        {"a status phrase at the end of the body",
         StatusProvider::openai,
         "API errors",
         "Status: Resolved",
         "Resolved",
         true,
         {"APIs"}},
        {"postmortem counts as resolved",
         StatusProvider::openai,
         "API errors",
         "Status: Postmortem",
         "Postmortem",
         true,
         {"APIs"}},
        {"upper-case completed counts as resolved",
         StatusProvider::openai,
         "API errors",
         "Status: COMPLETED",
         "COMPLETED",
         true,
         {"APIs"}},
        {"monitoring is not resolved",
         StatusProvider::openai,
         "API errors",
         "Status: Monitoring",
         "Monitoring",
         false,
         {"APIs"}},
        {"API as a whole word gives exactly the API component",
         StatusProvider::claude,
         "API errors",
         "Some requests fail.",
         std::nullopt,
         false,
         {"API"}},
        {"xai matches the bracketed word of the title only",
         StatusProvider::xai,
         "[Grok] Slow answers",
         "Status: Investigating&lt;br&gt;the API is fine",
         "Investigating",
         false,
         {"Grok"}},
        {"an xai title without brackets is matched whole",
         StatusProvider::xai,
         "API and Grok down",
         "",
         std::nullopt,
         false,
         {"API", "Grok"}},
    };
    for (const Case& c : cases) {
        const StatusFeed feed =
            StatusFeedFetcher::parse(atomFeed(atomEntry("tag:1", c.title, c.content)), c.provider);
        // ASSERT and not EXPECT, since front() on an empty list would be undefined.
        ASSERT_EQ(feed.incidents.size(), 1u) << c.fault;
        const StatusIncident& incident = feed.incidents.front();
        // The state keeps the feed's spelling while the check for resolved ignores case:
        // "COMPLETED" stays in capitals and still counts as resolved.
        EXPECT_EQ(incident.state, c.state) << c.fault;
        EXPECT_EQ(incident.isResolved, c.resolved) << c.fault;
        EXPECT_EQ(incident.components, c.components) << c.fault;
        // With a single incident in the feed, the feed is active exactly when that incident is not
        // resolved.
        EXPECT_EQ(feed.hasActiveIncident(), !c.resolved) << c.fault;
    }
}

TEST(StatusFeedParse, EntriesThatMentionNoWatchedComponentAreDropped) {
    // "api" inside "Rapid" is no whole word; an xai body never counts.
    const StatusFeed claude = StatusFeedFetcher::parse(
        atomFeed(atomEntry("tag:1", "Rapid fix for the dashboard", "Nothing else.")), StatusProvider::claude);
    EXPECT_TRUE(claude.incidents.empty());
    // The dropped entry had no resolved state, so it would have made the feed active had it been
    // kept.
    EXPECT_FALSE(claude.hasActiveIncident());
    const StatusFeed xai = StatusFeedFetcher::parse(
        atomFeed(atomEntry("tag:2", "Billing page", "The API and Grok are fine")), StatusProvider::xai);
    EXPECT_TRUE(xai.incidents.empty());
}

TEST(StatusFeedParse, LinksFollowTheRelRules) {
    struct Case {
        const char* fault;
        std::string links;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"related is skipped, alternate taken",
         R"(<link rel="related" href="https://a/"/><link rel="alternate" href="https://b/"/>)", "https://b/"},
        {"the first of two alternates stays",
         R"(<link rel="alternate" href="https://a/"/><link rel="alternate" href="https://b/"/>)",
         "https://a/"},
        {"a link without rel is accepted", R"(<link href="https://c/"/>)", "https://c/"},
        {"an href that is no URL gives none", R"(<link href="not a url"/>)", std::nullopt},
    };
    for (const Case& c : cases) {
        // The default date is spelled out only because the links go in through the parameter after
        // it.
        const StatusFeed feed = StatusFeedFetcher::parse(
            atomFeed(atomEntry("tag:1", "API errors", "x", "2025-03-01T10:00:00Z", c.links)),
            StatusProvider::claude);
        // A bad href costs the incident its URL but not its place in the list.
        ASSERT_EQ(feed.incidents.size(), 1u) << c.fault;
        EXPECT_EQ(feed.incidents.front().url, c.url) << c.fault;
    }
}

TEST(StatusFeedParse, RSSItemsAndSummaries) {
    // The second item has a watched word in brackets and a readable state, so the missing guid is
    // the one thing that can drop it. The first carries its link as element text, where Atom uses
    // an href attribute.
    const std::string rss = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>xAI</title>
<link>https://status.x.ai</link>
<item><title>[API] Errors</title><link>https://status.x.ai/incidents/1</link><guid>inc-1</guid>
<pubDate>Sat, 01 Mar 2025 09:00:00 GMT</pubDate><description><![CDATA[Status: Identified<br/>]]></description></item>
<item><title>[Grok] No guid</title><description>Status: Resolved</description></item>
</channel></rss>)";
    const StatusFeed feed = StatusFeedFetcher::parse(rss, StatusProvider::xai);
    ASSERT_EQ(feed.incidents.size(), 1u) << "an item without a guid is dropped";
    const StatusIncident& incident = feed.incidents.front();
    EXPECT_EQ(incident.id, "inc-1");
    EXPECT_EQ(incident.url, "https://status.x.ai/incidents/1") << "the link's text is the URL";
    EXPECT_EQ(incident.state, "Identified") << "CDATA is part of the body";
    // The item's date is in the RSS form and the expected one in the ISO form, so equality means
    // both name the same instant. DatesInTheThreeForms checks the ISO form against a fixed number.
    EXPECT_EQ(incident.updatedAt, StatusFeedFetcher::parseDate("2025-03-01T09:00:00Z"));

    // Written out by hand because atomEntry always adds a content element, which would hide the
    // summary.
    const std::string withSummary =
        atomFeed("<entry><id>s1</id><title>Claude Code slow</title><updated>2025-03-01T10:00:00Z</updated>"
                 "<summary>&lt;strong&gt;Monitoring&lt;/strong&gt;</summary></entry>");
    const StatusFeed summarised = StatusFeedFetcher::parse(withSummary, StatusProvider::claude);
    ASSERT_EQ(summarised.incidents.size(), 1u);
    EXPECT_EQ(summarised.incidents.front().state, "Monitoring") << "the summary stands in for the content";
}

TEST(StatusFeedParse, NewestFirstAndUndatedLast) {
    // The input order is undated, ten, nine, eleven, so neither keeping nor reversing it passes.
    // The forms are mixed too: compared as text, "Sat, 01 Mar" would rank above "2025-03-01", so
    // the sort has to use the parsed instants.
    const std::string body = atomFeed(atomEntry("undated", "API a", "", "yesterday") +
                                      atomEntry("ten", "API b", "", "2025-03-01T10:00:00.123Z") +
                                      atomEntry("nine", "API c", "", "Sat, 01 Mar 2025 09:00:00 GMT") +
                                      atomEntry("eleven", "API d", "", "2025-03-01T11:00:00Z"));
    const StatusFeed feed = StatusFeedFetcher::parse(body, StatusProvider::claude);
    std::vector<std::string> order;
    for (const StatusIncident& incident : feed.incidents)
        order.push_back(incident.id);
    EXPECT_EQ(order, (std::vector<std::string>{"eleven", "ten", "nine", "undated"}));
    // An unreadable date such as "yesterday" leaves the field empty; the entry itself stays and
    // goes to the end.
    EXPECT_FALSE(feed.incidents.back().updatedAt);
}

TEST(StatusFeedParse, DatesInTheThreeForms) {
    // All three inputs name 10:00 UTC on 1 March 2025: directly, as 11:00 less the one hour of
    // +0100, and as 05:00 plus the five hours EST lies behind. The last also has a day of one
    // digit.
    EXPECT_EQ(StatusFeedFetcher::parseDate("2025-03-01T10:00:00Z"), Date::fromUnixSeconds(1740823200));
    EXPECT_EQ(StatusFeedFetcher::parseDate("Sat, 01 Mar 2025 11:00:00 +0100"),
              Date::fromUnixSeconds(1740823200));
    EXPECT_EQ(StatusFeedFetcher::parseDate("Sat, 1 Mar 2025 05:00:00 EST"),
              Date::fromUnixSeconds(1740823200));
    EXPECT_FALSE(StatusFeedFetcher::parseDate(""));
    // Fits the form but names no real day. It must be refused and not roll over to 3 March.
    EXPECT_FALSE(StatusFeedFetcher::parseDate("Sat, 31 Feb 2025 10:00:00 GMT"));
    EXPECT_FALSE(StatusFeedFetcher::parseDate("soon"));
}

TEST(StatusFeedParse, NonXMLIsMalformedAndEntitiesStayInside) {
    // Both inputs fail as XML itself: the first leaves its elements open, the second has no
    // element at all.
    EXPECT_THROW(StatusFeedFetcher::parse("<html><body>oops", StatusProvider::claude), StatusFeedError);
    EXPECT_THROW(StatusFeedFetcher::parse("{\"not\": \"xml\"}", StatusProvider::claude), StatusFeedError);
    // An external entity is never fetched or expanded: the document is refused.
    const std::string external =
        R"(<?xml version="1.0"?><!DOCTYPE feed [<!ENTITY x SYSTEM "file:///etc/passwd">]>
<feed><entry><id>1</id><title>API &x;</title></entry></feed>)";
    // Two outcomes pass: a refusal of kind malformed, or a feed in which no title holds "root:",
    // the usual start of the password file. An exception of another type escapes and fails the
    // test.
    try {
        const StatusFeed feed = StatusFeedFetcher::parse(external, StatusProvider::claude);
        for (const StatusIncident& incident : feed.incidents)
            EXPECT_EQ(incident.title.find("root:"), std::string::npos);
    } catch (const StatusFeedError& error) {
        EXPECT_EQ(error.kind(), StatusFeedError::Kind::malformed);
    }
}

// The XML reader's own allocations, while one of these lives: those still held when it ends
// were never given back.
class XMLAllocationsHeld {
public:
    // The old hooks are read before they are replaced, so the destructor can put them back. Blocks
    // made earlier may be released through onFree and blocks still held may outlive this object,
    // so the old hooks must work on the same malloc heap.
    XMLAllocationsHeld() {
        xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
        xmlMemSetup(onFree, onMalloc, onRealloc, onStrdup);
    }
    ~XMLAllocationsHeld() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
    std::size_t count() const {
        // The reader keeps a copy of its last error until the next one: held, not lost.
        xmlResetLastError();
        // Locked only now: the reset above may free blocks through onFree, which takes this same
        // mutex, and would deadlock under it.
        std::lock_guard lock(mutex());
        return held().size();
    }

private:
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    // The hooks are plain C functions with no object passed to them, so the set is static. It is
    // not emptied between objects: a block left over from one case still counts in the next.
    static std::set<void*>& held() {
        static std::set<void*> blocks;
        return blocks;
    }
    static void* noted(void* block) {
        // A failed allocation gives null, which is passed on but not counted as held.
        if (block) {
            std::lock_guard lock(mutex());
            held().insert(block);
        }
        return block;
    }
    static void onFree(void* block) {
        {
            // Removed from the set before the memory is freed. The other way round, another thread
            // could be given the same address in between, and its fresh entry would be erased.
            // Erasing a block that was never noted does nothing.
            std::lock_guard lock(mutex());
            held().erase(block);
        }
        std::free(block);
    }
    static void* onMalloc(std::size_t size) { return noted(std::malloc(size)); }
    static void* onRealloc(void* block, std::size_t size) {
        void* moved = std::realloc(block, size);
        // When realloc fails the old block is still valid and stays listed. On success the old
        // address goes and the new one is noted, even if they are equal. The inner scope ends the
        // lock before noted() takes it again.
        if (moved) {
            std::lock_guard lock(mutex());
            held().erase(block);
        }
        return noted(moved);
    }
    // strdup allocates with malloc, so onFree can release the copy like any other block.
    static char* onStrdup(const char* text) { return static_cast<char*>(noted(::strdup(text))); }

    xmlFreeFunc free_ = nullptr;
    xmlMallocFunc malloc_ = nullptr;
    xmlReallocFunc realloc_ = nullptr;
    xmlStrdupFunc strdup_ = nullptr;
};

TEST(StatusFeedParse, TheReaderGivesBackAllItTookWhateverTheDocumentDeclares) {
    const std::string entries = atomEntry("tag:1", "API errors", "Investigating");
    const std::string declared = R"(<?xml version="1.0"?>)";
    struct Case {
        const char* what;
        std::string document;
    };
    // The documents differ in what the reader must build besides the tree: no DTD, an internal
    // subset, an external identifier, an element declaration. The last one breaks off, so the DTD
    // and the half-built tree must be freed on the error path. The external DTD's host is under
    // the reserved .invalid domain, which never resolves.
    const std::vector<Case> cases = {
        {"no DTD", atomFeed(entries)},
        {"an internal subset that declares an entity",
         declared + R"(<!DOCTYPE feed [<!ENTITY team "The team">]><feed><entry><id>1</id></entry></feed>)"},
        {"an external DTD", declared + R"(<!DOCTYPE rss PUBLIC "-//Example//DTD RSS 0.91//EN" )"
                                       R"("http://example.invalid/rss-0.91.dtd"><rss><channel/></rss>)"},
        {"an element declaration", declared + R"(<!DOCTYPE feed [<!ELEMENT feed ANY>]><feed/>)"},
        {"a DTD in a document that breaks off",
         declared + R"(<!DOCTYPE feed [<!ENTITY a "b">]><feed><entry>)"},
    };
    // The reader's lazily made globals are made before counting starts.
    EXPECT_NO_THROW(StatusFeedFetcher::readEntries(atomFeed(entries)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop, so the hooks are in place for one document at a time and are
        // restored before the next.
        XMLAllocationsHeld allocations;
        try {
            StatusFeedFetcher::readEntries(c.document);
        } catch (const StatusFeedError&) {
            // Refusing the document is fine; keeping its memory is not.
        }
        // Counted while the hooks are still in place. The result and any exception are gone by
        // now, so a block still listed is one the reader kept.
        EXPECT_EQ(allocations.count(), 0u);
    }
}

TEST(StatusProviderMapping, BackendsModelsAndConfiguredURLs) {
    EXPECT_EQ(status_provider::forModel(std::string("claude-opus-5")), StatusProvider::claude);
    EXPECT_EQ(status_provider::forModel(std::string("gpt-5.5")), StatusProvider::openai);
    EXPECT_EQ(status_provider::forModel(std::string("grok-4")), StatusProvider::xai);
    // A model name that fits no provider gives none, just as a missing name does; neither falls
    // back to a default.
    EXPECT_EQ(status_provider::forModel(std::string("hermes-3")), std::nullopt);
    EXPECT_EQ(status_provider::forModel(std::nullopt), std::nullopt);
    EXPECT_EQ(status_provider::forBackend(BackendID::codexExec), StatusProvider::openai);
    EXPECT_EQ(status_provider::forBackend(BackendID::acp), std::nullopt);

    InMemorySettingsStore settings;
    EXPECT_EQ(status_provider::feedURL(StatusProvider::claude, settings),
              "https://status.anthropic.com/history.atom");
    // The setting replaces the base of the URL and not the whole: the feed's file name is
    // appended, and the slash at the end of the setting is not doubled.
    settings.set(status_provider::settingsKey(StatusProvider::openai), std::string("http://127.0.0.1:9/"));
    EXPECT_EQ(status_provider::feedURL(StatusProvider::openai, settings), "http://127.0.0.1:9/feed.atom");
    EXPECT_EQ(status_provider::environmentVariable(StatusProvider::xai), "MORVANE_STATUS_XAI_URL");
}

// The fetch against a loopback stand-in: the request it makes and how it fails.
class StatusFeedFetch : public ::testing::Test {
protected:
    // On a pool of its own: the client's idle connections would hold a run() to their end.
    StatusFeed fetch(const std::string& url, std::chrono::milliseconds timeout = StatusFeedFetcher::timeout) {
        // The coroutine runs on the pool's thread, and use_future carries its result or its
        // exception back, so get() below throws here what the fetch threw there.
        auto future = boost::asio::co_spawn(
            pool, StatusFeedFetcher::fetch(*client, StatusProvider::claude, url, timeout),
            boost::asio::use_future);
        // A guard against a hang, far longer than the 200 ms timeout one test sets. Its plain
        // runtime_error is not what the tests below expect, so it shows as a failure.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("the fetch did not end");
        return future.get();
    }
    // Declared before the client, so it is destroyed after it: the client uses this pool's
    // executor.
    boost::asio::thread_pool pool{1};
    // The test server speaks plain HTTP, hence the loopback option.
    std::shared_ptr<HTTPSClient> client =
        HTTPSClient::create(pool.get_executor(), {.allowLoopbackHTTP = true});
};

TEST_F(StatusFeedFetch, SendsTheAcceptHeaderAndParses) {
    TestHTTPServer server([](TestHTTPExchange& exchange) {
        exchange.respond(200, {{"Content-Type", "application/atom+xml"}},
                         atomFeed(atomEntry("tag:1", "API errors", "Investigating")));
    });
    const StatusFeed feed = fetch(server.url("/history.atom", "127.0.0.1"));
    EXPECT_EQ(feed.incidents.size(), 1u);
    // Exactly one request: a retry or a second fetch would fail here. It also guards the indexing
    // below.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/history.atom");
    // Compared as a whole string, so the order and the weight matter: 0.9 ranks plain XML below
    // the two feed types, which have the default of 1.
    EXPECT_EQ(server.requests()[0].header("Accept"),
              "application/atom+xml, application/rss+xml, application/xml;q=0.9");
}

TEST_F(StatusFeedFetch, FailuresByKind) {
    struct Case {
        const char* fault;
        int status;
        std::string body;
        StatusFeedError::Kind kind;
        int carried;
    };
    // The last field is what the error's status() must give. It is 503 when the status is the
    // failure, but 0 for the malformed page, although the server did answer 200.
    const std::vector<Case> cases = {
        {"a 503 carries its status", 503, "busy", StatusFeedError::Kind::http, 503},
        {"an HTML page with 200 is malformed", 200, "<html><p>maintenance", StatusFeedError::Kind::malformed,
         0},
    };
    for (const Case& c : cases) {
        // A new server for each case; its handler refers to the case, which outlives it within the
        // round.
        TestHTTPServer server([&](TestHTTPExchange& exchange) { exchange.respond(c.status, {}, c.body); });
        try {
            fetch(server.url("/history.atom", "127.0.0.1"));
            // Reached only if the fetch returned normally. An exception of another type passes the
            // catch and fails the test as well.
            ADD_FAILURE() << c.fault;
        } catch (const StatusFeedError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.fault;
            EXPECT_EQ(error.status(), c.carried) << c.fault;
        }
    }
}

TEST_F(StatusFeedFetch, AFeedLargerThanItsBoundIsNotRead) {
    std::string body = atomFeed(atomEntry("tag:1", "API errors", "Investigating"));
    // Pads the feed with spaces to one byte past the bound. White space after the root element is
    // allowed in XML, so the document stays valid and its size is the only reason left to refuse
    // it.
    body.resize(StatusFeedFetcher::maxFeedBytes + 1, ' ');
    TestHTTPServer server([&](TestHTTPExchange& exchange) { exchange.respond(200, {}, body); });
    try {
        fetch(server.url("/history.atom", "127.0.0.1"));
        ADD_FAILURE() << "a feed past the bound must raise";
    } catch (const HTTPClientError& error) {
        // The refusal comes as the HTTP client's error and not as a StatusFeedError: the body is
        // rejected in transfer, before any parsing.
        EXPECT_EQ(error.kind(), HTTPClientError::Kind::tooLarge) << error.what();
    }
}

TEST_F(StatusFeedFetch, ASlowServerTimesOut) {
    // Declared before the server, so the gate is still there while a handler waits on it.
    HandlerGate release;
    TestHTTPServer server([&](TestHTTPExchange& exchange) {
        release.wait();
        exchange.respond(200, {}, atomFeed(""));
    });
    // Declared last and so destroyed first: it acts on the gate before the server's destructor
    // runs, also when the test ends early, while the handler may still be waiting.
    OpenedOnExit opened(release);
    // The handler cannot answer before the gate opens, so the 200 ms limit is what ends the fetch.
    // The error type tells the client's own timeout from the fixture's 20-second guard, which
    // throws a runtime_error of its own.
    EXPECT_THROW(fetch(server.url("/history.atom", "127.0.0.1"), std::chrono::milliseconds(200)),
                 HTTPClientError);
}

} // namespace
} // namespace morvane
