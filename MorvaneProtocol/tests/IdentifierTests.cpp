#include <gtest/gtest.h>

#include <regex>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/SessionStatus.h"

using namespace morvane;

TEST(Identifiers, GeneratedIsUpperCaseVersion4UUID) {
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(std::regex_match(SessionID::generate().rawValue(), uuid));
    EXPECT_NE(SessionID::generate(), SessionID::generate());
}

TEST(Identifiers, ShortFormIsFirstEightCharacters) {
    SessionID generated = SessionID::generate();
    EXPECT_EQ(generated.shortForm(), generated.rawValue().substr(0, 8));
    EXPECT_EQ(SessionID("abcd").shortForm(), "abcd");
    EXPECT_EQ(SessionID("").shortForm(), "");
    // Characters, not bytes: a multi-byte letter is never cut in half.
    EXPECT_EQ(SessionID("ééééééééé").shortForm(), "éééééééé");
}

TEST(Identifiers, CodedAsBareStringAndAcceptEmptyText) {
    EXPECT_EQ(toJSON(SessionID("s-1")), JSONValue("s-1"));
    EXPECT_EQ(fromJSON<SessionID>(JSONValue("")), SessionID(""));
    EXPECT_THROW(fromJSON<ProjectID>(JSONValue(3)), CodingError);
    EXPECT_THROW(fromJSON<ProjectID>(JSONValue::object({{"rawValue", "x"}})), CodingError);
}

TEST(BackendID, ForModel) {
    struct Row {
        std::optional<std::string> model;
        std::optional<BackendID> expected;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Claude-Opus-4", BackendID::claudeCode},
        {"claude-codex", BackendID::claudeCode}, // the earlier rule wins
        {"GPT-5", BackendID::codex},
        {"o3-pro", BackendID::codex},
        {"o4-mini", BackendID::codex},
        {"o1", std::nullopt},
        {"my-codex-build", BackendID::codex},
        {"ACP-Agent", BackendID::acp},
        {"acp-agent-2", std::nullopt}, // needs the whole text
        {"cursor-fast", BackendID::cursorAgent},
        {"grok-4", BackendID::grok},
        {"opencode/x", BackendID::opencode},
        {"openclaw", BackendID::openclaw},
        {"Hermes-3", BackendID::hermes},
    };
    for (const auto& r : rows) {
        std::optional<std::string_view> arg;
        if (r.model) arg = *r.model;
        EXPECT_EQ(backendForModel(arg), r.expected) << r.model.value_or("<none>");
    }
}

TEST(BackendID, RawValuesAreCaseSensitiveNames) {
    EXPECT_EQ(enumFromRaw<BackendID>("codexExec"), BackendID::codexExec);
    EXPECT_EQ(enumFromRaw<BackendID>("CodexExec"), std::nullopt);
    EXPECT_TRUE(isCodexFamily(BackendID::codexExec));
    EXPECT_FALSE(isCodexFamily(BackendID::claudeCode));
    EXPECT_EQ(rawValue(BackendID::cursorAgent), "cursorAgent");
}

TEST(SessionStatus, PredicatesAndDisplayNames) {
    EXPECT_FALSE(isTerminal(SessionStatus::awaitingInput));
    EXPECT_FALSE(hasTurnInFlight(SessionStatus::awaitingInput));
    EXPECT_TRUE(hasTurnInFlight(SessionStatus::awaitingApproval));
    EXPECT_TRUE(isTerminal(SessionStatus::error));
    EXPECT_EQ(displayName(SessionStatus::awaitingApproval), "Awaiting approval");
    // Only the raw value decodes, never the display name.
    EXPECT_EQ(fromJSON<SessionStatus>(JSONValue("awaitingApproval")), SessionStatus::awaitingApproval);
    EXPECT_THROW(fromJSON<SessionStatus>(JSONValue("Running")), CodingError);
    EXPECT_THROW(fromJSON<TurnDisposition>(JSONValue("Completed")), CodingError);
}

TEST(DiffStat, AllKeysWrittenAndRequired) {
    EXPECT_EQ(toJSON(DiffStat::empty()).canonicalString(), R"({"added":0,"filesChanged":0,"removed":0})");
    EXPECT_EQ(fromJSONText<DiffStat>(R"({"filesChanged":2,"added":10,"removed":3})"), (DiffStat{2, 10, 3}));
    EXPECT_THROW(fromJSONText<DiffStat>(R"({"filesChanged":2,"added":10})"), CodingError);
    EXPECT_THROW(fromJSONText<DiffStat>(R"({"filesChanged":2.5,"added":1,"removed":0})"), CodingError);
}
