/*
 * Splits the text of a JSON array or object into the raw texts of its elements or members. The
 * returned views point into the given text, so that text has to outlive them. Both functions need
 * well-formed JSON of the right kind, because the scans stop at closing quotes and brackets rather
 * than at the end of the text.
 */
#include "MorvaneProtocol/JSONTextSpans.h"

#include <cstddef>

namespace morvane {

namespace {

bool isJSONSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view t, std::size_t i) {
    while (i < t.size() && isJSONSpace(t[i]))
        ++i;
    return i;
}

std::size_t endOfString(std::string_view t, std::size_t i) {
    // A backslash takes the next character with it, so the quote in \" does not end the string.
    for (++i; t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
    return i + 1;
}

std::size_t endOfValue(std::string_view t, std::size_t i) {
    if (t[i] == '"') return endOfString(t, i);
    if (t[i] == '{' || t[i] == '[') {
        int depth = 0;
        while (true) {
            const char c = t[i];
            // Strings are skipped whole, so a bracket inside one does not change depth: ["]",1]
            // ends at its last bracket.
            if (c == '"') {
                i = endOfString(t, i);
                continue;
            }
            ++i;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i;
        }
    }
    // A number or a literal ends at the first character that cannot belong to it.
    while (i < t.size() && !isJSONSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']')
        ++i;
    return i;
}

} // namespace

std::vector<std::string_view> jsonArrayElementTexts(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t i = skipSpace(t, 0) + 1; // past '['
    while (true) {
        i = skipSpace(t, i);
        if (t[i] == ']') return out;
        if (t[i] == ',') {
            ++i;
            continue;
        }
        const std::size_t end = endOfValue(t, i);
        out.push_back(t.substr(i, end - i));
        i = end;
    }
}

std::vector<JSONMemberText> jsonObjectMemberTexts(std::string_view t) {
    std::vector<JSONMemberText> out;
    std::size_t i = skipSpace(t, 0) + 1; // past '{'
    while (true) {
        i = skipSpace(t, i);
        if (t[i] == '}') return out;
        if (t[i] == ',') {
            ++i;
            continue;
        }
        const std::size_t keyEnd = endOfString(t, i);
        // The key keeps its quotes and escapes, so "a" is three characters long here.
        const std::string_view key = t.substr(i, keyEnd - i);
        i = skipSpace(t, skipSpace(t, keyEnd) + 1); // past ':'
        const std::size_t valueEnd = endOfValue(t, i);
        out.push_back({key, t.substr(i, valueEnd - i)});
        i = valueEnd;
    }
}

} // namespace morvane
