/*
 * Wraps parsed events in shared handles and gives transcript rows their equality, their
 * identifiers and two yes-or-no classifications. Equality recurses: a tool row compares its child
 * rows through the same operator, so two nested transcripts are walked to their full depth unless
 * a difference turns up early. Cheap fields such as flags and ids are compared before texts,
 * payloads and children.
 */
#include "MorvaneCore/Session/TranscriptItem.h"

#include <memory>
#include <string>

namespace morvane {

std::vector<SharedAgentEvent> shareEvents(std::vector<AgentEvent> events) {
    std::vector<SharedAgentEvent> shared;
    if (events.empty()) return shared;
    shared.reserve(events.size());
    // One holder for the whole list, each event pointing into it: a holder of its own for each
    // cost an allocation and a move per event, which at start-up is most of what reading a
    // transcript adds after the parse.
    const auto all = std::make_shared<const std::vector<AgentEvent>>(std::move(events));
    // The aliasing constructor points at one event but shares ownership of the list, so a single
    // surviving handle keeps the whole list in memory.
    for (const AgentEvent& e : *all)
        shared.emplace_back(all, &e);
    return shared;
}

namespace {

// Shared payloads are usually the very same object in two projections of the same events, so
// identity answers most comparisons without walking a large JSON value.
template <class T> bool sharedEqual(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) return true;
    // Null equals only null: a tool still without a result differs from the same tool once its
    // result is in.
    if (!a || !b) return false;
    return *a == *b;
}

bool childrenEqual(const std::vector<TranscriptItem>& a, const std::vector<TranscriptItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

bool entriesEqual(const std::vector<TranscriptToolEntry>& a, const std::vector<TranscriptToolEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// isTransparent in TranscriptProjection.cpp tests the same five kinds. A kind added only here
// would count as debug and still split a run of tool cards.
bool isDebugKind(const AgentEvent::Kind& k) {
    return k.is<kind::Usage>() || k.is<kind::RateLimit>() || k.is<kind::CodexUsage>() ||
           k.is<kind::TurnCompleted>() || k.is<kind::Raw>();
}

// Each overload reads the other side with std::get, which throws when the alternatives differ, so
// operator== must compare the indexes before it visits.
struct Equal {
    const TranscriptItem::Value& other;

    bool operator()(const TranscriptItem::Event& a) const {
        auto& b = std::get<TranscriptItem::Event>(other);
        return sharedEqual(a.event, b.event);
    }
    bool operator()(const TranscriptItem::Assistant& a) const {
        auto& b = std::get<TranscriptItem::Assistant>(other);
        return a.partial == b.partial && a.id == b.id && a.text == b.text;
    }
    bool operator()(const TranscriptItem::Thinking& a) const {
        auto& b = std::get<TranscriptItem::Thinking>(other);
        return a.partial == b.partial && a.id == b.id && a.text == b.text;
    }
    bool operator()(const TranscriptItem::Tool& a) const {
        auto& b = std::get<TranscriptItem::Tool>(other);
        return a.finished == b.finished && a.id == b.id && sharedEqual(a.call, b.call) &&
               sharedEqual(a.result, b.result) && childrenEqual(a.children, b.children);
    }
    bool operator()(const TranscriptItem::ToolGroup& a) const {
        auto& b = std::get<TranscriptItem::ToolGroup>(other);
        // The signature covers names and inputs but not results or finished flags, so equal
        // signatures still need the entries compared.
        return a.signature == b.signature && a.id == b.id && entriesEqual(a.calls, b.calls);
    }
    bool operator()(const TranscriptItem::ThinkingTokens& a) const {
        auto& b = std::get<TranscriptItem::ThinkingTokens>(other);
        return a.totalTokens == b.totalTokens && a.deltaTokens == b.deltaTokens && a.elapsed == b.elapsed &&
               a.id == b.id;
    }
};

} // namespace

bool operator==(const TranscriptToolEntry& a, const TranscriptToolEntry& b) {
    return a.finished == b.finished && sharedEqual(a.call, b.call) && sharedEqual(a.result, b.result) &&
           childrenEqual(a.children, b.children);
}

bool operator==(const TranscriptItem& a, const TranscriptItem& b) {
    if (a.value_.index() != b.value_.index()) return false;
    return std::visit(Equal{b.value_}, a.value_);
}

// The prefixes keep rows of different types apart when their raw ids match: message "m1" gives
// "assist-m1" for its text and "think-m1" for its thinking. Groups and token counts already carry
// a prefix in the stored id.
std::string TranscriptItem::id() const {
    if (auto* e = as<Event>()) return "seq-" + std::to_string(e->event->seq);
    if (auto* m = as<Assistant>()) return "assist-" + m->id;
    if (auto* t = as<Thinking>()) return "think-" + t->id;
    if (auto* t = as<Tool>()) return "tool-" + t->id;
    if (auto* g = as<ToolGroup>()) return g->id;
    return std::get<ThinkingTokens>(value_).id;
}

// Token counts are folded from Raw events, so they are classed like the events they came from.
bool TranscriptItem::isDebug() const {
    if (is<ThinkingTokens>()) return true;
    auto* e = as<Event>();
    return e && isDebugKind(e->event->kind);
}

bool TranscriptItem::isLockEvent() const {
    auto* e = as<Event>();
    if (!e) return false;
    auto* note = e->event->kind.payloadIf<kind::Note>();
    return note && note->lockEvent;
}

} // namespace morvane
