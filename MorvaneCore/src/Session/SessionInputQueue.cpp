/*
 * Takes one waiting message out by its ID, hands over all of them as a single input, or mirrors
 * the visible ones for display. Silent entries reach the agent but neither the echo nor the
 * mirror, so both can show less than was sent.
 */
#include "MorvaneCore/Session/SessionInputQueue.h"

#include <algorithm>

namespace morvane {

std::optional<QueuedMessage> SessionInputQueue::remove(const std::string& id) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&id](const Entry& e) { return e.display.id == id; });
    if (it == entries_.end()) return std::nullopt;
    QueuedMessage removed = std::move(it->display);
    entries_.erase(it);
    return removed;
}

SessionInputQueue::Taken SessionInputQueue::take(std::optional<AgentInput> extra, bool echoExtra) {
    Taken taken;
    auto add = [&taken](const AgentInput& input, bool echoed) {
        taken.combined.parts.insert(taken.combined.parts.end(), input.parts.begin(), input.parts.end());
        if (!echoed) return;
        const auto text = input.plainText();
        if (!text || text->empty()) return;
        if (!taken.echo.empty()) taken.echo += '\n';
        taken.echo += *text;
    };
    for (const auto& entry : entries_)
        add(entry.input, !entry.silent);
    // The extra input goes last, after everything that was waiting.
    if (extra) add(*extra, echoExtra);
    entries_.clear();
    return taken;
}

SessionInputQueue::Mirror SessionInputQueue::mirror() const {
    Mirror mirror;
    std::string lines;
    for (const auto& entry : entries_) {
        if (entry.silent) continue;
        mirror.messages.push_back(entry.display);
        std::string line = entry.display.text;
        if (line.empty()) {
            // A message without text is shown by its file names: two attachments give "a.png,
            // b.txt". With neither, it adds no line to the text but stays in the list.
            for (const auto& file : entry.display.attachments) {
                if (!line.empty()) line += ", ";
                line += file.filename;
            }
        }
        if (line.empty()) continue;
        if (!lines.empty()) lines += '\n';
        lines += line;
    }
    if (!lines.empty()) mirror.text = std::move(lines);
    return mirror;
}

} // namespace morvane
