// The orders of the store's chat, project, to-do and control-panel lists, and the filters of
// the caches keyed by things that may have gone.

#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>
#include <set>
#include <string>

#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace {

// UTF-8 bytes order as their scalar values do, so one canonical spelling compared bytewise is
// the scalar order of the normalised texts.
std::string composed(std::string_view s) {
    // Two spellings of one text must compare equal: "e" followed by U+0301 and the single U+00E9
    // both come out as U+00E9. If ICU has no normaliser or fails, the bytes are returned as they
    // are, so a comparison always has an answer.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    const icu::UnicodeString normalized = nfc->normalize(text::unicodeFromUTF8(s), status);
    if (U_FAILURE(status)) return std::string(s);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// A chat the user has not written in yet counts as active since its creation, so a new one does
// not sink to the end of the sidebar.
Date lastActivity(const SessionSummary& s) {
    return s.lastUserMessageAt.value_or(s.createdAt);
}

// Builds a new map and leaves the cache as it was. A group without an entry gains none, and an
// empty group list gives an empty map.
template <class V>
std::map<std::string, V> keepingGroups(const std::map<std::string, V>& cache,
                                       const std::vector<TodoGroup>& groups) {
    std::set<std::string> current;
    for (const TodoGroup& g : groups)
        current.insert(g.id);
    std::map<std::string, V> kept;
    for (const auto& [key, value] : cache)
        if (current.contains(key)) kept.emplace(key, value);
    return kept;
}

} // namespace

// ASCII is already in composed form, so two ASCII texts skip the normaliser and give the same
// answer. If either text is not ASCII, both are composed, or the two sides would be compared in
// different spellings. Case counts: "Z" (0x5A) comes before "a" (0x61).
bool AppStoreState::plainStringLess(std::string_view a, std::string_view b) {
    if (text::isASCII(a) && text::isASCII(b)) return a < b;
    return composed(a) < composed(b);
}

// A favourite precedes every other chat, however old; the dates decide only between two favourites
// or two others.
bool AppStoreState::sidebarOrder(const SessionSummary& a, const SessionSummary& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return lastActivity(a) > lastActivity(b);
}

// The comparison has to stay strict, here and in the other orders: equal dates answer false both
// ways, as the standard sorts require, and `>=` would break that.
bool AppStoreState::updatedNewestFirst(const SessionSummary& a, const SessionSummary& b) {
    return a.updatedAt > b.updatedAt;
}
bool AppStoreState::updatedNewestFirst(const wire::SessionSummary& a, const wire::SessionSummary& b) {
    return a.updatedAt > b.updatedAt;
}
bool AppStoreState::updatedNewestFirst(const Session& a, const Session& b) {
    return a.updatedAt > b.updatedAt;
}
bool AppStoreState::updatedNewestFirst(const Todo& a, const Todo& b) {
    return a.updatedAt > b.updatedAt;
}

// Equal dates leave the two unordered, so only a stable sort keeps them in their previous order;
// the to-do list relies on this.
bool AppStoreState::createdOldestFirst(const SessionSummary& a, const SessionSummary& b) {
    return a.createdAt < b.createdAt;
}
bool AppStoreState::createdOldestFirst(const ApprovalRequest& a, const ApprovalRequest& b) {
    return a.createdAt < b.createdAt;
}
bool AppStoreState::createdOldestFirst(const Todo& a, const Todo& b) {
    return a.createdAt < b.createdAt;
}

// Names that differ only in how their accents are encoded count as equal here.
bool AppStoreState::nameOrder(const Project& a, const Project& b) {
    return plainStringLess(a.name, b.name);
}
bool AppStoreState::nameOrder(const ProjectSummary& a, const ProjectSummary& b) {
    return plainStringLess(a.name, b.name);
}

bool AppStoreState::archivedNewestFirst(const Project& a, const Project& b) {
    // An absent date orders below every present one, so it lands last in a descending order.
    return a.archivedAt > b.archivedAt;
}

// A to-do without a rank takes the largest value and lands last: ranks 2, none and 1 sort as 1, 2,
// none. Equal ranks, or two missing ones, fall back to the older to-do first.
bool AppStoreState::triageOrder(const Todo& a, const Todo& b) {
    constexpr std::int64_t untriaged = std::numeric_limits<std::int64_t>::max();
    const std::int64_t rankA = a.triageRank.value_or(untriaged);
    const std::int64_t rankB = b.triageRank.value_or(untriaged);
    if (rankA != rankB) return rankA < rankB;
    return a.createdAt < b.createdAt;
}

// Used on the summary lines. The signatures are filtered by the same groups, so a group loses both
// together and is asked about afresh if it returns.
std::map<std::string, std::string>
AppStoreState::keepingCurrentGroups(const std::map<std::string, std::string>& cache,
                                    const std::vector<TodoGroup>& groups) {
    return keepingGroups(cache, groups);
}

// Used on the signatures. Dropping one also makes a summary request still running for that group
// discard its answer, since it finds no signature to match.
std::map<std::string, std::int64_t>
AppStoreState::keepingCurrentGroups(const std::map<std::string, std::int64_t>& cache,
                                    const std::vector<TodoGroup>& groups) {
    return keepingGroups(cache, groups);
}

bool AppStoreState::localizedTitleLess(std::string_view a, std::string_view b) {
    return text::localizedCaseInsensitiveLess(a, b);
}

// A registered name that has no sample yet gets no entry, so a lookup in the result can still
// miss.
std::map<std::string, MacVMResourceSample>
AppStoreState::keepingRegisteredVMs(const std::map<std::string, MacVMResourceSample>& samples,
                                    const std::set<std::string>& names) {
    std::map<std::string, MacVMResourceSample> kept;
    for (const auto& [name, sample] : samples)
        if (names.contains(name)) kept.emplace(name, sample);
    return kept;
}

std::set<std::string> AppStoreState::keepingRegisteredVMs(const std::set<std::string>& probes,
                                                          const std::set<std::string>& names) {
    std::set<std::string> kept;
    for (const std::string& name : probes)
        if (names.contains(name)) kept.insert(name);
    return kept;
}

// Keeps the first entry of each session and the order of the rest: sessions A, B, A become A, B.
// The predicate has a side effect, as `insert` reports false for an identifier already seen;
// `seen` is captured by reference so that copies of the predicate share it.
std::vector<LockParticipant> AppStoreState::dedupedParticipants(std::vector<LockParticipant> participants) {
    std::set<SessionID> seen;
    std::erase_if(participants, [&](const LockParticipant& participant) {
        return !seen.insert(participant.sessionID).second;
    });
    return participants;
}

// Only the keys of `projectsByID` matter; a descriptor is carried over unchanged even if its
// project has been edited.
std::map<ProjectID, ProjectDescriptor>
AppStoreState::keepingKnownProjects(const std::map<ProjectID, ProjectDescriptor>& cache,
                                    const std::map<ProjectID, Project>& projectsByID) {
    std::map<ProjectID, ProjectDescriptor> kept;
    for (const auto& [id, descriptor] : cache)
        if (projectsByID.contains(id)) kept.emplace(id, descriptor);
    return kept;
}

} // namespace morvane
