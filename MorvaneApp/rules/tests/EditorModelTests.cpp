/*
 * Drives an EditorModel against real files in a temporary folder and checks what it shows, what it
 * reports and what reaches the disk. The usual path is load, then setText, then save, with status,
 * text, isDirty and errorMessage read between the steps. The fixture gives each test a fresh
 * folder and a fresh model, so state carries over between loads within a test but not between
 * tests. Permissions, links and folders are changed between load and save to make a save fail, and
 * the same save is then repeated where it should recover.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MorvaneAppRules/EditorModel.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using EditorKind = EditorModel::Status::Kind;

class EditorModelTest : public ::testing::Test {
protected:
    // The temporary stream closes at the end of its statement, so the bytes are flushed before the
    // path is returned and a load right after sees the whole file.
    std::string file(const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path / name, std::ios::binary) << bytes;
        return (dir.path / name).string();
    }
    // Yields an empty string for a file that can't be opened as well as for an empty one, so
    // compare against non-empty text to prove that a file exists.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    testing::TempDir dir{"morvane-editor"};
    EditorModel model;
};

TEST_F(EditorModelTest, LoadingEndsInTheStateTheFileAllows) {
    struct Case {
        const char* why;
        std::string name;
        std::string bytes;
        EditorModel::Status status;
    };
    // The limit is 2 * 1024 * 1024 = 2,097,152 bytes. One byte more still divides down to 2048 KB,
    // and 3,000,000 / 1024 = 2929.7 shows as 2929. Strings holding NUL bytes pass their length,
    // since construction from a bare literal would stop at the first NUL. The UTF-16 literal is
    // split after \xFE because the hex escape would otherwise swallow the following "a".
    const Case cases[] = {
        {"an empty file opens", "empty.txt", "", EditorModel::Status::editing()},
        {"NUL bytes are valid UTF-8", "nul.txt", std::string("a\0b", 3), EditorModel::Status::editing()},
        {"exactly 2 MiB still loads", "limit.txt", std::string(2'097'152, 'a'),
         EditorModel::Status::editing()},
        {"one byte more is refused", "over.txt", std::string(2'097'153, 'a'),
         EditorModel::Status::readOnly("File is too large to edit (2048 KB).")},
        {"the figure is rounded down", "big.txt", std::string(3'000'000, 'a'),
         EditorModel::Status::readOnly("File is too large to edit (2929 KB).")},
        {"Latin-1 is not UTF-8", "latin1.txt", "caf\xE9\n",
         EditorModel::Status::readOnly("Binary file \xE2\x80\x94 no text preview.")},
        {"UTF-16 with its mark is not UTF-8", "utf16.txt",
         std::string("\xFF\xFE"
                     "a\0b\0",
                     6),
         EditorModel::Status::readOnly("Binary file \xE2\x80\x94 no text preview.")},
    };
    // One model takes all the cases in turn, so each load must also replace what the previous one
    // left: the refused files come after files that opened, and their text must still be empty.
    for (const Case& c : cases) {
        const std::string path = file(c.name, c.bytes);
        model.load(path);
        EXPECT_EQ(model.status(), c.status) << c.why;
        EXPECT_EQ(model.url(), path) << c.why;
        const bool editing = c.status.kind == EditorKind::editing;
        EXPECT_EQ(model.text(), editing ? c.bytes : "") << c.why;
        EXPECT_EQ(model.original(), model.text()) << c.why;
        EXPECT_FALSE(model.isDirty()) << c.why;
    }
}

// A path that can't be read stays as the model's url beside the message, while a folder counts as
// no selection at all and clears the url the pipe had just set.
TEST_F(EditorModelTest, AMissingPathAPipeAndAFolderAreNoText) {
    const std::string missing = (dir.path / "gone.txt").string();
    model.load(missing);
    EXPECT_EQ(model.status(), EditorModel::Status::readOnly("Couldn't read this file."));
    EXPECT_EQ(model.url(), missing);
    // A pipe would block the window forever on its first read.
    const std::string pipe = (dir.path / "fifo").string();
    // Nothing ever opens the writing end, so a load that opened the pipe in the ordinary blocking
    // way would hang this test rather than fail it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    model.load(pipe);
    EXPECT_EQ(model.status(), EditorModel::Status::readOnly("Couldn't read this file."));
    model.load(dir.path.string());
    EXPECT_EQ(model.status(), EditorModel::Status::empty());
    EXPECT_EQ(model.url(), std::nullopt);
}

// A link's own size is just the length of the path it holds, far below the limit. The refusal
// therefore proves that the size came from the target, which is one byte too long.
TEST_F(EditorModelTest, ALinkToALargeFileIsMeasuredByItsTarget) {
    const std::string big = file("big.log", std::string(2'097'153, 'x'));
    fs::create_symlink(big, dir.path / "link.log");
    model.load((dir.path / "link.log").string());
    EXPECT_EQ(model.status(), EditorModel::Status::readOnly("File is too large to edit (2048 KB)."));
}

TEST_F(EditorModelTest, TheSameFileKeepsItsEditsAndAnotherLosesThem) {
    const std::string a = file("a.txt", "alpha");
    const std::string b = file("b.txt", "beta");
    model.load(a);
    model.setText("alpha!");
    EXPECT_TRUE(model.isDirty());
    // Loading the path that is already open does not reread it, so unsaved edits survive a
    // repeated selection. Going to b and back does reread, and since nothing was saved the text is
    // "alpha" again.
    model.load(a);
    EXPECT_EQ(model.text(), "alpha!");
    model.load(b);
    EXPECT_EQ(model.text(), "beta");
    model.load(a);
    EXPECT_EQ(model.text(), "alpha");
    // Makes the model dirty first, so that loading nothing has an edit to drop.
    model.setText("x");
    model.load(std::nullopt);
    EXPECT_EQ(model.status(), EditorModel::Status::empty());
    EXPECT_EQ(model.text(), "");
    EXPECT_FALSE(model.isDirty());
}

// The file holds é as one code point (C3 A9), the edit as "e" plus a combining accent (CC 81). The
// bytes differ but the text is canonically equal, so it is clean; dropping the accent is a real
// change.
TEST_F(EditorModelTest, DirtinessComparesCanonicalEquivalence) {
    model.load(file("cafe.txt", "caf\xC3\xA9"));
    model.setText("cafe\xCC\x81");
    EXPECT_FALSE(model.isDirty());
    model.setText("cafe");
    EXPECT_TRUE(model.isDirty());
}

// The extension is matched without regard to case, and a file named just "md" has no extension to
// match. Each load of another file sets the mode afresh, as the switch from preview to edit shows.
TEST_F(EditorModelTest, MarkdownOpensInPreviewAndOtherFilesInEdit) {
    model.load(file("README.MD", "# Hi"));
    EXPECT_EQ(model.mode(), EditorModel::Mode::preview);
    model.load(file("notes.txt", "x"));
    EXPECT_EQ(model.mode(), EditorModel::Mode::edit);
    for (const char* name : {"a.markdown", "a.mdown", "a.mkd", "a.mkdn"})
        EXPECT_TRUE(EditorModel::isMarkdownFile(name));
    EXPECT_FALSE(EditorModel::isMarkdownFile(std::string("md")));
}

// Mode 0754 is set by chmod, which the umask does not touch, and is unlike the usual modes of new
// files, so a replacement that forgot to copy the mode would show.
TEST_F(EditorModelTest, SavingKeepsTheModeAndWritesThroughALink) {
    const std::string script = file("run.sh", "echo a\n");
    ::chmod(script.c_str(), 0754);
    fs::create_directory(dir.path / "bin");
    // The relative target is resolved from bin, the link's own folder, not from the working
    // directory. A save that resolved it wrongly would miss run.sh.
    fs::create_symlink("../run.sh", dir.path / "bin" / "run");
    const std::string link = (dir.path / "bin" / "run").string();
    struct stat before {};
    ASSERT_EQ(::stat(script.c_str(), &before), 0);

    model.load(link);
    model.setText("echo b\n");
    model.save();
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_FALSE(model.isDirty());

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../run.sh");
    EXPECT_EQ(contents(script), "echo b\n");
    struct stat after {};
    ASSERT_EQ(::stat(script.c_str(), &after), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0754u);
    // The new file exists while the old one still does, so the two can't share an inode number; a
    // write in place would have kept it.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
    // No temporary file is left beside it.
    int entries = 0;
    // The folder should hold run.sh and bin. Skipping bin leaves a count of 1, and a leftover
    // temporary file would make it 2.
    for (const auto& entry : fs::directory_iterator(dir.path))
        entries += entry.path().filename() != "bin";
    EXPECT_EQ(entries, 1);
}

// Opened in a chat's worktree, whose agent may lead a link anywhere: a link inside it is edited
// through as before, one leading out is neither shown nor written, and a folder swapped for a link
// after the file was opened fails the save rather than write outside.
TEST_F(EditorModelTest, InAWorktreeNothingOutsideItIsShownOrWritten) {
    const fs::path worktree = dir.path / "worktree";
    const fs::path users = dir.path / "users";
    fs::create_directories(worktree / "src");
    fs::create_directories(users);
    std::ofstream(users / "config", std::ios::binary) << "Host secret\n";
    std::ofstream(worktree / "src" / "main.c", std::ios::binary) << "int main;\n";
    fs::create_symlink(users / "config", worktree / "ssh-config");
    fs::create_directory_symlink(users, worktree / "linked-folder");
    fs::create_symlink("src/main.c", worktree / "inner-link");
    const std::string root = worktree.string();

    struct Case {
        const char* why;
        fs::path path;
        EditorModel::Status status;
    };
    // The message depends on where the link sits: when the last part of the path is itself the
    // link, its target is named; when a folder further up leads out, only the fact is told.
    const Case cases[] = {
        {"a link out of the worktree says where it leads", worktree / "ssh-config",
         EditorModel::Status::readOnly("This file is a link to " + (users / "config").string() +
                                       ", outside the chat's worktree, so it is not opened here.")},
        {"a folder on the way that leads out", worktree / "linked-folder" / "config",
         EditorModel::Status::readOnly(
             "This file lies outside the chat's worktree through a link, so it is not opened here.")},
        {"a link inside it opens", worktree / "inner-link", EditorModel::Status::editing()},
    };
    for (const Case& c : cases) {
        EditorModel opened;
        opened.load(c.path.string(), root);
        EXPECT_EQ(opened.status(), c.status) << c.why;
        // The word occurs in users/config and not in main.c, so finding it means that text from
        // outside was shown, whatever the status says.
        EXPECT_EQ(opened.text().find("secret"), std::string::npos) << c.why;
    }

    // The folder of the open file swapped for a link before the save.
    EditorModel editing;
    editing.load((worktree / "src" / "main.c").string(), root);
    ASSERT_EQ(editing.status(), EditorModel::Status::editing());
    editing.setText("int main(void);\n");
    // From here the path that was opened, src/main.c, resolves to users/main.c. A save that
    // trusted the check made at load would overwrite that file, which is why one is put there with
    // known contents.
    fs::rename(worktree / "src", worktree / "src-moved");
    fs::create_directory_symlink(users, worktree / "src");
    std::ofstream(users / "main.c", std::ios::binary) << "the user's own\n";
    editing.save();
    EXPECT_TRUE(editing.errorMessage()) << "the save fails";
    EXPECT_TRUE(editing.isDirty());
    EXPECT_EQ(contents(users / "main.c"), "the user's own\n");
    EXPECT_EQ(contents(users / "config"), "Host secret\n");
    // The two entries are config and main.c; a temporary file created through the swapped folder
    // would be a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(users), fs::directory_iterator()), 2)
        << "no file made there";

    // Back in place, the same save goes through, into the worktree.
    fs::remove(worktree / "src");
    // The link has to go first, as a folder can't be renamed onto it. Removing it deletes the link
    // alone and leaves users as it was.
    fs::rename(worktree / "src-moved", worktree / "src");
    editing.save();
    EXPECT_EQ(editing.errorMessage(), std::nullopt);
    EXPECT_EQ(contents(worktree / "src" / "main.c"), "int main(void);\n");
}

TEST_F(EditorModelTest, AFailedSaveKeepsTheTextDirtyUntilASaveGoesThrough) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    // Locking the folder leaves the file itself writable. The save fails all the same because it
    // replaces the file, which needs write permission in the folder.
    fs::create_directory(dir.path / "locked");
    const std::string path = (dir.path / "locked" / "f.txt").string();
    std::ofstream(path) << "one";
    model.load(path);
    model.setText("two");
    ::chmod((dir.path / "locked").c_str(), 0555);
    model.save();
    ::chmod((dir.path / "locked").c_str(), 0755);
    EXPECT_EQ(model.errorMessage(), "Save failed: Permission denied.");
    EXPECT_TRUE(model.isDirty());
    EXPECT_EQ(contents(path), "one");
    // No setText comes before this save: the failed one kept the text, so repeating it is enough.
    model.save();
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    EXPECT_EQ(contents(path), "two");
}

TEST_F(EditorModelTest, ASaveIntoAVanishedFolderSaysWhyAndALoadClearsIt) {
    fs::create_directory(dir.path / "gone");
    const std::string path = (dir.path / "gone" / "f.txt").string();
    std::ofstream(path) << "one";
    model.load(path);
    model.setText("two");
    fs::remove_all(dir.path / "gone");
    model.save();
    EXPECT_EQ(model.errorMessage(), "Save failed: No such file or directory.");
    EXPECT_TRUE(model.isDirty());
    // The file is gone by now, yet the status of the disk doesn't matter: the path is the one
    // already open, so the edits stay and just the error is cleared.
    model.load(path);
    EXPECT_EQ(model.errorMessage(), std::nullopt) << "every load clears the last save's failure";
    EXPECT_EQ(model.text(), "two") << "the same file keeps its edits";
}

// A save with nothing loaded is silent, not an error. On a read-only file the setText must not
// leave the model dirty, or the user would be told of changes that can't be saved.
TEST_F(EditorModelTest, NothingIsWrittenWithoutAnEditableFile) {
    model.save();
    EXPECT_EQ(model.errorMessage(), std::nullopt);
    const std::string latin = file("l.txt", "\xE9");
    model.load(latin);
    model.setText("changed");
    model.save();
    EXPECT_EQ(contents(latin), "\xE9");
    EXPECT_FALSE(model.isDirty());
}

// The first closure reads the selection to mark it as watched, the second counts changes. The
// store starts with no selection, so setting nullopt changes nothing and must not count.
TEST_F(EditorModelTest, AnEqualValueNotifiesNobody) {
    int changes = 0;
    FileSelectionStore selection;
    auto token = withObservationTracking([&] { (void)selection.selected(); }, [&] { ++changes; });
    selection.setSelected(std::nullopt);
    EXPECT_EQ(changes, 0);
    selection.setSelected(std::string("/x"));
    EXPECT_EQ(changes, 1);
}

} // namespace
} // namespace morvane
