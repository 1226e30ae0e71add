/*
 * Checks the form that adds a project, first as a plain function from folder and name to a request
 * or an error sentence, then as a live dialog driven by key strokes and clicks. Each fixture test
 * starts with a loaded shell rig, a git repository called lexer on branch trunk and a shown sheet.
 * Input goes in through type() and setMode(); confirm() presses the add button and waits for the
 * store's answer. The checks then read the sheet's widgets, the store's projects and the disk.
 * open() swaps in a new sheet while store and settings stay, which is how a second add meets the
 * first.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <variant>

#include "Foundation/UserDefaults.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/GitRunner.h"
#include "MorvaneCore/Git/ProjectCloner.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "QtSupport/ShellTestRig.h"
#include "Support/GitDaemon.h"
#include "Views/AddProjectRequest.h"
#include "Views/AddProjectSheet.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ShellTestRig;

TEST(AddProjectRequest, NeedsAnExistingFolderAndNamesTheProjectAfterIt) {
    testing::TempDir dir;
    fs::create_directories(dir.path / "lexer" / "src");
    const std::string lexer = (dir.path / "lexer").string();
    GitRunner().checked({"init", "-q"}, lexer);
    fs::create_directories(dir.path / "empty");
    const std::string empty = (dir.path / "empty").string();
    dir.write("file.txt", "not a folder");
    // The alternative held by expected says which outcome a case wants: the request, or the
    // sentence shown to the user.
    struct Case {
        std::string folder, name;
        std::variant<AddProjectRequest, std::string> expected;
    };
    // Blanks around both inputs are dropped: two spaces count as no folder, and " Lexer " becomes
    // "Lexer". An empty name falls back to the last part of the path, so lexer/src gives "src".
    // That case also shows that a folder inside a repository is accepted and kept as the root,
    // without climbing to the repository's top. A trailing slash is cut from the root path.
    const std::vector<Case> cases = {
        {"  ", "", std::string("Choose a folder to add.")},
        {lexer + "/missing", "", "There is no folder at " + lexer + "/missing."},
        {(dir.path / "file.txt").string(), "",
         "There is no folder at " + (dir.path / "file.txt").string() + "."},
        {empty, "Empty",
         empty + " is not a git repository: choose a repository's folder, or make one with git init there or "
                 "with New and \u201cCreate git repo\u201d."},
        {lexer, "", AddProjectRequest{"lexer", lexer}},
        {lexer + "/src", "", AddProjectRequest{"src", lexer + "/src"}},
        {lexer + "/", " Lexer ", AddProjectRequest{"Lexer", lexer}},
    };
    for (const Case& c : cases) {
        const auto got = addProjectRequest(c.folder, c.name);
        // Fatal on purpose: with different alternatives, the std::get calls below would throw
        // instead of reporting the folder.
        ASSERT_EQ(got.index(), c.expected.index()) << c.folder;
        if (const auto* error = std::get_if<std::string>(&got)) {
            EXPECT_EQ(*error, std::get<std::string>(c.expected));
        } else {
            EXPECT_EQ(std::get<AddProjectRequest>(got).name, std::get<AddProjectRequest>(c.expected).name);
            EXPECT_EQ(std::get<AddProjectRequest>(got).rootPath,
                      std::get<AddProjectRequest>(c.expected).rootPath);
        }
    }
}

class AddProjectSheetTest : public ::testing::Test {
protected:
    using Mode = AddProjectSheet::Mode;

    // The rig is built and loaded before open(), since the sheet is constructed from its store.
    // The branch is called trunk because the form starts with main: a project that ends up on
    // trunk proves that the typed branch was used.
    void SetUp() override {
        rig.build();
        rig.load();
        repo = rig.folder.path / "lexer";
        fs::create_directories(repo);
        GitRunner git;
        git.checked({"init", "-q", "-b", "trunk"}, repo.string());
        open();
    }
    void TearDown() override {
        // The sheet was given the rig's store and registry, so it is destroyed before the rig is
        // torn down.
        sheet.reset();
        rig.tearDown();
    }
    void open() {
        // Replaces the current sheet, so widget pointers taken from the old one are dead after
        // this call. The new sheet is constructed before the assignment destroys the old one, and
        // for a moment both exist.
        sheet = std::make_unique<AddProjectSheet>(rig.sharedStore(), rig.store().projectRegistry(), defaults);
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    }
    // As the user types: the field's old text replaced.
    static void type(QLineEdit* field, const std::string& text) {
        // Selecting everything lets the first key replace the old text. Key events also make the
        // field emit textEdited, which setText() does not, and the sheet sees the text grow by one
        // character at a time. An empty text has no key to send, so Backspace removes the
        // selection instead.
        field->selectAll();
        if (text.empty())
            QTest::keyClick(field, Qt::Key_Backspace);
        else
            QTest::keyClicks(field, QString::fromStdString(text));
    }
    // Confirms and waits for the store's answer.
    bool confirm() {
        // The spy is connected before the click, or an answer given during the click itself would
        // be missed.
        QSignalSpy finished(sheet.get(), &AddProjectSheet::finishedAdding);
        // A disabled button swallows the click, and the wait below would then run out without an
        // answer; this check names the cause.
        EXPECT_TRUE(sheet->addButton()->isEnabled());
        QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
        EXPECT_TRUE(testing::processEventsUntil([&] { return finished.count() == 1; }));
        // The count is tested again because a failed EXPECT does not stop the function, and at(0)
        // needs a recorded signal. The signal's first argument tells whether the project was
        // added, so false stands for a refusal as well as for no answer.
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }
    // Fills every field of Existing, so the outcome does not hang on what the sheet fills in by
    // itself. Used for refusals too: callers check the returned value.
    bool submitExisting(const std::string& folder) {
        sheet->setMode(Mode::existing);
        type(sheet->folderField(), folder);
        type(sheet->nameField(), "lexer");
        type(sheet->defaultBranchField(), "trunk");
        return confirm();
    }

    // The order of these members matters: defaults is initialised from rig.settings and needs rig
    // to be constructed first, and sheet comes last so that it is destroyed before the things it
    // was given.
    ShellTestRig rig;
    UserDefaults defaults{rig.settings};
    fs::path repo;
    std::unique_ptr<AddProjectSheet> sheet;
};

TEST_F(AddProjectSheetTest, OpensOnNewAndOffersControlOnlyWithTheContainerService) {
    EXPECT_EQ(sheet->fields().mode, Mode::create);
    EXPECT_TRUE(sheet->modeButton(Mode::create)->isChecked());
    EXPECT_EQ(sheet->nameField()->placeholderText(), "Project name");
    EXPECT_EQ(sheet->folderField()->accessibleName(), "Parent folder");
    EXPECT_TRUE(sheet->createGitRepoToggle()->isChecked());
    EXPECT_EQ(sheet->addButton()->text(), "Create");
    // Nothing has been typed yet, so there is neither a name nor a parent folder to create in.
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    EXPECT_FALSE(sheet->controlToggle()->isEnabled());
    EXPECT_TRUE(sheet->controlNote()->isVisible());
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->width(), AddProjectSheet::sheetWidth);
    testing::saveViewPNG(*sheet, "add-project-sheet-new");

    // The service switched on elsewhere: the toggle comes on at once.
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    // No events are processed between the setting and this check, so the sheet has to react within
    // the set() call.
    EXPECT_TRUE(sheet->controlToggle()->isEnabled());
    EXPECT_FALSE(sheet->controlNote()->isVisible());
    QTest::mouseClick(sheet->controlToggle(), Qt::LeftButton);
    type(sheet->nameField(), "My App");
    // The folder's name is made from the project's: "My App" becomes my-app, placed under the
    // Control base instead of a parent folder.
    EXPECT_EQ(sheet->previewLabel()->accessibleName().toStdString(),
              "Destination: " + ProjectCloner::controlBase() + "/my-app");
    EXPECT_FALSE(sheet->folderField()->isVisible());
    EXPECT_TRUE(sheet->addButton()->isEnabled()) << "a Control project needs no folder";
    testing::saveViewPNG(*sheet, "add-project-sheet-control");

    // Switched off again: Control has no effect and the folder is needed.
    defaults.set(ContainerServiceSettings::serviceEnabledKey, false);
    // The toggle was left on and no folder was ever typed. With the service off the form falls
    // back to needing one, so the field returns and the button goes dead although the name is
    // still there.
    EXPECT_TRUE(sheet->folderField()->isVisible());
    EXPECT_FALSE(sheet->addButton()->isEnabled());

    // Control by default opens a new sheet with the toggle on.
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    defaults.set(ContainerServiceSettings::controlByDefaultKey, true);
    // Nobody has clicked this sheet's toggle, so its checked state must come from the setting.
    open();
    EXPECT_TRUE(sheet->fields().morvaneControl);
    EXPECT_TRUE(sheet->controlToggle()->isChecked());
}

TEST_F(AddProjectSheetTest, ModesShareTheirValuesAndTheChooserNamesOnlyExistingProjects) {
    type(sheet->nameField(), "Parser");
    // Answers in place of a folder dialog, which would wait for a user. The lambda reads repo when
    // the button is clicked.
    sheet->setFolderChooser([&] { return QString::fromStdString(repo.string()); });
    // The button is found as the first push button under the folder field's parent widget, so this
    // relies on the field sharing a parent with its chooser and on no other push button coming
    // before it there.
    QTest::mouseClick(sheet->folderField()->parentWidget()->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_EQ(sheet->folderField()->text().toStdString(), repo.string());
    EXPECT_EQ(sheet->nameField()->text(), "Parser") << "choosing in New changes only the folder";
    sheet->setMode(Mode::clone);
    EXPECT_EQ(sheet->nameField()->text(), "Parser");
    EXPECT_EQ(sheet->addButton()->text(), "Clone");
    type(sheet->gitURLField(), "https://example.invalid/team/app.git");
    sheet->setMode(Mode::existing);
    EXPECT_EQ(sheet->nameField()->text(), "Parser") << "the name typed in New";
    EXPECT_EQ(sheet->defaultBranchField()->text(), "main");
    // Existing has no Control toggle and the accessor returns null there, so a caller must look at
    // the mode before clicking it.
    EXPECT_EQ(sheet->controlToggle(), nullptr);

    // Emptying the name makes room for the chooser: the next choice fills in lexer, the last part
    // of the chosen path, where "Parser" would have stayed.
    type(sheet->nameField(), "");
    const auto choose = sheet->folderField()->parentWidget()->findChild<QPushButton*>();
    ASSERT_NE(choose, nullptr);
    EXPECT_EQ(choose->text(), "Choose\u2026");
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_EQ(sheet->folderField()->text().toStdString(), repo.string());
    EXPECT_EQ(sheet->nameField()->text(), "lexer");
    // Back in Clone, the URL typed there earlier is still present, and the folder is the one
    // chosen in Existing: the modes read the same values.
    sheet->setMode(Mode::clone);
    EXPECT_EQ(sheet->gitURLField()->text(), "https://example.invalid/team/app.git");
    EXPECT_EQ(sheet->folderField()->text().toStdString(), repo.string());
}

TEST_F(AddProjectSheetTest, AddsAnExistingRepositoryOnTheTypedBranch) {
    sheet->setMode(Mode::existing);
    testing::saveViewPNG(*sheet, "add-project-sheet");
    ASSERT_TRUE(submitExisting(repo.string()));
    ASSERT_EQ(rig.store().projects().size(), 1u);
    EXPECT_EQ(rig.store().projects().front().name, "lexer");
    // The store keeps the resolved path. The temporary folder may be reached through a symbolic
    // link, so the expected path is resolved as well before the comparison.
    EXPECT_EQ(rig.store().projects().front().rootPath, fs::canonical(repo).string());
    EXPECT_EQ(rig.store().projects().front().defaultBranch, GitRef("trunk"));
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
}

// A path typed or pasted into "Existing" names the project as a chosen folder does, so that Add is
// ready without a name typed; a name the user types stays.
TEST_F(AddProjectSheetTest, ATypedRepositoryPathNamesTheProjectAndReadiesAdd) {
    sheet->setMode(Mode::existing);
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    // The sheet sees every prefix of this path on the way, yet the name has to end as the whole
    // last part, lexer.
    type(sheet->folderField(), repo.string());
    EXPECT_EQ(sheet->nameField()->text(), "lexer");
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    testing::saveViewPNG(*sheet, "add-project-sheet-typed-path");
    type(sheet->nameField(), "Lexer tools");
    // This folder is never created; the step is about the name alone. The real repository is typed
    // again before confirm(), which would otherwise be refused.
    type(sheet->folderField(), (repo.parent_path() / "elsewhere").string());
    EXPECT_EQ(sheet->nameField()->text(), "Lexer tools");
    type(sheet->folderField(), repo.string());
    ASSERT_TRUE(confirm());
    ASSERT_EQ(rig.store().projects().size(), 1u);
    EXPECT_EQ(rig.store().projects().front().name, "Lexer tools");
}

// A name filled in from a first folder, chosen or typed, is a name like the user's: a second
// folder leaves it as it is.
TEST_F(AddProjectSheetTest, ANameFilledInFromAFirstFolderStaysForASecondOne) {
    sheet->setMode(Mode::existing);
    const fs::path other = repo.parent_path() / "elsewhere";
    // Captured by reference below, so assigning a new path changes what the next click returns
    // without setting another chooser.
    QString chosen = QString::fromStdString(repo.string());
    sheet->setFolderChooser([&] { return chosen; });
    QPushButton* choose = sheet->folderField()->parentWidget()->findChild<QPushButton*>();
    ASSERT_NE(choose, nullptr);
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_EQ(sheet->nameField()->text(), "lexer");
    chosen = QString::fromStdString(other.string());
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_EQ(sheet->folderField()->text().toStdString(), other.string());
    EXPECT_EQ(sheet->nameField()->text(), "lexer") << "a second chosen folder";
    type(sheet->folderField(), (repo.parent_path() / "third").string());
    EXPECT_EQ(sheet->nameField()->text(), "lexer") << "a path typed after a chosen folder";

    // Typed into an empty name, then the typing over (the field left): the next path leaves it.
    type(sheet->nameField(), "");
    type(sheet->folderField(), repo.string());
    EXPECT_EQ(sheet->nameField()->text(), "lexer");
    // type() neither presses Return nor moves the focus, so the end of the edit is signalled by
    // hand. From here on the filled-in name counts as settled, and the next path must not replace
    // it.
    Q_EMIT sheet->folderField()->editingFinished();
    type(sheet->folderField(), other.string());
    EXPECT_EQ(sheet->nameField()->text(), "lexer") << "a second typed path";
    testing::saveViewPNG(*sheet, "add-project-sheet-second-folder");
}

TEST_F(AddProjectSheetTest, ShowsItsErrorsInTheSheet) {
    // The missing folder lies inside a real repository, and it is still refused: the folder itself
    // has to exist.
    EXPECT_FALSE(submitExisting((repo / "missing").string()));
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text().toStdString(),
              "There is no folder at " + (repo / "missing").string() + ".");
    EXPECT_TRUE(rig.store().projects().empty()) << "nothing registered for a folder that is not there";

    // An empty folder is no repository: refused in the sheet, with what to do instead.
    const fs::path plain = rig.folder.path / "notes";
    fs::create_directories(plain);
    EXPECT_FALSE(submitExisting(plain.string()));
    // This sentence carries the resolved path, whereas the one for a missing folder repeats the
    // path as typed. fs::canonical throws for a path that does not exist, so it is called after
    // the folder is made.
    EXPECT_EQ(
        sheet->errorLabel()->text().toStdString(),
        fs::canonical(plain).string() +
            " is not a git repository: choose a repository's folder, or make one with git init there or "
            "with New and \u201cCreate git repo\u201d.");
    EXPECT_TRUE(rig.store().projects().empty()) << "nothing registered for a folder without a repository";
    // The sheet grows to the whole sentence, above the buttons.
    ASSERT_TRUE(testing::processEventsUntil([&] {
        // heightForWidth gives the height the wrapped sentence needs at the label's present width,
        // so a shorter label would cut it off. Layout settles over several turns of the event
        // loop, hence the wait. The two geometries are relative to their parent widgets, so
        // comparing them holds as long as label and button share one.
        QLabel* error = sheet->errorLabel();
        return error->height() >= error->heightForWidth(error->width()) &&
               error->geometry().bottom() < sheet->addButton()->geometry().top();
    })) << sheet->height()
        << " " << sheet->sizeHint().height() << " label " << sheet->errorLabel()->geometry().bottom()
        << " button " << sheet->addButton()->geometry().top();
    testing::saveViewPNG(*sheet, "add-project-sheet-not-a-repository");

    ASSERT_TRUE(submitExisting(repo.string()));
    // The first add closed its sheet as accepted, so the second try needs a new one on the same
    // store, which by now holds lexer.
    open();
    EXPECT_FALSE(submitExisting(repo.string())) << "the same repository twice";
    EXPECT_EQ(sheet->errorLabel()->text().toStdString(), "\u201Clexer\u201D already uses that repository.");
    EXPECT_EQ(rig.store().lastError(), std::nullopt) << "the sheet shows it; the banner need not";
    // The message can contain typed paths and names. As plain text, a "<" in them is shown as it
    // is and not read as markup.
    EXPECT_EQ(sheet->errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(sheet->isVisible()) << "the sheet stays open";
    EXPECT_EQ(sheet->nameField()->text(), "lexer") << "with what was typed";
    testing::saveViewPNG(*sheet, "add-project-sheet-error");
}

// Existing's fields keep their names once typed into, and one failed add after another leaves
// the sheet as tall as the first one did.
TEST_F(AddProjectSheetTest, ExistingNamesItsFieldsAndErrorsDoNotGrowTheSheet) {
    sheet->setMode(Mode::existing);
    // The picked mode is drawn in the selection's colours, the others in the buttons'.
    const QColor selected = sheet->palette().color(QPalette::Highlight);
    // Comparing the two truth values checks both directions at once: the picked mode must have the
    // selection's colour, and the other two must not.
    for (const Mode mode : {Mode::create, Mode::existing, Mode::clone})
        EXPECT_EQ(sheet->modeButton(mode)->palette().color(QPalette::Button) == selected,
                  mode == Mode::existing)
            << static_cast<int>(mode);
    testing::saveViewPNG(*sheet, "AddProjectSheet/existing");
    const std::vector<std::pair<QString, QLineEdit*>> named{
        {QStringLiteral("Repository path"), sheet->folderField()},
        {QStringLiteral("Name"), sheet->nameField()},
        {QStringLiteral("Default branch"), sheet->defaultBranchField()}};
    for (const auto& [text, field] : named) {
        SCOPED_TRACE(text.toStdString());
        QLabel* label = nullptr;
        // Only visible labels count, so one with the same text that is hidden at the moment cannot
        // be taken for the field's label.
        for (QLabel* candidate : sheet->findChildren<QLabel*>())
            if (candidate->text() == text && candidate->isVisible()) label = candidate;
        ASSERT_NE(label, nullptr) << "no label names the field";
        // The buddy ties the label to its field, which is what gives the field a name for
        // assistive tools beyond standing near it.
        EXPECT_EQ(label->buddy(), field);
        // y() alone is relative to each widget's own parent, so both corners are mapped to the
        // sheet before they are compared.
        EXPECT_LT(label->mapTo(sheet.get(), QPoint(0, 0)).y(), field->mapTo(sheet.get(), QPoint(0, 0)).y())
            << "the label stands above its field";
    }
    // Waits until the height matches the size hint, then returns the height even if the wait ran
    // out, so a sheet that never settles shows up in the comparison below.
    const auto settledHeight = [&] {
        testing::processEventsUntil([&] { return sheet->height() == sheet->sizeHint().height(); });
        return sheet->height();
    };
    // Index 0 is measured before any error is shown, so the first message may not make the sheet
    // taller either. Each later index is the number of the failed add.
    std::vector<int> heights{settledHeight()};
    // The folder names differ in length and "missing" comes back after another error, so longer,
    // shorter and repeated sentences must all leave the height alone.
    for (const std::string missing : {"missing", "missing-as-well", "missing", "gone"}) {
        EXPECT_FALSE(submitExisting((repo / missing).string()));
        ASSERT_TRUE(sheet->errorLabel()->isVisible());
        heights.push_back(settledHeight());
    }
    for (std::size_t i = 1; i < heights.size(); ++i)
        EXPECT_EQ(heights[i], heights[0]) << "error " << i << " changed the sheet's height";
    testing::saveViewPNG(*sheet, "AddProjectSheet/existing-after-errors");
}

// The project keeps the typed name "My App" while its folder is called my-app. The .git folder
// comes from the repository toggle, which is on in a new sheet.
TEST_F(AddProjectSheetTest, CreatesANewRepositoryInTheParentFolder) {
    const fs::path parent = rig.folder.path / "work";
    fs::create_directories(parent);
    type(sheet->nameField(), "My App");
    type(sheet->folderField(), parent.string());
    EXPECT_EQ(sheet->previewLabel()->accessibleName().toStdString(),
              "Creates: " + parent.string() + "/my-app");
    ASSERT_TRUE(confirm());
    ASSERT_EQ(rig.store().projects().size(), 1u);
    EXPECT_EQ(rig.store().projects().front().name, "My App");
    EXPECT_TRUE(fs::exists(parent / "my-app" / ".git")) << "initialised as a git repository";

    // The same folder again: the store refuses, the sheet keeps the form.
    open();
    type(sheet->nameField(), "My App");
    type(sheet->folderField(), parent.string());
    EXPECT_FALSE(confirm());
    EXPECT_EQ(sheet->errorLabel()->text().toStdString(),
              "Can't create: \u201C" + (parent / "my-app").string() + "\u201D already exists.");
    EXPECT_EQ(sheet->folderField()->text().toStdString(), parent.string());
    EXPECT_EQ(rig.store().projects().size(), 1u);
}

TEST_F(AddProjectSheetTest, ClonesARepositoryAndHoldsBothButtonsWhileACloneRuns) {
    GitRunner git;
    // The identity is passed on the command line so that the commit does not depend on the git
    // settings of the machine, and --allow-empty is needed because the repository has no files.
    git.checked({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "--allow-empty",
                 "-m", "first"},
                repo.string());
    const fs::path into = rig.folder.path / "clones";
    fs::create_directories(into);
    // A typed URL may use only network transports: the repository is served over git://.
    const testing::GitDaemon daemon(rig.folder.path);
    sheet->setMode(Mode::clone);
    type(sheet->gitURLField(), daemon.url("lexer"));
    type(sheet->folderField(), into.string());
    ASSERT_TRUE(confirm());
    ASSERT_EQ(rig.store().projects().size(), 1u);
    EXPECT_EQ(rig.store().projects().front().name, "lexer") << "named after the clone's folder";
    EXPECT_TRUE(fs::exists(into / "lexer" / ".git"));

    open();
    sheet->setMode(Mode::clone);
    type(sheet->gitURLField(), daemon.url("lexer"));
    type(sheet->folderField(), into.string());
    // The flag is set by hand instead of starting a real clone, which could end before the checks.
    // The fields are filled in first, so a disabled Clone button is due to the running clone, and
    // it can come back once the flag is cleared.
    rig.store().projectRegistry().stateForTesting().setCloning(true);
    testing::drainEvents();
    EXPECT_TRUE(sheet->cloningIndicator()->isVisible());
    EXPECT_FALSE(sheet->cancelButton()->isEnabled());
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    testing::saveViewPNG(*sheet, "add-project-sheet-cloning");
    // QDialog answers Escape with reject(), without going through the Cancel button, so disabling
    // that button does not cover the key.
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible()) << "Escape cancels no more than the button would";
    rig.store().projectRegistry().stateForTesting().setCloning(false);
    testing::drainEvents();
    EXPECT_FALSE(sheet->cloningIndicator()->isVisible());
    EXPECT_TRUE(sheet->addButton()->isEnabled());
}

// A URL that would run a command, read this computer's own files or pass for an option is
// refused by the store and real git; the sheet says why and nothing is cloned.
TEST_F(AddProjectSheetTest, AURLOutsideTheNetworkTransportsIsRefusedWithTheReason) {
    const fs::path into = rig.folder.path / "clones";
    fs::create_directories(into);
    // The last two URLs carry a touch of this path. If either were run as a command the file would
    // appear, so its absence shows that nothing was executed.
    const fs::path marker = rig.folder.path / "ran";
    const std::string onlyNetwork = "\u201d: only an https, ssh or git URL can be cloned.";
    struct Case {
        std::string url;
        std::string sentence;
    };
    // The first three are refused for their transport; a bare path counts as one too. In git's ext
    // transport "% " is a space inside an argument, so sh -c would get "touch" and the path as one
    // command. The last one looks like an option and gets a different sentence, which says that it
    // is not a git URL.
    const std::vector<Case> cases{
        {"file://" + repo.string(), "Can't clone \u201cfile://" + repo.string() + onlyNetwork},
        {repo.string(), "Can't clone \u201c" + repo.string() + onlyNetwork},
        {"ext::sh -c touch% " + marker.string(),
         "Can't clone \u201cext::sh -c touch% " + marker.string() + onlyNetwork},
        {"--upload-pack=touch " + marker.string(),
         "Clone failed: \u201c--upload-pack=touch " + marker.string() + "\u201d is not a git URL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A new sheet for each URL, so an error left by the previous one cannot pass for this
        // one's.
        open();
        sheet->setMode(Mode::clone);
        type(sheet->gitURLField(), c.url);
        type(sheet->folderField(), into.string());
        EXPECT_FALSE(confirm());
        EXPECT_EQ(sheet->errorLabel()->text().toStdString(), c.sentence);
        EXPECT_TRUE(fs::is_empty(into));
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(rig.store().projects().empty());
    }
    testing::saveViewPNG(*sheet, "add-project-sheet-clone-refused");
}

TEST_F(AddProjectSheetTest, EachModeInBothAppearances) {
    // The Control toggle can be clicked only while the service is on. Control by default is not
    // set here, so each sheet opens with the toggle off and one click turns it on.
    defaults.set(ContainerServiceSettings::serviceEnabledKey, true);
    for (const bool dark : {false, true}) {
        testing::ScopedAppearance appearance(dark);
        for (const Mode mode : {Mode::create, Mode::existing, Mode::clone}) {
            // Opened while the appearance is in force, so each of the six pictures shows a sheet
            // built in that appearance.
            open();
            sheet->setMode(mode);
            if (mode != Mode::existing) QTest::mouseClick(sheet->controlToggle(), Qt::LeftButton);
            type(sheet->nameField(), "My App");
            if (mode == Mode::clone) type(sheet->gitURLField(), "https://example.invalid/team/app.git");
            // With Control on, New and Clone need no folder, so a name, and for Clone a URL, is
            // enough. Existing has no Control and no folder was typed, so its button is left out
            // of the check.
            EXPECT_TRUE(sheet->addButton()->isEnabled() || mode == Mode::existing);
            testing::saveViewPNG(*sheet, "AddProject/" + std::string(AddProjectForm::segmentTitle(mode)) +
                                             (dark ? "-dark" : "-light"));
        }
    }
}

} // namespace
} // namespace morvane
