#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {
struct Session;
}

// Text about a chat's events, made without a model. Pure functions over values, callable from
// any thread.
namespace morvane::HeuristicSummary {

// What the latest turn consisted of.
struct Turn {
    std::optional<std::string> request; // the text of the last user message
    std::vector<std::string> actions;   // distinct actions since then, in order of first occurrence
    std::optional<std::string> reply;   // the agent's last complete reply
};
BOOST_DESCRIBE_STRUCT(Turn, (), (request, actions, reply))

// The generic record equality lives in namespace morvane, which argument-dependent lookup does
// not search for types of this namespace.
inline bool operator==(const Turn& a, const Turn& b) {
    return valueEquals(a, b);
}

// The turn that starts at the last user message (or at the first event when there is none)
// and runs to the end of the list. A streamed, partial assistant text never becomes the
// reply; an empty list gives an empty turn.
Turn lastTurn(const std::vector<AgentEvent>& events);

// Short lower-case phrases for a stretch of events, in this order: the files edited (counted
// once by their last path component, whether written by a tool or reported as a change; the
// first three names in ascending byte order and a count of the rest), "explored the codebase"
// after reads or searches, "looked things up online" after web look-ups. Empty when the stretch
// did none of these.
std::vector<std::string> coarsePhrases(std::span<const AgentEvent> events);

// The status summary shown on a chat when no model writes it, in markdown: what was done over
// the whole chat (only once the user has sent more than one message), what the latest run did,
// the size of the chat's change set and the next step its status calls for.
std::string text(const Session& session, const std::vector<AgentEvent>& events);

// A plain-text account of the whole chat, the material a model is given for a status summary,
// for keywords and for renaming the chat: the user's requests (the first 12, each cut to 160
// characters), what the agent did overall, then the latest request, run and reply. Its size is
// bounded however long the chat.
std::string sessionDigest(const std::vector<AgentEvent>& events);

// Search keywords of a chat: the lower-cased words of the title and then of the digest, in order
// of first occurrence, without stop words, repeats and words of fewer than three characters, at
// most `limit` of them.
std::vector<std::string> keywords(std::string_view title, std::string_view digest, std::size_t limit);

} // namespace morvane::HeuristicSummary
