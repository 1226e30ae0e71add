/*
 * Drives the file explorer and the code editor as real widgets over files in a temporary folder.
 * The two meet in the selection store: the explorer puts the chosen path there, and the editor
 * panel loads that path into the editor model, whose text the header's buttons save or revert.
 * Panels catch up with the stores on the event loop, so most steps drain it before checking. The
 * last test builds the same panels through the panel host. Some tests also save pictures of the
 * panels in both appearances.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Editor/CodeEditorView.h"
#include "Editor/EditorPanel.h"
#include "Editor/EditorPanels.h"
#include "Editor/FileExplorerPanel.h"
#include "Editor/PanelEnvironment.h"
#include "Editor/SyntaxHighlighter.h"
#include "Foundation/UserDefaults.h"
#include "Markdown/MarkdownText.h"
#include "MorvaneAppRules/EditorModel.h"
#include "MorvaneAppRules/FileSelectionStore.h"
#include "MorvaneAppRules/PanelLayoutStore.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "Panels/PanelHost.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/SourceTree.h"
#include "Support/TempDir.h"
#include "Widgets/SymbolIcons.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Points into the source tree itself and not at a copy. The picture test types into one of these
// files but does not save it, and a test that saved would change the checked-in fixture.
fs::path editorFixture(const std::string& name) {
    return testing::sourceTree() / "MorvaneApp" / "tests" / "fixtures" / "editor" / name;
}

// Holds the stores that the panels are built on, so each test starts with no selection, an empty
// editor and fresh settings.
class EditorPanelsTest : public ::testing::Test {
protected:
    // The application object must exist before any widget is made, and the symbol search path
    // before any icon is looked up.
    void SetUp() override {
        testing::ensureQtApplication();
        SymbolIcons::ensureThemeSearchPath();
    }
    // A worktree to browse: folders, files, a .git to hide, a folder two levels down.
    void makeWorktree() {
        // The .github folder stands next to the .git entry on purpose: it must stay in the list,
        // so hiding by the prefix .git would be caught.
        for (const char* d : {"src", "docs", "src/deep", ".github"})
            fs::create_directories(dir.path / d);
        // Here .git is a plain file, as git makes it in a linked worktree, so the explorer has to
        // hide it by name and not because it is a folder.
        for (const char* f :
             {"README.md", "build.sh", "config.yml", "Makefile", ".git", "src/main.cpp", "src/deep/x.txt"})
            std::ofstream(dir.path / f) << "x\n";
    }
    void drain() { testing::drainEvents(); }

    testing::TempDir dir{"morvane-editor-panels"};
    // The defaults and the panel layout are both built on these settings, so the settings have to
    // be declared before them and destroyed after them.
    InMemorySettingsStore settings;
    UserDefaults defaults{settings};
    FileSelectionStore selection;
    EditorModel editor;
    PanelLayoutStore panels{settings};
};

// Lists the names of one folder's direct rows in the order shown. A folder whose rows are not
// loaded gives an empty list.
QStringList rowNames(const FileTreeModel& model, const QModelIndex& parent) {
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row)
        names << model.index(row, 0, parent).data().toString();
    return names;
}

// Looks only at rows already loaded, so the folder must be unfolded first. An unknown name gives
// an invalid index, which callers here pass on unchecked.
QModelIndex childNamed(const FileTreeModel& model, const QModelIndex& parent, const QString& name) {
    for (int row = 0; row < model.rowCount(parent); ++row)
        if (model.index(row, 0, parent).data().toString() == name) return model.index(row, 0, parent);
    return {};
}

// Without a worktree path the panel makes only its placeholder. Its tree is null then, so code
// that reaches for the tree must allow for that.
TEST_F(EditorPanelsTest, AChatWithoutAWorktreeSaysSo) {
    FileExplorerPanel panel(std::nullopt, PanelInstanceID::random(), selection, panels);
    ASSERT_NE(panel.placeholderLabel(), nullptr);
    EXPECT_EQ(panel.placeholderLabel()->text(), "No worktree yet");
    EXPECT_EQ(panel.tree(), nullptr);
}

// Counts folder readings through listings() to prove that a folder is read only when it is
// unfolded, then tells a click from a double-click by what each does to the selection and the
// panel layout.
TEST_F(EditorPanelsTest, TheExplorerUnfoldsLazilyAndClicksSelectOrOpen) {
    makeWorktree();
    const PanelInstanceID explorerID = PanelInstanceID::random();
    panels.add(PanelKind::fileExplorer, PanelSlot::left);
    FileExplorerPanel panel(dir.path.string(), explorerID, selection, panels);
    panel.resize(300, 400);
    panel.show();
    drain();
    FileTreeModel& model = *panel.model();
    const QModelIndex root = model.rootIndex();
    EXPECT_TRUE(panel.tree()->isExpanded(root));
    // Folders come first, then files, each group sorted without regard to case: by plain byte
    // order Makefile and README.md would stand before build.sh. The .git file is absent.
    EXPECT_EQ(rowNames(model, root),
              (QStringList{".github", "docs", "src", "build.sh", "config.yml", "Makefile", "README.md"}));
    // Only the root has been read so far, although three folders are visible.
    EXPECT_EQ(model.listings(), 1);

    const QModelIndex src = childNamed(model, root, "src");
    panel.activate(src);
    EXPECT_TRUE(panel.tree()->isExpanded(src));
    panel.activate(childNamed(model, src, "deep"));
    // One reading each for the root, src and src/deep makes 3.
    EXPECT_EQ(model.listings(), 3);
    // Folding src and unfolding it again reads nothing new; what was open inside comes back folded.
    panel.activate(src);
    panel.activate(src);
    EXPECT_EQ(model.listings(), 3);
    // The index is looked up again after the folding, because the rows inside src may have been
    // replaced and an index kept from before could be stale.
    const QModelIndex deep = childNamed(model, src, "deep");
    EXPECT_FALSE(panel.tree()->isExpanded(deep));
    // Folding src dropped the rows of deep, so unfolding deep has to read it once more and takes
    // the count from 3 to 4.
    EXPECT_EQ(model.rowCount(deep), 0);
    panel.activate(deep);
    EXPECT_EQ(model.listings(), 4) << "a sub-folder is read afresh once it was folded away";

    // A click selects and leaves the layout alone; a double-click also reveals an editor.
    const QModelIndex readme = childNamed(model, root, "README.md");
    // A copy of the whole layout, so the comparison after the click would show a panel added,
    // moved or removed anywhere.
    const PanelLayout before = panels.working();
    panel.activate(readme);
    EXPECT_EQ(selection.selected(), (dir.path / "README.md").string());
    EXPECT_EQ(panels.working(), before);
    ASSERT_TRUE(panel.selection().has_value());
    // This is the double-click's path: it selects the file as a click does, and also puts an
    // editor into the right slot, which was empty until now.
    panel.openInPane(childNamed(model, root, "Makefile"));
    EXPECT_EQ(selection.selected(), (dir.path / "Makefile").string());
    EXPECT_EQ(panels.working().right.size(), 1u);
    EXPECT_EQ(panels.working().right[0].kind, PanelKind::editor);
    // A folder's double-click does nothing.
    selection.setSelected(std::nullopt);
    // The selection was cleared just before, so finding it still empty shows that the folder was
    // not selected either.
    panel.openInPane(src);
    EXPECT_EQ(selection.selected(), std::nullopt);
}

// Saves four pictures of the explorer, two text sizes in two appearances, and a fifth of the panel
// without a worktree.
TEST_F(EditorPanelsTest, TheExplorerPictures) {
    makeWorktree();
    for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
        testing::ScopedTextSize textSize(size);
        for (const bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            // Built anew in each round, inside the scopes of its text size and appearance, so that
            // it is drawn with them from the start.
            FileExplorerPanel panel(dir.path.string(), PanelInstanceID::random(), selection, panels);
            panel.resize(300, 360);
            panel.show();
            drain();
            panel.activate(childNamed(*panel.model(), panel.model()->rootIndex(), "src"));
            // Opens src in the line before and selects a file here, so each picture shows an
            // unfolded folder and a selected row.
            panel.activate(childNamed(*panel.model(), panel.model()->rootIndex(), "build.sh"));
            drain();
            testing::saveViewPNG(panel, std::string("Editor/explorer-") +
                                            (size == AppTextSize::medium ? "default" : "largest") +
                                            (dark ? "-dark" : "-light"));
        }
    }
    FileExplorerPanel none(std::nullopt, PanelInstanceID::random(), selection, panels);
    none.resize(300, 200);
    testing::saveViewPNG(none, "Editor/explorer-no-worktree");
}

// The panel and its header as the workspace stacks them.
struct EditorFrame {
    // The model, selection and defaults are handed on to the widgets, so they must outlive the
    // frame.
    EditorFrame(EditorModel& editor, FileSelectionStore& selection, UserDefaults& defaults) {
        auto* column = new QVBoxLayout(&frame);
        column->setContentsMargins(0, 0, 0, 0);
        header = new EditorHeaderControls(editor, defaults, &frame);
        column->addWidget(header, 0, Qt::AlignRight);
        panel = new EditorPanel(editor, selection, "standard", &frame);
        column->addWidget(panel, 1);
        frame.resize(460, 320);
        frame.show();
    }
    // Owns the other two: the header and the panel are its children and are deleted with it, so
    // the raw pointers below hold only as long as the struct lives.
    QWidget frame;
    EditorHeaderControls* header;
    EditorPanel* panel;
};

// Goes through the reasons for showing no text: nothing selected, a file too large, bytes that are
// not UTF-8, and a folder. The symbol tells a file that can't be shown from there being no file to
// show.
TEST_F(EditorPanelsTest, TheEditorShowsTheSelectionOrWhyItCant) {
    EditorFrame view(editor, selection, defaults);
    drain();
    EXPECT_EQ(view.panel->placeholderSymbolName(), "doc.text.magnifyingglass");
    EXPECT_EQ(view.panel->placeholderLabel()->text(), "Select a file in the Files panel to open it here.");
    EXPECT_FALSE(view.header->saveButton()->isVisible());

    struct Case {
        fs::path path;
        QString sentence;
    };
    const std::string big = (dir.path / "big.log").string();
    // The sentence gives whole kilobytes of 1024 bytes, rounded down: 3,000,000 / 1024 is 2929.7,
    // shown as 2929.
    std::ofstream(big) << std::string(3'000'000, 'a');
    const std::string latin = (dir.path / "latin1.txt").string();
    // The byte E9 is an accented e in Latin-1, but in UTF-8 it must be followed by continuation
    // bytes. The line break after it makes the file invalid as UTF-8, so it counts as binary.
    std::ofstream(latin) << "caf\xE9\n";
    const std::string utf16 = (dir.path / "utf16.txt").string();
    // The length is given because the text contains zero bytes: without it the string would end at
    // the first one, after 3 of the 6 bytes.
    std::ofstream(utf16, std::ios::binary) << std::string("\xFF\xFE"
                                                          "h\0i\0",
                                                          6);
    for (const Case& c : {Case{big, "File is too large to edit (2929 KB)."},
                          Case{latin, QString::fromUtf8("Binary file \xE2\x80\x94 no text preview.")},
                          Case{utf16, QString::fromUtf8("Binary file \xE2\x80\x94 no text preview.")}}) {
        selection.setSelected(c.path.string());
        drain();
        EXPECT_EQ(view.panel->placeholderSymbolName(), "doc.questionmark") << c.path;
        EXPECT_EQ(view.panel->placeholderLabel()->text(), c.sentence) << c.path;
        EXPECT_FALSE(view.header->saveButton()->isVisible()) << c.path;
    }
    // A folder's path gets the same symbol as no selection at all, not the one for a file without
    // a preview.
    selection.setSelected(dir.path.string());
    drain();
    EXPECT_EQ(view.panel->placeholderSymbolName(), "doc.text.magnifyingglass") << "a folder shows nothing";
}

// A file chosen in a chat's worktree that a link leads out of it: the editor says where it leads and
// shows none of it.
TEST_F(EditorPanelsTest, ALinkOutOfTheWorktreeIsNamedAndNotShown) {
    // The worktree and the pretend home folder are siblings under the temporary folder, so a link
    // from one into the other really leaves the worktree.
    const fs::path worktree = dir.path / "worktree";
    const fs::path users = dir.path / "home";
    fs::create_directories(worktree);
    fs::create_directories(users / ".ssh");
    std::ofstream(users / ".ssh" / "config") << "Host private\n";
    // The target comes first and the link second.
    fs::create_symlink(users / ".ssh" / "config", worktree / "ssh-config");
    EditorFrame view(editor, selection, defaults);
    // The worktree's path goes along with the selection here, which gives the editor the boundary
    // to judge the link by. The other tests select a path alone.
    selection.setSelected((worktree / "ssh-config").string(), worktree.string());
    drain();
    EXPECT_FALSE(view.panel->showsEditing());
    EXPECT_EQ(view.panel->placeholderLabel()->text(),
              QString::fromStdString("This file is a link to " + (users / ".ssh" / "config").string() +
                                     ", outside the chat's worktree, so it is not opened here."));
    EXPECT_FALSE(view.header->saveButton()->isVisible());
    testing::saveViewPNG(view.frame, "Editor/link-out-of-the-worktree");
}

// Takes one file through edit, revert, edit and save, and checks the text in three places: the
// widget, the editor model and the disk.
TEST_F(EditorPanelsTest, TypingDirtiesRevertRestoresAndSaveWrites) {
    const std::string path = (dir.path / "a.cpp").string();
    std::ofstream(path) << "int main() {}\r\nreturn 0;\r\n";
    EditorFrame view(editor, selection, defaults);
    selection.setSelected(path);
    drain();
    ASSERT_NE(view.panel->codeEditor(), nullptr);
    CodeEditorView& code = *view.panel->codeEditor();
    // The widget shows plain line feeds while the model keeps the file's CR LF, so the two texts
    // differ even before any edit.
    EXPECT_EQ(code.toPlainText(), "int main() {}\nreturn 0;\n");
    EXPECT_FALSE(view.header->unsavedDot()->isVisible());
    EXPECT_FALSE(view.header->saveButton()->isEnabled());
    // The preview toggle is for Markdown and stays hidden for a C++ file.
    EXPECT_FALSE(view.header->previewToggle()->isVisible());

    code.setFocus();
    QTextCursor cursor = code.textCursor();
    // Position 3 is just behind "int", which is why the typed characters appear there in the
    // model's text.
    cursor.setPosition(3);
    code.setTextCursor(cursor);
    // Straight quotes and a double hyphen are what automatic typography would replace with curly
    // quotes and a dash, which would break source code.
    QTest::keyClicks(&code, "\"'--");
    drain();
    EXPECT_EQ(editor.text(), "int\"'-- main() {}\r\nreturn 0;\r\n") << "no smart quotes, CR LF kept";
    EXPECT_TRUE(view.header->unsavedDot()->isVisible());
    EXPECT_TRUE(view.header->saveButton()->isEnabled());

    view.header->revertButton()->click();
    drain();
    EXPECT_EQ(code.toPlainText(), "int main() {}\nreturn 0;\n");
    EXPECT_FALSE(view.header->unsavedDot()->isVisible());

    QTest::keyClicks(&code, "x");
    drain();
    view.header->saveButton()->click();
    drain();
    // Read in binary mode so that no line ending is translated on the way in, and the comparison
    // sees the exact bytes on disk.
    std::ifstream in(path, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    // Compared with the model's text and not with a literal, since the revert leaves open where
    // the cursor stood when the x was typed.
    EXPECT_EQ(saved, editor.text());
    EXPECT_NE(saved.find("\r\n"), std::string::npos);
    EXPECT_FALSE(view.header->unsavedDot()->isVisible());
    EXPECT_FALSE(view.panel->errorBar()->isVisible());
}

// Markdown opens in its preview, and the toggle's tooltip names what the next click will do, not
// what is showing now.
TEST_F(EditorPanelsTest, MarkdownShowsRenderedWithItsEditsAndTheToggleSwaps) {
    const std::string path = (dir.path / "NOTES.md").string();
    std::ofstream(path) << "# Title\n\nSome *text*.\n";
    EditorFrame view(editor, selection, defaults);
    selection.setSelected(path);
    drain();
    ASSERT_NE(view.panel->preview(), nullptr);
    EXPECT_EQ(view.header->previewToggle()->toolTip(), "Edit source");
    view.header->previewToggle()->click();
    drain();
    ASSERT_NE(view.panel->codeEditor(), nullptr);
    EXPECT_EQ(view.header->previewToggle()->toolTip(), "Preview rendered markdown");
    QTest::keyClicks(view.panel->codeEditor(), "More ");
    drain();
    view.header->previewToggle()->click();
    drain();
    ASSERT_NE(view.panel->preview(), nullptr);
    // Nothing was saved in between, so the preview must be drawn from the model's text with its
    // edits and not from the file.
    EXPECT_EQ(view.panel->preview()->markdown(), editor.text());
    EXPECT_NE(editor.text().find("More "), std::string::npos);
}

TEST_F(EditorPanelsTest, AFailedSaveShowsItsBarUntilTheNextLoad) {
    // The file gets a folder of its own, so that removing the folder later leaves the save no
    // place to write to.
    fs::create_directory(dir.path / "gone");
    const std::string path = (dir.path / "gone" / "f.txt").string();
    std::ofstream(path) << "one";
    EditorFrame view(editor, selection, defaults);
    selection.setSelected(path);
    drain();
    QTest::keyClicks(view.panel->codeEditor(), "x");
    drain();
    fs::remove_all(dir.path / "gone");
    view.header->saveButton()->click();
    drain();
    EXPECT_TRUE(view.panel->errorBar()->isVisible());
    EXPECT_EQ(view.panel->errorBar()->text(), "Save failed: No such file or directory.");
    testing::saveViewPNG(view.frame, "Editor/editor-save-failed");
    // Selecting nothing in between makes the second selection of the same path a change, so the
    // editor loads again.
    selection.setSelected(std::nullopt);
    drain();
    // The file no longer exists by now. The load cannot bring its text back, yet it still takes
    // the old save's message away.
    selection.setSelected(path);
    drain();
    EXPECT_FALSE(view.panel->errorBar()->isVisible());
}

// Saves twenty pictures: five states, each in two text sizes and two appearances.
TEST_F(EditorPanelsTest, TheEditorPictures) {
    const std::string markdown = (dir.path / "README.md").string();
    std::ofstream(markdown) << "# Editor\n\nA *rendered* preview with `code` and a list:\n\n- one\n- two\n";
    const std::string latin = (dir.path / "latin1.txt").string();
    std::ofstream(latin) << "caf\xE9\n";
    // Each pair is the picture's name and the file to select. The empty path stands for no
    // selection, and the Latin-1 file shows the placeholder.
    const std::pair<std::string, std::string> states[] = {
        {"code", editorFixture("Greeter.swift").string()}, {"markdown", markdown}, {"readonly", latin},
        {"unsaved", editorFixture("counter.rs").string()}, {"empty", ""},
    };
    for (const AppTextSize size : {AppTextSize::medium, AppTextSize::xxLarge}) {
        testing::ScopedTextSize textSize(size);
        for (const bool dark : {false, true}) {
            testing::ScopedAppearance appearance(dark);
            for (const auto& [name, path] : states) {
                // Each picture has its own model and selection, so the edit typed for one state
                // cannot reach the next. They are declared before the frame and so outlive it.
                EditorModel model;
                FileSelectionStore files;
                EditorFrame view(model, files, defaults);
                files.setSelected(path.empty() ? std::nullopt : std::optional<std::string>(path));
                drain();
                if (name == "unsaved") {
                    QTest::keyClicks(view.panel->codeEditor(), "// edited ");
                    drain();
                }
                testing::saveViewPNG(view.frame, "Editor/editor-" + name + "-" +
                                                     (size == AppTextSize::medium ? "default" : "largest") +
                                                     (dark ? "-dark" : "-light"));
            }
        }
    }
}

// Uses a text just under the colouring limit, so that one keystroke's cost shows on a large file
// and a few more characters reach the limit.
TEST_F(EditorPanelsTest, AKeystrokeRecoloursItsLineAndTheLimitSwitchesColouringOff) {
    std::string text;
    // Stops at the first line that reaches 199,000 characters. Lines are 25 to 28 characters long
    // with their line break, so this gives 7,147 lines and 199,006 characters.
    for (int i = 0; text.size() < 199'000; ++i)
        text += "int value" + std::to_string(i) + " = 42; // line\n";
    CodeEditorView code(LanguageSyntax::cLike(), ColorVisionMode::standard, 12, nullptr);
    code.setBoundText(QString::fromStdString(text));
    code.resize(400, 300);
    drain();
    ASSERT_TRUE(code.coloured());
    SyntaxHighlighter& highlighter = *code.highlighter();
    QTextCursor cursor(code.document()->findBlockByNumber(code.document()->blockCount() / 2));
    highlighter.resetCount();
    cursor.insertText("x");
    // The line's state at its end is the same as before the keystroke, so colouring stops there
    // and leaves the other lines alone.
    EXPECT_EQ(highlighter.blocksColoured(), 1);
    // Opening a block comment recolours the lines after it, as far as the state changes.
    highlighter.resetCount();
    // The text ends in a line break, so the last block is empty and this is the last but one line
    // of code. An open comment there changes it, the line after it and the empty block, which
    // makes at least 3.
    QTextCursor last(code.document()->lastBlock().previous().previous());
    last.insertText("/*");
    EXPECT_GE(highlighter.blocksColoured(), 3);

    // characterCount() also counts the separator that Qt keeps at the document's end, so one is
    // taken off to get the text's own length.
    const int length = code.document()->characterCount() - 1;
    QTextCursor end(code.document());
    end.movePosition(QTextCursor::End);
    end.insertText(QString(CodeEditorView::colourLimit - length, 'a'));
    EXPECT_TRUE(code.coloured()) << "exactly the limit is coloured";
    end.insertText("a");
    EXPECT_FALSE(code.coloured());
    // The first line is far from the edit, so this shows that crossing the limit takes the colours
    // off the whole document and leaves no old ones behind.
    EXPECT_TRUE(code.document()->firstBlock().layout()->formats().isEmpty());
    // Back at exactly the limit, the document is coloured again without being reloaded.
    end.deletePreviousChar();
    EXPECT_TRUE(code.coloured());
    EXPECT_FALSE(code.document()->firstBlock().layout()->formats().isEmpty());
}

// Covers how panels get their stores: the host passes on the environment it was given, and without
// one it makes neither the explorer nor the editor.
TEST_F(EditorPanelsTest, ThePanelHostMakesTheExplorerAndEditorFromTheEnvironmentItIsGiven) {
    makeWorktree();
    QWidget window;
    PanelEnvironment environment(selection, editor, panels, defaults);
    Session session;
    session.worktreePath = dir.path.string();
    PanelHost explorer(PanelInstance::make(PanelKind::fileExplorer), &session, &window, nullptr,
                       &environment);
    // The cast gives null for any other kind of widget, so this checks which panel was made and
    // not merely that there is one.
    EXPECT_NE(qobject_cast<FileExplorerPanel*>(explorer.content()), nullptr);
    PanelHost editorHost(PanelInstance::make(PanelKind::editor), &session, &window, nullptr, &environment);
    auto* editorPanel = qobject_cast<EditorPanel*>(editorHost.content());
    ASSERT_NE(editorPanel, nullptr);
    // The open code follows the colour-vision setting as it changes.
    selection.setSelected((dir.path / "src" / "main.cpp").string());
    drain();
    ASSERT_NE(editorPanel->codeEditor(), nullptr);
    EXPECT_EQ(editorPanel->codeEditor()->colorVision(), ColorVisionMode::standard);
    defaults.set("morvane.colorVision", std::string("tritanopia"));
    // The event loop is not drained between the change and this check, so the editor has to follow
    // the setting within the call that sets it.
    EXPECT_EQ(editorPanel->codeEditor()->colorVision(), ColorVisionMode::tritanopia);
    defaults.set("morvane.colorVision", std::string("sepia"));
    EXPECT_EQ(editorPanel->codeEditor()->colorVision(), ColorVisionMode::standard)
        << "an unknown word is standard";
    // The header's buttons work on the same editor.
    std::unique_ptr<QWidget> accessory(
        EditorPanels::makeHeaderAccessory(PanelInstance::make(PanelKind::editor), &environment, nullptr));
    // Made without a parent, so the unique_ptr above is its only owner.
    EXPECT_NE(qobject_cast<EditorHeaderControls*>(accessory.get()), nullptr);
    // Without an environment there is no editor to control, and the caller gets null in place of a
    // header.
    EXPECT_EQ(EditorPanels::makeHeaderAccessory(PanelInstance::make(PanelKind::editor), nullptr, nullptr),
              nullptr);

    // Not given one, the host keeps its stand-in, also inside a window whose root holds one:
    // nothing is looked up among its ancestors.
    PanelHost alone(PanelInstance::make(PanelKind::fileExplorer), &session);
    EXPECT_NE(alone.placeholderLabel(), nullptr);
    // Not a leak: the window is its parent and deletes it. It is there to be found, so the next
    // host would show a real editor if it searched its ancestors.
    new PanelEnvironment(selection, editor, panels, defaults, &window);
    PanelHost ungiven(PanelInstance::make(PanelKind::editor), &session, &window);
    EXPECT_NE(ungiven.placeholderLabel(), nullptr);
}

} // namespace
} // namespace morvane
