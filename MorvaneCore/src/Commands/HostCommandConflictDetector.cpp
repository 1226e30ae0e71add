#include "MorvaneCore/Commands/HostCommandConflictDetector.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

#include "MorvaneCore/Commands/CommandSummary.h"
#include "MorvaneProtocol/ICUSupport.h"
#include "MorvaneProtocol/Text.h"

namespace morvane::HostCommandConflictDetector {

namespace {

constexpr double nearlyIdenticalThreshold = 0.6;

// The pieces of `s` between the user-perceived characters that `isCut` accepts, empty ones
// dropped. Characters are views of the original bytes, so ill-formed UTF-8 passes through as it
// is; in ASCII the only character of two bytes is a carriage return with its line feed.
template <class IsCut> std::vector<std::string> piecesBetween(std::string_view s, IsCut isCut) {
    std::vector<std::string> pieces;
    std::size_t pieceStart = 0;
    auto visit = [&](std::size_t start, std::size_t end) {
        if (!isCut(s.substr(start, end - start))) return;
        if (start > pieceStart) pieces.emplace_back(s.substr(pieceStart, start - pieceStart));
        pieceStart = end;
    };
    auto walkBytes = [&] {
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            visit(i, i + n);
            i += n;
        }
    };
    icu::BreakIterator* it = text::characterBreakIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = nullptr;
    if (!text::isASCII(s) && it && s.size() <= static_cast<std::size_t>(INT32_MAX))
        ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (ut && U_SUCCESS(status)) it->setText(ut, status);
    utext_close(ut); // the iterator keeps its own clone over the same bytes
    if (!ut || U_FAILURE(status)) {
        walkBytes();
    } else {
        std::size_t start = 0;
        for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) {
            const auto end = static_cast<std::size_t>(p);
            if (end <= start || end > s.size()) continue;
            visit(start, end);
            start = end;
        }
        if (start < s.size()) visit(start, s.size());
    }
    if (pieceStart < s.size()) pieces.emplace_back(s.substr(pieceStart));
    return pieces;
}

// A carriage return with its line feed is one character but still a line break: without it, a
// command of line breaks alone would not count as blank, and commands that differ only in their
// line endings would not count as the same.
bool isBlank(std::string_view character) {
    return character == " " || character == "\t" || character == "\n" || character == "\r" ||
           character == "\r\n";
}
bool isSpace(std::string_view character) {
    return character == " ";
}

bool isRecognisedBuild(std::string_view command) {
    const std::optional<CommandSummary::ObservedCommand> observed = CommandSummary::classify(command);
    return observed && observed->recognized && observed->category == "build";
}

} // namespace

std::string normalize(std::string_view command) {
    const std::string lower = text::lowercased(command);
    return text::joined(piecesBetween(lower, isBlank), " ");
}

std::set<std::string> tokenSet(std::string_view normalized) {
    std::vector<std::string> pieces = piecesBetween(normalized, isSpace);
    return {std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end())};
}

double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() || b.empty()) return 0;
    std::size_t shared = 0;
    for (const std::string& word : a)
        shared += b.contains(word) ? 1 : 0;
    const std::size_t all = a.size() + b.size() - shared;
    return static_cast<double>(shared) / static_cast<double>(all);
}

std::optional<std::string> similarity(std::string_view a, std::string_view b) {
    const std::string first = normalize(a);
    const std::string second = normalize(b);
    if (first.empty() || second.empty()) return std::nullopt;
    if (first == second) return std::string(sameCommandReason);
    // The lines as received: the classifier reads its own words, quotes and all.
    if (isRecognisedBuild(a) && isRecognisedBuild(b)) return std::string(bothBuildReason);
    if (jaccard(tokenSet(first), tokenSet(second)) >= nearlyIdenticalThreshold)
        return std::string(nearlyIdenticalReason);
    return std::nullopt;
}

std::vector<HostCommandConflict> conflicts(std::string_view command, const SessionID& sessionID,
                                           const ProjectID& projectID,
                                           std::span<const RunningHostCommand> running) {
    std::vector<HostCommandConflict> found;
    for (const RunningHostCommand& other : running) {
        if (other.sessionID == sessionID || other.projectID != projectID) continue;
        if (std::optional<std::string> reason = similarity(command, other.command))
            found.push_back({other.sessionID, other.title, other.command, std::move(*reason)});
    }
    return found;
}

bool queuedWaiterMayClaim(const SessionID& sessionID, std::string_view command, const ProjectID& projectID,
                          std::span<const RunningHostCommand> running,
                          std::span<const QueuedHostCommand> queue) {
    if (!conflicts(command, sessionID, projectID, running).empty()) return false;
    for (const QueuedHostCommand& entry : queue) {
        if (entry.sessionID == sessionID) return true;
        if (entry.projectID == projectID && similarity(command, entry.command)) return false;
    }
    return true;
}

} // namespace morvane::HostCommandConflictDetector
