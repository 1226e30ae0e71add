/*
 * Describes the replies expected of a model as ordered lists of typed properties, and uses each
 * description twice: written out as JSON Schema text, and walked again to check a parsed reply.
 * Both walks recurse through the element schema of an array property. The decode functions at the
 * end validate first and only then read members without further checks, so a mismatch surfaces as
 * GenerationSchemaError before any struct is built. The schemas themselves are built once and
 * shared by reference.
 */
#include "MorvaneCore/Intelligence/GenerationSchema.h"

#include <utility>

namespace morvane {

namespace {

// Declared ahead because objects and properties call each other: an array property writes its
// element schema as an object.
void appendSchemaObject(std::string& out, const GenerationSchema& schema);

void appendSchemaProperty(std::string& out, const GenerationSchema::Property& property) {
    out += "{\"type\":";
    // A new Kind needs a case here and in validateAgainst; without one, nothing would follow
    // "type": and the text would not be valid JSON.
    switch (property.type.kind) {
    case GenerationSchema::Type::Kind::integer:
        out += "\"integer\"";
        break;
    case GenerationSchema::Type::Kind::string:
        out += "\"string\"";
        break;
    case GenerationSchema::Type::Kind::array:
        out += "\"array\"";
        break;
    }
    out += ",\"description\":";
    jsontext::quote(out, property.description);
    if (property.type.kind == GenerationSchema::Type::Kind::array && property.type.element) {
        out += ",\"items\":";
        appendSchemaObject(out, *property.type.element);
    }
    out += '}';
}

// Written by hand rather than through JSONValue, whose objects sort their keys: the model is
// to meet the properties in their declared order.
void appendSchemaObject(std::string& out, const GenerationSchema& schema) {
    out += "{\"type\":\"object\",\"properties\":{";
    for (std::size_t i = 0; i < schema.properties.size(); ++i) {
        if (i > 0) out += ',';
        jsontext::quote(out, schema.properties[i].name);
        out += ':';
        appendSchemaProperty(out, schema.properties[i]);
    }
    out += "},\"required\":[";
    // Every property is listed as required, matching validateAgainst, which rejects a reply that
    // lacks one. For triageVerdict this gives ["number","level","reason"].
    for (std::size_t i = 0; i < schema.properties.size(); ++i) {
        if (i > 0) out += ',';
        jsontext::quote(out, schema.properties[i].name);
    }
    out += "]}";
}

// Throws at the first mismatch, taking properties in declared order; members the schema does not
// name are ignored. `where` is the path walked so far, empty at the top, so a bad level in the
// third item is reported as "items[2].level is not text".
void validateAgainst(const GenerationSchema& schema, const JSONValue& value, const std::string& where) {
    const JSONObject* object = value.objectValue();
    if (!object)
        throw GenerationSchemaError(where.empty() ? "The reply is not an object"
                                                  : where + " is not an object");
    for (const auto& property : schema.properties) {
        const std::string path = where.empty() ? property.name : where + "." + property.name;
        const JSONValue* member = object->find(property.name);
        if (!member) throw GenerationSchemaError("The reply lacks " + path);
        switch (property.type.kind) {
        case GenerationSchema::Type::Kind::integer:
            if (!member->intValue()) throw GenerationSchemaError(path + " is not an integer");
            break;
        case GenerationSchema::Type::Kind::string:
            if (!member->stringValue()) throw GenerationSchemaError(path + " is not text");
            break;
        case GenerationSchema::Type::Kind::array: {
            const JSONArray* array = member->arrayValue();
            if (!array) throw GenerationSchemaError(path + " is not a list");
            // Without an element schema the items go unchecked, and an empty list passes either
            // way.
            if (property.type.element)
                for (std::size_t i = 0; i < array->size(); ++i)
                    validateAgainst(*property.type.element, (*array)[i],
                                    path + "[" + std::to_string(i) + "]");
            break;
        }
        }
    }
}

GenerationSchema::Property schemaProperty(std::string name, std::string description,
                                          GenerationSchema::Type::Kind kind,
                                          std::shared_ptr<const GenerationSchema> element = nullptr) {
    return {std::move(name), std::move(description), {kind, std::move(element)}};
}

// Only for a member that validation has shown to be present and a string, since the result is
// dereferenced unchecked.
std::string memberText(const JSONValue& value, std::string_view name) {
    return *value[name]->stringValue();
}

} // namespace

std::string GenerationSchema::jsonSchemaText() const {
    std::string out;
    appendSchemaObject(out, *this);
    return out;
}

void GenerationSchema::validate(const JSONValue& value) const {
    validateAgainst(*this, value, "");
}

const GenerationSchema& GenerationSchema::triageVerdict() {
    static const GenerationSchema schema{
        "TriageVerdict",
        {schemaProperty("number", "The idea's number, exactly as labeled in the list", Type::Kind::integer),
         schemaProperty("level", "Exactly one of: CRITICAL, HIGH, MEDIUM, LOW", Type::Kind::string),
         schemaProperty("reason", "Why it ranks here, in 6 words or fewer", Type::Kind::string)}};
    return schema;
}

const GenerationSchema& GenerationSchema::triageRanking() {
    // The element pointer refers to a static object, so its deleter does nothing; the default one
    // would call delete on memory that never came from new. Calling triageVerdict() in this
    // initializer also completes that static first, so it is destroyed after this one.
    static const GenerationSchema schema{
        "TriageRanking",
        {schemaProperty(
            "items", "Every idea exactly once, ordered MOST impactful first", Type::Kind::array,
            std::shared_ptr<const GenerationSchema>(&triageVerdict(), [](const GenerationSchema*) {}))}};
    return schema;
}

const GenerationSchema& GenerationSchema::reasonCheckVerdict() {
    static const GenerationSchema schema{
        "ReasonCheckVerdict",
        {schemaProperty("verdict", "Exactly one of: CONSISTENT, PARTIAL, CONTRADICTORY, UNCLEAR",
                        Type::Kind::string),
         schemaProperty("rationale",
                        "Why, in 12 words or fewer, grounded ONLY in the command and reason given",
                        Type::Kind::string)}};
    return schema;
}

TriageVerdict decodeTriageVerdict(const JSONValue& value) {
    GenerationSchema::triageVerdict().validate(value);
    return {*value["number"]->intValue(), memberText(value, "level"), memberText(value, "reason")};
}

TriageRanking decodeTriageRanking(const JSONValue& value) {
    // Checks the items too, so an error names its place in the whole reply; decodeTriageVerdict
    // then validates each item again on its own.
    GenerationSchema::triageRanking().validate(value);
    TriageRanking ranking;
    for (const JSONValue& item : *value["items"]->arrayValue())
        ranking.items.push_back(decodeTriageVerdict(item));
    return ranking;
}

ReasonCheckVerdict decodeReasonCheckVerdict(const JSONValue& value) {
    GenerationSchema::reasonCheckVerdict().validate(value);
    return {memberText(value, "verdict"), memberText(value, "rationale")};
}

} // namespace morvane
