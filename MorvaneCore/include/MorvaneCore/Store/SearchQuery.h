#pragma once

// The parsed text of a search field, and the test that decides which rows a search keeps.

#include <string>
#include <string_view>
#include <vector>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct SearchQuery {
    // The lower-cased words of the search text in the order they appear, none empty. Set only
    // by the constructor.
    std::vector<std::string> tokens;

    // Splits at spaces, tabs and newline characters (U+000A to U+000D, U+0085, U+2028,
    // U+2029) only: other white space, such as a no-break space, stays inside a word.
    explicit SearchQuery(std::string_view text = {});

    bool isEmpty() const { return tokens.empty(); }
    // Whether the text holds every token, ignoring case; canonically equivalent spellings
    // match. An empty query matches every text.
    bool matches(std::string_view text) const;
};
BOOST_DESCRIBE_STRUCT(SearchQuery, (), (tokens))

} // namespace morvane
