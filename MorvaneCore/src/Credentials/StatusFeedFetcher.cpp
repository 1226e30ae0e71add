/*
 * Downloads a provider's Atom or RSS status feed and reduces it to the incidents that mention a
 * component watched for that provider. fetch hands a 200 body to parse, which has readEntries run
 * libxml2 over it; the SAX callbacks fill a FeedParser reached through the parser context's
 * _private pointer. parse then matches each entry against the provider's patterns, reads a state
 * from the raw content, parses the date and sorts newest first. The status_provider functions
 * answer from fixed tables, except that a setting, and above it an environment variable, can
 * replace a feed's origin. State for a parse lives in locals, and the function-local statics are
 * const.
 */
#include <date/date.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <utility>

#include <boost/regex.hpp>
#include <boost/url/parse.hpp>

#include "MorvaneCore/Credentials/StatusFeed.h"
#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/Settings/SettingsStore.h"

namespace morvane {

namespace {

// Origin and path are kept apart because feedURL lets an override replace the origin while the
// path stays fixed. The views point at string literals, so callers may keep them.
struct ProviderRow {
    StatusProvider provider;
    std::string_view displayName;
    std::string_view origin;
    std::string_view path;
};

// Every StatusProvider value needs a row here: rowOf dereferences its search result without
// comparing it to the end.
constexpr std::array providerRows{
    ProviderRow{StatusProvider::claude, "Claude", "https://status.anthropic.com", "/history.atom"},
    ProviderRow{StatusProvider::openai, "OpenAI", "https://status.openai.com", "/feed.atom"},
    ProviderRow{StatusProvider::xai, "xAI", "https://status.x.ai", "/feed.xml"},
};

const ProviderRow& rowOf(StatusProvider provider) {
    return *std::find_if(providerRows.begin(), providerRows.end(),
                         [&](const ProviderRow& row) { return row.provider == provider; });
}

// Returns a view into the caller's text, so that text must outlive the result; text of nothing but
// white space gives an empty view.
std::string_view trimmedFeedText(std::string_view text) {
    // std::isspace is undefined for negative values, which a plain char can hold for UTF-8 bytes,
    // hence the cast.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string withoutTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// What a link's text becomes: any URL reference that parses, relative ones included; text with
// characters no URL may hold (spaces, say) is no link at all.
std::optional<std::string> urlFrom(std::string_view text) {
    // The empty string is itself a valid relative reference, so it has to be refused separately.
    if (text.empty() || !boost::urls::parse_uri_reference(text)) return std::nullopt;
    return std::string(text);
}

// The reader's state for one parse, as the event-driven XML reader hands it elements, text and
// CDATA; element names are compared as written (no namespace processing).
struct FeedParser {
    std::vector<FeedEntry> entries;
    // Engaged only between the start and end of an entry or item; this is what keeps the feed's
    // own title, id and link out of the entries.
    std::optional<FeedEntry> current;
    // Text gathered since the last tag of any kind, in as many pieces as the reader delivers.
    std::string buffer;
    // Held apart from content until the entry ends, so the fallback works whichever of the two
    // elements comes first.
    std::string summary;

    // Atom writes "entry" and RSS writes "item"; both lead to the same FeedEntry.
    void start(std::string_view name, const xmlChar** attributes) {
        if (name == "entry" || name == "item") {
            current = FeedEntry{};
            summary.clear();
        } else if (name == "link" && current && !current->link) {
            std::optional<std::string_view> href;
            std::optional<std::string_view> rel;
            // libxml2 passes names and values alternately, ended by a null name, and passes a null
            // array when the element has no attributes.
            for (const xmlChar** a = attributes; a && a[0]; a += 2) {
                const std::string_view key = reinterpret_cast<const char*>(a[0]);
                const std::string_view value = a[1] ? reinterpret_cast<const char*>(a[1]) : "";
                if (key == "href") href = value;
                if (key == "rel") rel = value;
            }
            // A link without rel counts as "alternate", as Atom defines it, while rel="self" is
            // passed over. The first usable link wins; if urlFrom refuses one, the field stays
            // empty and a later link may fill it.
            if (href && !href->empty() && (!rel || *rel == "alternate")) current->link = urlFrom(*href);
        }
        // Clearing at every start tag drops the indentation between elements. Markup inside CDATA
        // or written with character references raises no element events, so HTML in a content
        // element still arrives whole.
        buffer.clear();
    }

    void end(std::string_view name) {
        if (current) {
            // The text belongs to the element that is closing, because both handlers empty the
            // buffer after each tag. A repeated element overwrites the earlier value; the link is
            // the exception and keeps its first.
            const std::string text(trimmedFeedText(buffer));
            if (name == "id" || name == "guid") {
                current->id = text;
            } else if (name == "title") {
                current->title = text;
            } else if (name == "updated" || name == "pubDate") {
                current->updatedRaw = text;
            } else if (name == "content" || name == "description") {
                current->content = text;
            } else if (name == "summary") {
                summary = text;
            } else if (name == "link") {
                // RSS puts the address in the element's text. An Atom link normally has no text,
                // and one already taken from href is kept.
                if (!current->link && !text.empty()) current->link = urlFrom(text);
            } else if (name == "entry" || name == "item") {
                if (current->content.empty()) current->content = summary;
                // An entry without an id is dropped. Moving out of current leaves the optional
                // engaged, so the reset below is what marks the parser as outside an entry again.
                if (!current->id.empty()) entries.push_back(std::move(*current));
                current.reset();
            }
        }
        buffer.clear();
    }
};

FeedParser& parserOf(void* context) {
    // The callbacks receive the parser context itself, since runReader passes no user data when
    // creating it, so the FeedParser has to travel in _private.
    return *static_cast<FeedParser*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void onStart(void* context, const xmlChar* name, const xmlChar** attributes) {
    parserOf(context).start(reinterpret_cast<const char*>(name), attributes);
}
void onEnd(void* context, const xmlChar* name) {
    parserOf(context).end(reinterpret_cast<const char*>(name));
}
void onCharacters(void* context, const xmlChar* text, int length) {
    // The text is not null-terminated and one run may come in several calls, so it is appended by
    // length rather than assigned.
    parserOf(context).buffer.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}
// The reader has checked the document's encoding already, so a block is valid UTF-8 here.
void onCDATA(void* context, const xmlChar* text, int length) {
    onCharacters(context, text, length);
}
// The reader's own complaints go nowhere: a failed parse is reported as `malformed`.
void onDiagnostic(void*, const char*, ...) {}

// Runs the reader over `body` with SAX callbacks of the first generation, which hand element
// names over as written. Nothing outside the document is loaded: no external entity, no DTD
// from the network.
bool runReader(std::string_view body, FeedParser& parser) {
    // xmlParseChunk takes its length as an int; a larger body is refused here, and readEntries
    // reports it as malformed.
    if (body.size() > static_cast<std::size_t>(INT_MAX)) return false;
    // Zeroing leaves the unset callbacks null and the SAX2 marker absent, which makes libxml2 call
    // startElement and endElement instead of their namespace-aware counterparts.
    xmlSAXHandler handler{};
    handler.startElement = onStart;
    handler.endElement = onEnd;
    handler.characters = onCharacters;
    handler.ignorableWhitespace = onCharacters;
    handler.cdataBlock = onCDATA;
    handler.warning = onDiagnostic;
    handler.error = onDiagnostic;
    handler.fatalError = onDiagnostic;
    // No bytes are given at creation, so no callback can run before _private is set below. The
    // null user data makes libxml2 pass the context to the callbacks.
    xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (!context) return false;
    context->_private = &parser;
    xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // The final 1 marks this as the last chunk, so a document that breaks off early fails instead
    // of waiting for more.
    const int failed = xmlParseChunk(context, body.data(), static_cast<int>(body.size()), 1);
    const bool wellFormed = failed == 0 && context->wellFormed != 0;
    // A DTD's declarations make the reader build a document of its own to hold them, even with
    // no tree asked for; freeing the context leaves it behind.
    if (context->myDoc) xmlFreeDoc(context->myDoc);
    // Cleared so the context holds no pointer to the freed document while it is itself being
    // freed.
    context->myDoc = nullptr;
    xmlFreeParserCtxt(context);
    return wellFormed;
}

std::string replacedEverywhere(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is never scanned again. The
    // text searched for must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The entry's body as plain text: tags become spaces, the common character references are
// undone, runs of white space become one space.
std::string summaryText(const std::string& content) {
    static const boost::regex tag("<[^>]+>");
    static const boost::regex spaces("\\s+");
    // Tags go before the references are undone, so an escaped "&lt;b&gt;" survives as the literal
    // text "<b>". For example, "<p>API&nbsp;down</p>" becomes " API&nbsp;down " here and "API
    // down" at the end.
    std::string text = boost::regex_replace(content, tag, " ");
    text = replacedEverywhere(std::move(text), "&lt;", "<");
    text = replacedEverywhere(std::move(text), "&gt;", ">");
    text = replacedEverywhere(std::move(text), "&quot;", "\"");
    text = replacedEverywhere(std::move(text), "&#39;", "'");
    text = replacedEverywhere(std::move(text), "&apos;", "'");
    text = replacedEverywhere(std::move(text), "&nbsp;", " ");
    // Must come last of the references: "&amp;lt;" then ends as "&lt;", whereas undoing "&amp;"
    // first would let it decode twice, to "<".
    text = replacedEverywhere(std::move(text), "&amp;", "&");
    text = boost::regex_replace(text, spaces, " ");
    return std::string(trimmedFeedText(text));
}

std::string matchText(const FeedEntry& entry, StatusProvider provider) {
    // For xAI the bracketed part of the title decides alone: "[API] Slow replies" gives "API".
    // Without a proper pair of brackets the whole title is used; the content is not consulted
    // either way.
    if (provider == StatusProvider::xai) {
        const std::size_t open = entry.title.find('[');
        const std::size_t close = entry.title.find(']');
        if (open != std::string::npos && close != std::string::npos && open < close)
            return entry.title.substr(open + 1, close - open - 1);
        return entry.title;
    }
    // The line break keeps the title's last word and the body's first word apart, which the \b in
    // the component patterns relies on.
    return entry.title + "\n" + summaryText(entry.content);
}

const boost::regex& stateExpression(StatusProvider provider) {
    // Claude's state is the text of a <strong> element; the other providers' is what follows
    // "Status:" up to a tag or the end, so "Status: Resolved<br/>" gives "Resolved".
    static const boost::regex strong("<strong>\\s*([^<]+?)\\s*</strong>",
                                     boost::regex::perl | boost::regex::icase);
    // Boost lets $ match at every line end unless no_mod_m is given. With it, words after
    // "Status:" that are followed by a further line of text are not taken for a state.
    static const boost::regex status("Status:\\s*([A-Za-z][A-Za-z ]*?)\\s*(?:<|$)",
                                     boost::regex::perl | boost::regex::icase | boost::regex::no_mod_m);
    return provider == StatusProvider::claude ? strong : status;
}

std::optional<std::string> stateOf(const std::string& content, StatusProvider provider) {
    boost::smatch found;
    // The search runs on the raw content, not on summaryText, because the expressions need the
    // tags. The leftmost match counts, so with several updates in one entry the topmost state is
    // taken.
    if (!boost::regex_search(content, found, stateExpression(provider)) || !found[1].matched)
        return std::nullopt;
    return std::string(trimmedFeedText(found[1].str()));
}

struct CompiledComponent {
    std::string name;
    boost::regex expression;
};

std::vector<CompiledComponent> compiledComponents(StatusProvider provider) {
    std::vector<CompiledComponent> compiled;
    // Keeps the order of the watched table, which becomes the order of an incident's components.
    // The group holds the alternatives together: in "opus|sonnet|haiku" the \b would otherwise
    // bind only to the outer two. "apis?" finds "API" and "APIs" but not "rapid".
    for (const WatchedComponent& component : status_provider::watched(provider)) {
        try {
            compiled.push_back({component.name, boost::regex("\\b(?:" + component.pattern + ")\\b",
                                                             boost::regex::perl | boost::regex::icase)});
        } catch (const boost::regex_error&) {
            // A fragment that does not compile watches nothing; the others still count.
        }
    }
    return compiled;
}

// --- RFC 822 dates ---

std::optional<int> rfcNumber(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops without an error at the first character that is no digit, so the end must
    // be compared too: "08" gives 8, while "8x" is refused.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<int> monthNumber(std::string_view name) {
    static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return std::nullopt;
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = std::find(names.begin(), names.end(), lower);
    if (it == names.end()) return std::nullopt;
    // The table's index counts from zero: "Mar" is found at 2 and gives 3.
    return static_cast<int>(it - names.begin()) + 1;
}

// Seconds east of UTC for the zone forms RSS feeds write: GMT, UTC, UT, Z, the North American
// abbreviations, and numeric offsets (+0100, GMT+01:00).
std::optional<int> zoneOffsetSeconds(std::string_view zone) {
    static constexpr std::array<std::pair<std::string_view, int>, 12> named{{
        {"GMT", 0},
        {"UTC", 0},
        {"UT", 0},
        {"Z", 0},
        {"EST", -5},
        {"EDT", -4},
        {"CST", -6},
        {"CDT", -5},
        {"MST", -7},
        {"MDT", -6},
        {"PST", -8},
        {"PDT", -7},
    }};
    for (const auto& [name, hours] : named)
        if (zone == name) return hours * 3600;
    // The bare names have been tried by now, so a prefix here should be followed by an offset:
    // "GMT+01:00" becomes "+01:00", then the digits "0100", then 3600.
    if (zone.starts_with("GMT") || zone.starts_with("UTC")) zone.remove_prefix(3);
    if (zone.size() < 2 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const int sign = zone[0] == '-' ? -1 : 1;
    std::string digits;
    for (char c : zone.substr(1))
        if (c != ':') digits += c;
    // Hours need two digits and minutes may be left out: "+05" is five hours, "+5" is refused.
    if (digits.size() != 2 && digits.size() != 4) return std::nullopt;
    const std::optional<int> hours = rfcNumber(std::string_view(digits).substr(0, 2));
    const std::optional<int> minutes = digits.size() == 4 ? rfcNumber(std::string_view(digits).substr(2)) : 0;
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-0330" gives -(10800 + 1800) = -12600.
    return sign * (*hours * 3600 + *minutes * 60);
}

// "EEE, d MMM yyyy HH:mm:ss zzz".
std::optional<Date> parseRFC822(std::string_view text) {
    // The comma is required, but the weekday before it is not checked against the date.
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(comma + 1);
    while (!rest.empty()) {
        // Trimming on each pass makes a run of spaces count as one separator, so no empty field
        // appears between two others.
        rest = trimmedFeedText(rest);
        const std::size_t space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    // Day, month, year, clock and zone; the indexing below depends on exactly five.
    if (fields.size() != 5) return std::nullopt;
    const std::optional<int> day = rfcNumber(fields[0]);
    const std::optional<int> month = monthNumber(fields[1]);
    const std::optional<int> year = fields[2].size() == 4 ? rfcNumber(fields[2]) : std::nullopt;
    const std::string_view clock = fields[3];
    // The fixed width of eight, with both colons in place, keeps the substr calls below in range;
    // it also makes the seconds mandatory.
    if (!day || !month || !year || clock.size() != 8 || clock[2] != ':' || clock[5] != ':')
        return std::nullopt;
    const std::optional<int> hour = rfcNumber(clock.substr(0, 2));
    const std::optional<int> minute = rfcNumber(clock.substr(3, 2));
    const std::optional<int> second = rfcNumber(clock.substr(6, 2));
    const std::optional<int> offset = zoneOffsetSeconds(fields[4]);
    // A second of 60 is let through for leap seconds; the sum below carries it into the next
    // minute.
    if (!hour || !minute || !second || !offset || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                   date::day(static_cast<unsigned>(*day))};
    // Refuses days the month does not have, such as the 31st of a 30-day month, before the
    // conversion to a day count, which needs a valid date.
    if (!ymd.ok()) return std::nullopt;
    const auto days = date::sys_days(ymd).time_since_epoch().count();
    // The offset is subtracted because local time runs ahead of UTC by it: 01:00:00 at +0100 on
    // the epoch day gives 3600 - 3600 = 0.
    const double unix = static_cast<double>(days) * 86400.0 + *hour * 3600 + *minute * 60 + *second - *offset;
    return Date::fromUnixSeconds(unix);
}

} // namespace

namespace status_provider {

std::string_view displayName(StatusProvider provider) {
    return rowOf(provider).displayName;
}
std::string_view feedPath(StatusProvider provider) {
    return rowOf(provider).path;
}
std::string_view defaultOrigin(StatusProvider provider) {
    return rowOf(provider).origin;
}
std::string settingsKey(StatusProvider provider) {
    // Stored overrides are found by this exact key, so changing its form would leave existing ones
    // unread.
    return "morvane.status." + std::string(rawValue(provider)) + ".url";
}
std::string environmentVariable(StatusProvider provider) {
    std::string upper(rawValue(provider));
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "MORVANE_STATUS_" + upper + "_URL";
}

std::string feedURL(StatusProvider provider, const SettingsStore& settings) {
    std::string origin(defaultOrigin(provider));
    // A blank stored value counts as unset and leaves the default origin in place.
    if (std::optional<std::string> stored = settings.stringValue(settingsKey(provider));
        stored && !trimmedFeedText(*stored).empty())
        origin = std::string(trimmedFeedText(*stored));
    // Checked after the setting so that the environment wins; a blank variable likewise changes
    // nothing.
    if (const char* variable = std::getenv(environmentVariable(provider).c_str());
        variable && !trimmedFeedText(variable).empty())
        origin = std::string(trimmedFeedText(variable));
    // The paths begin with a slash, so those at the end of the origin are removed first: an
    // override ending in "/status/" gives "/status/feed.atom" for OpenAI.
    return withoutTrailingSlashes(std::move(origin)) + std::string(feedPath(provider));
}

const std::vector<WatchedComponent>& watched(StatusProvider provider) {
    // Patterns are regex fragments that compiledComponents wraps and matches without regard to
    // case. They may overlap: "Claude Code errors" lists both Claude Code and Claude.
    static const std::vector<WatchedComponent> claude{{"Claude Code", "claude code"},
                                                      {"API", "apis?"},
                                                      {"Models", "opus|sonnet|haiku"},
                                                      {"Claude", "claude"}};
    static const std::vector<WatchedComponent> openai{{"Codex", "codex"}, {"APIs", "apis?"}};
    static const std::vector<WatchedComponent> xai{{"API", "apis?"}, {"Grok", "grok"}};
    switch (provider) {
    case StatusProvider::claude:
        return claude;
    case StatusProvider::openai:
        return openai;
    case StatusProvider::xai:
        return xai;
    }
    // Reached only by a value outside the enumerators; the function returns a reference and needs
    // one on every path.
    return claude;
}

std::optional<StatusProvider> forBackend(BackendID backend) {
    switch (backend) {
    case BackendID::claudeCode:
        return StatusProvider::claude;
    case BackendID::codex:
    case BackendID::codexExec:
        return StatusProvider::openai;
    case BackendID::grok:
        return StatusProvider::xai;
    default:
        return std::nullopt;
    }
}

// Empty in three cases: no model is given, no backend is known for it, or its backend has no
// status feed.
std::optional<StatusProvider> forModel(const std::optional<std::string>& model) {
    if (!model) return std::nullopt;
    const std::optional<BackendID> backend = backendForModel(std::string_view(*model));
    if (!backend) return std::nullopt;
    return forBackend(*backend);
}

} // namespace status_provider

// Copies the unresolved incidents in the feed's order, which is newest first when the feed comes
// from parse.
std::vector<StatusIncident> StatusFeed::activeIncidents() const {
    std::vector<StatusIncident> active;
    std::copy_if(incidents.begin(), incidents.end(), std::back_inserter(active),
                 [](const StatusIncident& incident) { return !incident.isResolved; });
    return active;
}

bool StatusFeed::hasActiveIncident() const {
    return std::any_of(incidents.begin(), incidents.end(),
                       [](const StatusIncident& incident) { return !incident.isResolved; });
}

StatusFeedError StatusFeedError::http(int status) {
    return StatusFeedError(Kind::http, status, "The status feed answered HTTP " + std::to_string(status));
}
StatusFeedError StatusFeedError::badResponse() {
    return StatusFeedError(Kind::badResponse, 0, "The status feed's answer is not an HTTP reply");
}
StatusFeedError StatusFeedError::malformed() {
    return StatusFeedError(Kind::malformed, 0, "The status feed is not well-formed XML");
}

boost::asio::awaitable<StatusFeed> StatusFeedFetcher::fetch(HTTPSClient& client, StatusProvider provider,
                                                            std::string url,
                                                            std::chrono::milliseconds timeout) {
    // The client is held by reference across the suspension, so it must outlive the awaitable; the
    // url is taken by value and moved into the request.
    HTTPClientRequest request;
    request.url = std::move(url);
    request.timeout = timeout;
    request.maxBodyBytes = maxFeedBytes;
    request.headers = {{"Accept", "application/atom+xml, application/rss+xml, application/xml;q=0.9"}};
    const HTTPClientResponse response = co_await client.send(std::move(request));
    // Any other status is an error, other 2xx codes included, so parse never sees the body of an
    // error page sent with its proper code.
    if (response.status != 200) throw StatusFeedError::http(response.status);
    co_return parse(response.body, provider);
}

std::vector<FeedEntry> StatusFeedFetcher::readEntries(std::string_view body) {
    FeedParser parser;
    // All or nothing: entries read before the point of failure are discarded with the parser.
    if (!runReader(body, parser)) throw StatusFeedError::malformed();
    return std::move(parser.entries);
}

StatusFeed StatusFeedFetcher::parse(std::string_view body, StatusProvider provider) {
    const std::vector<FeedEntry> entries = readEntries(body);
    const std::vector<CompiledComponent> components = compiledComponents(provider);
    StatusFeed feed{.provider = provider, .incidents = {}};
    for (const FeedEntry& entry : entries) {
        const std::string text = matchText(entry, provider);
        std::vector<std::string> mentioned;
        for (const CompiledComponent& component : components)
            if (boost::regex_search(text, component.expression)) mentioned.push_back(component.name);
        // Entries that mention no watched component never become incidents.
        if (mentioned.empty()) continue;
        std::optional<std::string> state = stateOf(entry.content, provider);
        // Worked out before the state is moved into the incident below.
        const bool resolved = isResolvedState(state);
        feed.incidents.push_back(StatusIncident{.id = entry.id,
                                                .title = entry.title,
                                                .url = entry.link,
                                                .updatedAt = parseDate(entry.updatedRaw),
                                                .state = std::move(state),
                                                .isResolved = resolved,
                                                .components = std::move(mentioned)});
    }
    // Undated incidents sort as the earliest moment: after every dated one, in feed order.
    std::stable_sort(feed.incidents.begin(), feed.incidents.end(),
                     [](const StatusIncident& a, const StatusIncident& b) {
                         // With b undated, a goes first only if it has a date; two undated
                         // incidents compare as equal, which keeps the ordering consistent and
                         // lets the stable sort preserve their feed order.
                         if (!b.updatedAt) return a.updatedAt.has_value();
                         return a.updatedAt && *a.updatedAt > *b.updatedAt;
                     });
    return feed;
}

std::optional<Date> StatusFeedFetcher::parseDate(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Atom's ISO 8601 form is tried first, then the RSS form. If both fail, the incident is kept
    // without a date.
    if (std::optional<Date> iso = Date::parseISO8601(text)) return iso;
    return parseRFC822(text);
}

bool StatusFeedFetcher::isResolvedState(const std::optional<std::string>& state) {
    // An entry whose state could not be read counts as still active.
    if (!state) return false;
    std::string lower;
    for (char c : *state)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The whole state must match after lowering its case: "Resolved" passes, "Partially resolved"
    // does not.
    return lower == "resolved" || lower == "completed" || lower == "postmortem";
}

} // namespace morvane
