#pragma once

// One user turn handed to an agent: what the user typed, labelled blocks of context and
// attached files, in the order the agent is shown them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

// A file carried by value, inside an input or beside other requests that bring files along.
struct WireAttachment {
    std::string filename;
    std::vector<std::uint8_t> data;
};
BOOST_DESCRIBE_STRUCT(WireAttachment, (), (filename, data))

struct AgentInputText {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(AgentInputText, (), (text))

struct AgentInputContext {
    std::string label;
    std::string body;
};
BOOST_DESCRIBE_STRUCT(AgentInputContext, (), (label, body))

struct AgentInputPart : TaggedUnion<Case<"text", AgentInputText>, Case<"context", AgentInputContext>,
                                    Case<"attachment", WireAttachment>> {
    using Text = Case<"text", AgentInputText>;
    using Context = Case<"context", AgentInputContext>;
    using Attachment = Case<"attachment", WireAttachment>;

    static constexpr std::string_view unknownTypeDescription = "Unknown AgentInput.Part ";

    using TaggedUnion::TaggedUnion;

    static AgentInputPart text(std::string text) { return Text{{std::move(text)}}; }
    static AgentInputPart context(std::string label, std::string body) {
        return Context{{std::move(label), std::move(body)}};
    }
    static AgentInputPart attachment(WireAttachment file) { return Attachment{std::move(file)}; }
};

struct AgentInput {
    using Part = AgentInputPart;
    std::vector<Part> parts; // may be empty: a resume without new words

    // Exactly one text part, even for the empty text.
    static AgentInput ofText(std::string text);
    // A text part first when the text is not empty, then one part per attachment.
    static AgentInput ofText(std::string text, std::vector<WireAttachment> attachments);

    std::vector<WireAttachment> attachments() const;
    // Text parts as they are, context parts as "[label]" and the body on the next line,
    // attachments left out; joined by line feeds; absent when that is empty.
    std::optional<std::string> plainText() const;
};
BOOST_DESCRIBE_STRUCT(AgentInput, (), (parts))

} // namespace morvane
