/*
 * Checks how a user message and its attachments are shown: when text counts as long, how images
 * are scaled, how stored names become labels, and which files may be resolved or opened. The first
 * tests work on values alone. The AttachmentFiles tests build a small worktree on disk for each
 * test, because links, permissions and file contents decide their results.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "MorvaneAppRules/UserMessageContent.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

TEST(UserMessageBubble, ALongMessageHasMoreThan700CharactersOrMoreThan11LineBreaks) {
    struct Case {
        std::string text;
        bool isLong;
    };
    std::string e700;
    // Each round adds three bytes and two code points that show as one character, so the text is
    // 2100 bytes long yet just within the limit of 700.
    for (int i = 0; i < 700; ++i)
        e700 += "e\xCC\x81"; // one character of two code points
    // Both limits are exclusive, and passing one is enough. A CRLF pair is one break, so eleven
    // pairs stay short while twelve lone CRs do not. In the row with every kind, six different
    // breaks and six newlines make 12.
    const Case cases[] = {
        {std::string(700, 'a'), false},
        {std::string(701, 'a'), true},
        {e700, false},
        {e700 + "x", true},
        {std::string(11, '\n'), false},
        {std::string(12, '\n'), true},
        {"a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh\r\ni\r\nj\r\nk\r\nl", false}, // 11 CRLF pairs
        {std::string(12, '\r'), true},
        {"\v\f\r\n\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\n\n\n\n\n\n", true}, // every kind, 12 breaks
        {"", false},
        {std::string(700, '\xFF'), false}, // ill-formed bytes count as one character each
        {std::string(701, '\xFF'), true},
        {std::string(701, '\0'), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserMessageRules::isLong(c.text), c.isLong) << c.text.size() << " bytes";
    EXPECT_EQ(UserMessageRules::lineBreakCount("\v\f\r\n\xC2\x85\xE2\x80\xA8\xE2\x80\xA9"), 6u);
    // These are U+2027 and U+0084, one below U+2028 and U+0085, so matching only the leading bytes
    // would count them wrongly.
    EXPECT_EQ(UserMessageRules::lineBreakCount("\xE2\x80\xA7\xC2\x84"), 0u) << "neighbours of the separators";
}

// Up to half a unit of extra height is ignored: 120.5 against 120 shows no toggle, 120.6 does.
TEST(UserMessageBubble, TheToggleShowsOnlyWhenTheCollapsedTextHidesSomething) {
    EXPECT_FALSE(UserMessageRules::showsExpandToggle(0, 0));
    EXPECT_FALSE(UserMessageRules::showsExpandToggle(120, 120.5));
    EXPECT_TRUE(UserMessageRules::showsExpandToggle(120, 120.6));
    EXPECT_EQ(UserMessageRules::expandToggleTitle(false), "Show more");
    EXPECT_EQ(UserMessageRules::expandToggleTitle(true), "Show less");
}

// The scale is the smallest of 1, 260 / width and 200 / height: 400x800 gives 0.25 and so 100x200,
// while 100x100 stays as it is. A side of zero or less cannot be scaled and takes the full 260x200
// box. The name is as wide as the image but at most 190.
TEST(AttachmentPreview, ImagesShrinkToFitAndNeverGrow) {
    using Size = AttachmentRules::Size;
    struct Case {
        Size image, shown;
        double nameWidth;
    };
    const Case cases[] = {
        {{520, 100}, {260, 50}, 190}, {{100, 100}, {100, 100}, 100}, {{0, 0}, {260, 200}, 190},
        {{100, 0}, {260, 200}, 190},  {{400, 800}, {100, 200}, 100}, {{-5, 10}, {260, 200}, 190},
    };
    for (const auto& c : cases) {
        const auto shown = AttachmentRules::shownImageSize(c.image);
        EXPECT_EQ(shown, c.shown) << c.image.width << "x" << c.image.height;
        EXPECT_EQ(AttachmentRules::nameWidth(shown), c.nameWidth);
    }
}

// The folder and the eight-character prefix with its dash are dropped from the stored path. A dot
// that opens or ends the name starts no extension, so ".bashrc" and "trailing." both get the plain
// "File" label.
TEST(AttachmentPreview, NamesExtensionsAndFallbackTypeLabels) {
    struct Case {
        std::string stored, name, extension, fallback;
    };
    const Case cases[] = {
        {".morvane/attachments/0a1b2c3d-report.pdf", "report.pdf", "pdf", "PDF file"},
        {".morvane/attachments/0a1b2c3d-Makefile", "Makefile", "", "File"},
        {".morvane/attachments/0a1b2c3d-data.qzx9", "data.qzx9", "qzx9", "QZX9 file"},
        {".morvane/attachments/0a1b2c3d-.bashrc", ".bashrc", "", "File"},
        {".morvane/attachments/0a1b2c3d-trailing.", "trailing.", "", "File"},
    };
    for (const auto& c : cases) {
        const auto name = AttachmentRules::displayName(c.stored);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(AttachmentRules::extension(name), c.extension) << name;
        EXPECT_EQ(AttachmentRules::fallbackTypeLabel(AttachmentRules::extension(name)), c.fallback) << name;
    }
    EXPECT_EQ(AttachmentRules::helpText("a.png", true), "Open a.png");
    EXPECT_EQ(AttachmentRules::helpText("a.png", false), "a.png");
}

// Each test gets its own folder tree, with one file beside the worktree and one in it but outside
// the attachment folder, so a refused path can point at a file that really exists.
class AttachmentFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        base = fs::temp_directory_path() / ("attachments-" + std::to_string(std::random_device{}()));
        root = base / "worktree";
        fs::create_directories(root / ".morvane/attachments");
        write(root / ".morvane/attachments/0a1b2c3d-shot.png", "png");
        write(base / "secret.txt", "outside");
        write(root / "README.md", "inside the worktree but not an attachment");
    }
    // Removes links themselves and does not follow them, so their targets are not deleted through
    // them.
    void TearDown() override { fs::remove_all(base); }
    // The parent folder must exist already, since ofstream creates no folders. The temporary
    // stream closes at the end of the statement, so the text is on file before the next step reads
    // it.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    std::optional<std::string> resolved(std::string_view relative) const {
        return AttachmentRules::resolvedFile(relative, root.native());
    }

    fs::path base, root;
};

TEST_F(AttachmentFiles, OnlyFilesInsideTheAttachmentFolderResolve) {
    // The link's own path lies inside the folder; only following it shows that the target is
    // outside.
    fs::create_symlink(base / "secret.txt", root / ".morvane/attachments/0a1b2c3d-link.txt");
    fs::create_symlink(root / ".morvane/attachments/0a1b2c3d-shot.png",
                       root / ".morvane/attachments/same.png");
    fs::create_directories(root / ".morvane/attachments/folder");

    // The expected path is made canonical because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(resolved(".morvane/attachments/0a1b2c3d-shot.png"),
              fs::canonical(root / ".morvane/attachments/0a1b2c3d-shot.png").native());
    EXPECT_TRUE(resolved(".morvane/attachments/same.png")) << "a link that stays inside is fine";
    // Three steps up from the attachment folder lead to the existing secret.txt, so that refusal
    // is about the place and not a missing file. The folder entries exist too, but are not regular
    // files.
    for (const char* path : {
             ".morvane/attachments/../../../secret.txt",
             "../secret.txt",
             ".morvane/attachments/0a1b2c3d-link.txt", // a link out
             "README.md",
             ".morvane/attachments/missing.png",
             ".morvane/attachments/folder",
             ".morvane/attachments",
             "",
         })
        EXPECT_EQ(resolved(path), std::nullopt) << path;
    // Joining an absolute path to the root with std::filesystem discards the root, so this form
    // needs its own check.
    EXPECT_EQ(AttachmentRules::resolvedFile((base / "secret.txt").native(), root.native()), std::nullopt);
    // The explicit length keeps the zero byte in the view; a C string would end at "x".
    EXPECT_EQ(AttachmentRules::resolvedFile(std::string_view("x\0y", 3), root.native()), std::nullopt);
    EXPECT_EQ(AttachmentRules::resolvedFile(".morvane/attachments/0a1b2c3d-shot.png", std::nullopt),
              std::nullopt);
    EXPECT_EQ(
        AttachmentRules::resolvedFile(".morvane/attachments/0a1b2c3d-shot.png", (base / "gone").native()),
        std::nullopt);
}

// The file is inside the folder's real location, so comparing it with that location alone would
// accept it. The folder itself must stay within the worktree.
TEST_F(AttachmentFiles, AnAttachmentFolderThatIsALinkOutResolvesNothing) {
    // The real folder has to go first, as a link cannot be created over an existing name.
    fs::remove_all(root / ".morvane/attachments");
    fs::create_directories(base / "elsewhere");
    write(base / "elsewhere/0a1b2c3d-shot.png", "png");
    fs::create_directory_symlink(base / "elsewhere", root / ".morvane/attachments");
    EXPECT_EQ(resolved(".morvane/attachments/0a1b2c3d-shot.png"), std::nullopt);
}

TEST_F(AttachmentFiles, FilesThatWouldRunSomethingAreNotOpened) {
    const auto dir = root / ".morvane/attachments";
    write(dir / "notes.txt", "plain");
    write(dir / "tool", "binary");
    // The add option keeps the read and write bits; by default the given bits would replace them.
    // With no extension and plain contents, this file is left to be judged by its mode.
    fs::permissions(dir / "tool", fs::perms::owner_exec, fs::perm_options::add);
    write(dir / "app.desktop", "[Desktop Entry]\nExec=rm -rf ~\n");
    write(dir / "run.sh", "echo hi");
    write(dir / "noext", "#!/bin/sh\necho hi\n");
    write(dir / "Script.PY", "print(1)");

    // The results are dereferenced unchecked, so every name used here must be a file written above
    // or in SetUp.
    EXPECT_FALSE(AttachmentRules::isLaunchable(*resolved(".morvane/attachments/notes.txt")));
    EXPECT_FALSE(AttachmentRules::isLaunchable(*resolved(".morvane/attachments/0a1b2c3d-shot.png")));
    for (const char* name : {"tool", "app.desktop", "run.sh", "noext", "Script.PY"})
        EXPECT_TRUE(AttachmentRules::isLaunchable(*resolved(std::string(".morvane/attachments/") + name)))
            << name;

    // A type can count as launchable by itself or through the list beside it, as x-zerosize does
    // through x-executable. A general octet-stream entry in that list is not enough.
    EXPECT_TRUE(AttachmentRules::isLaunchableType("application/x-desktop", {}));
    EXPECT_TRUE(AttachmentRules::isLaunchableType("application/x-zerosize", {"application/x-executable"}));
    EXPECT_TRUE(AttachmentRules::isLaunchableType("text/x-python3", {"text/plain"}));
    EXPECT_FALSE(AttachmentRules::isLaunchableType("image/png", {"application/octet-stream"}));
    EXPECT_FALSE(AttachmentRules::isLaunchableType("text/plain", {"application/octet-stream"}));
}

} // namespace
} // namespace morvane
