#pragma once

// The shape of a structured answer asked of a language model: an object's properties in order,
// each with its name, the description the model reads, and its type (an integer, text, or a list
// of objects of a nested shape). It becomes the JSON schema of the request's response format,
// and every reply is checked against it before it is decoded: a property that is missing or of
// another type fails the reply. No property carries any other constraint (no enumeration, no
// range, no count), so allowed words stay in the descriptions and any text is accepted.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MorvaneCore/Intelligence/GenerationSchemas.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane {

// A reply that does not match its schema; the text names the property, never the reply.
class GenerationSchemaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GenerationSchema {
    struct Type {
        enum class Kind { integer, string, array };
        Kind kind = Kind::string;
        // The elements' shape, for an array.
        std::shared_ptr<const GenerationSchema> element;
    };
    struct Property {
        std::string name;
        std::string description;
        Type type;
    };

    // The record's name, which the response format carries as the schema's name.
    std::string name;
    std::vector<Property> properties;

    // {"type":"object","properties":{...},"required":[...]}, the properties in their order, each
    // required.
    std::string jsonSchemaText() const;
    // Throws GenerationSchemaError unless `value` is an object with every property of its type;
    // members the schema does not name are ignored.
    void validate(const JSONValue& value) const;

    static const GenerationSchema& triageVerdict();
    static const GenerationSchema& triageRanking();
    static const GenerationSchema& reasonCheckVerdict();
};

// The records from replies already checked, or any reply: each validates first and throws
// GenerationSchemaError when the reply does not match.
TriageVerdict decodeTriageVerdict(const JSONValue& value);
TriageRanking decodeTriageRanking(const JSONValue& value);
ReasonCheckVerdict decodeReasonCheckVerdict(const JSONValue& value);

} // namespace morvane
