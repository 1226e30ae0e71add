/*
 * Builds an agent's input as an ordered list of parts and reads it back by kind. The factories put
 * text ahead of attachments, while the readers walk the parts in order and skip the kinds they
 * don't handle.
 */
#include "MorvaneProtocol/AgentInput.h"

namespace morvane {

AgentInput AgentInput::ofText(std::string text) {
    return AgentInput{{Part::text(std::move(text))}};
}

AgentInput AgentInput::ofText(std::string text, std::vector<WireAttachment> attachments) {
    AgentInput input;
    // Empty text adds no part here, so an attachments-only input holds just its files; the
    // one-argument overload keeps even an empty text part.
    if (!text.empty()) input.parts.push_back(Part::text(std::move(text)));
    for (auto& file : attachments)
        input.parts.push_back(Part::attachment(std::move(file)));
    return input;
}

std::vector<WireAttachment> AgentInput::attachments() const {
    std::vector<WireAttachment> files;
    for (const auto& part : parts)
        if (const auto* file = part.payloadIf<Part::Attachment>()) files.push_back(*file);
    return files;
}

std::optional<std::string> AgentInput::plainText() const {
    std::string joined;
    bool first = true;
    for (const auto& part : parts) {
        std::string piece;
        if (const auto* text = part.payloadIf<Part::Text>())
            piece = text->text;
        else if (const auto* context = part.payloadIf<Part::Context>())
            piece = "[" + context->label + "]\n" + context->body;
        else
            continue;
        // The flag, not an empty `joined`, decides on the separator: texts "" and "a" give "\na".
        if (!first) joined += '\n';
        joined += piece;
        first = false;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

} // namespace morvane
