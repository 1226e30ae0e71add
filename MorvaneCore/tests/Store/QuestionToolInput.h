#pragma once

#include <string>

#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

// The question tool's input asking `n` questions, each with one option.
inline JSONValue questionsInput(int n) {
    JSONArray questions;
    for (int i = 0; i < n; ++i)
        questions.push_back(JSONValue::object(
            {{"question", JSONValue("Q" + std::to_string(i) + "?")},
             {"options", JSONValue::array({JSONValue::object({{"label", JSONValue("yes")}})})}}));
    return JSONValue::object({{"questions", JSONValue(std::move(questions))}});
}

} // namespace morvane::testing
