// Attachments of a message become files of the chat's working tree and references in the text,
// with the chats built alone over the locks and remote access.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "ChatsAlone.h"
#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/Git/AttachmentMaterializer.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;

// Drives the two ways in, a message typed here and one from a peer, and reads back both the files
// written and the text that results.
class StoreAttachments : public ChatsAloneTest {
protected:
    // Waits for the call and returns its result. A `worktree` of `nullopt` stands for a chat that
    // has no working tree.
    AppStoreState::AugmentedMessage augment(std::string text, std::vector<PendingAttachment> attachments,
                                            std::optional<std::string> worktree) {
        return result(
            chats().augmentWithAttachments(std::move(text), std::move(attachments), std::move(worktree)));
    }
    std::optional<std::string> lastError() {
        return onMainValue([&] { return state().lastError(); });
    }
};

TEST_F(StoreAttachments, FilesLandUnderTheAttachmentsFolderWithSafeNames) {
    struct Case {
        std::string given;
        std::string stored; // after the unique prefix
    };
    // Names that are empty or only dots fall back to "attachment", "../../x" keeps just its last
    // part, 300 letters are cut to 120, and the control character and the line break each become
    // an underscore.
    const std::vector<Case> cases{
        {"notes.txt", "notes.txt"},
        {"", "attachment"},
        {"..", "attachment"},
        {"../../x", "x"},
        {std::string(300, 'a'), std::string(120, 'a')},
        {"bad\x01name\n.txt", "bad_name_.txt"},
    };
    std::vector<PendingAttachment> attachments;
    for (const auto& c : cases)
        attachments.push_back({c.given, "data of " + c.given});
    const auto augmented = augment("look at these", attachments, repo.string());

    ASSERT_EQ(augmented.attachments.size(), cases.size());
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].stored);
        const auto& queued = augmented.attachments[i];
        // Only the name on disk is made safe; the queued attachment keeps the name as it was
        // given, for example "../../x".
        EXPECT_EQ(queued.filename, cases[i].given);
        EXPECT_TRUE(parseUUIDString(queued.id));
        // The whole path has to match: eight hex digits and a dash, then the stored name, directly
        // in the attachments folder. The two cases stored as "attachment" differ only by that
        // prefix.
        const std::regex shape(R"(\.morvane/attachments/[0-9a-f]{8}-)" + cases[i].stored);
        EXPECT_TRUE(std::regex_match(queued.relativePath, shape)) << queued.relativePath;
        EXPECT_EQ(gittest::readFile(repo / queued.relativePath), "data of " + cases[i].given);
        paths.push_back(queued.relativePath);
    }
    // The references have to stand in the text in the order in which the attachments were given.
    EXPECT_EQ(augmented.text, AttachmentMaterializer::augment("look at these", paths));
    // One entry per attachment: none has overwritten another, and no helper file is left beside
    // them.
    EXPECT_EQ(listing(repo / ".morvane" / "attachments").size(), cases.size());
    EXPECT_FALSE(lastError());
}

TEST_F(StoreAttachments, WithoutAttachmentsOrAWorkingTreeTheTextGoesAsTyped) {
    const auto none = augment("hello", {}, repo.string());
    EXPECT_EQ(none.text, "hello");
    EXPECT_TRUE(none.attachments.empty());
    // A file without a working tree to put it in is left out and no error is set, unlike a write
    // that fails.
    const auto nowhere = augment("hello", {{"a.txt", "a"}}, std::nullopt);
    EXPECT_EQ(nowhere.text, "hello");
    EXPECT_TRUE(nowhere.attachments.empty());
    EXPECT_FALSE(fs::exists(repo / ".morvane"));
    EXPECT_FALSE(lastError());
}

TEST_F(StoreAttachments, AFailedWriteSaysSoAndTheMessageGoesWithoutAttachments) {
    struct Case {
        const char* label;
        // `tree` is the chat's working tree and `outside` a folder beside it that a planted link
        // leads to.
        std::function<void(const fs::path& tree, const fs::path& outside)> plant;
    };
    const std::vector<Case> cases{
        {"link in place of the folder",
         [](const fs::path& tree, const fs::path& outside) {
             fs::create_directory_symlink(outside, tree / ".morvane");
         }},
        {"link in place of the attachments folder",
         [](const fs::path& tree, const fs::path& outside) {
             fs::create_directories(tree / ".morvane");
             // Followed, this link would put the file straight into `outside`.
             fs::create_directory_symlink(outside, tree / ".morvane" / "attachments");
         }},
        {"file in place of the folder",
         [](const fs::path& tree, const fs::path&) {
             // No link here: a plain file holds the name, so the folder cannot be made.
             gittest::writeFile(tree / ".morvane", "not a folder");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path tree = tmp / ("tree-" + std::to_string(n));
        // The number goes up only here, so both folders of a case share it: tree-0 with outside-0,
        // then tree-1 with outside-1.
        const fs::path outside = tmp / ("outside-" + std::to_string(n++));
        fs::create_directories(tree);
        // With this folder in place a write through a linked `.morvane` would find its target
        // ready and succeed, so the failure must come from refusing the link.
        fs::create_directories(outside / "attachments");
        c.plant(tree, outside);
        // The cases share one state, and an error left by the case before would satisfy the checks
        // below.
        onMain([&] { state().setLastError(std::nullopt); });

        const auto augmented = augment("see file", {{"a.txt", "secret"}}, tree.string());

        EXPECT_EQ(augmented.text, "see file");
        EXPECT_TRUE(augmented.attachments.empty());
        ASSERT_TRUE(lastError());
        EXPECT_TRUE(lastError()->starts_with("Attaching files failed: ")) << *lastError();
        // Something must follow the fixed opening, so that the reason is told too.
        EXPECT_GT(lastError()->size(), std::string("Attaching files failed: ").size());
        EXPECT_EQ(listing(outside), std::vector<std::string>{"attachments"});
    }
}

// Two results come back: what the agent is given, with the reference block, and what the chat
// shows, with the files listed apart from the text.
TEST_F(StoreAttachments, PeerInputBecomesOneTextWithItsReferencesAndADisplayMessage) {
    Chats::CreateSessionOptions options;
    options.title = "peer chat";
    const SessionID id = create(project(), options);
    const std::string tree = *record(id).worktreePath;

    AgentInput input;
    input.parts.push_back(AgentInput::Part::text("Please look"));
    input.parts.push_back(AgentInput::Part::context("Selection", "line 4"));
    input.parts.push_back(AgentInput::Part::attachment(WireAttachment{"shot.png", {1, 2, 3}}));
    const auto [delivered, display] = result(chats().materializeRemoteAttachments(input, id));

    ASSERT_TRUE(display);
    // The text and context parts are joined by line breaks, the context under its title in
    // brackets. The attachment adds nothing to the shown text.
    EXPECT_EQ(display->text, "Please look\n[Selection]\nline 4");
    ASSERT_EQ(display->attachments.size(), 1u);
    EXPECT_EQ(display->attachments[0].filename, "shot.png");
    const std::string path = display->attachments[0].relativePath;
    EXPECT_EQ(gittest::readFile(fs::path(tree) / path), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(delivered, AgentInput::ofText(AttachmentMaterializer::augment(display->text, {path})));

    // Attachments alone: the agent reads the reference block only, the display shows no text.
    AgentInput bare;
    bare.parts.push_back(AgentInput::Part::attachment(WireAttachment{"a.txt", {'a'}}));
    bare.parts.push_back(AgentInput::Part::attachment(WireAttachment{"b.txt", {'b'}}));
    const auto [onlyFiles, onlyFilesDisplay] = result(chats().materializeRemoteAttachments(bare, id));
    ASSERT_TRUE(onlyFilesDisplay);
    EXPECT_EQ(onlyFilesDisplay->text, "");
    ASSERT_EQ(onlyFilesDisplay->attachments.size(), 2u);
    EXPECT_EQ(onlyFiles, AgentInput::ofText(AttachmentMaterializer::augment(
                             "", {onlyFilesDisplay->attachments[0].relativePath,
                                  onlyFilesDisplay->attachments[1].relativePath})));

    // Without attachments the input goes unchanged and nothing is shown.
    const AgentInput plain = AgentInput::ofText("just words");
    // An empty display says there is nothing to show apart from the input itself, which comes back
    // equal to what went in.
    const auto [same, noDisplay] = result(chats().materializeRemoteAttachments(plain, id));
    EXPECT_EQ(same, plain);
    EXPECT_FALSE(noDisplay);

    // A chat without a controller has no working tree: the files are dropped without a word.
    const auto [dropped, droppedDisplay] =
        result(chats().materializeRemoteAttachments(input, SessionID("no-such-chat")));
    EXPECT_EQ(dropped, AgentInput::ofText("Please look\n[Selection]\nline 4"));
    // The input did carry an attachment, so there is still a display message, with the text but no
    // files.
    ASSERT_TRUE(droppedDisplay);
    EXPECT_TRUE(droppedDisplay->attachments.empty());
    EXPECT_FALSE(lastError());
}

} // namespace
} // namespace morvane
