#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <variant>

#include "MorvaneCore/Git/GitRunner.h"
#include "QtSupport/ShellTestRig.h"
#include "Views/AddProjectRequest.h"
#include "Views/AddProjectSheet.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ShellTestRig;

TEST(AddProjectRequest, NeedsAnExistingFolderAndNamesTheProjectAfterIt) {
    testing::TempDir dir;
    fs::create_directories(dir.path / "lexer");
    const std::string lexer = (dir.path / "lexer").string();
    dir.write("file.txt", "not a folder");
    struct Case {
        std::string folder, name;
        std::variant<AddProjectRequest, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  ", "", std::string("Choose a folder to add.")},
        {lexer + "/missing", "", "There is no folder at " + lexer + "/missing."},
        {(dir.path / "file.txt").string(), "",
         "There is no folder at " + (dir.path / "file.txt").string() + "."},
        {lexer, "", AddProjectRequest{"lexer", lexer}},
        {lexer + "/", " Lexer ", AddProjectRequest{"Lexer", lexer}},
    };
    for (const Case& c : cases) {
        const auto got = addProjectRequest(c.folder, c.name);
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
    void SetUp() override {
        rig.build();
        rig.load();
        repo = rig.folder.path / "lexer";
        fs::create_directories(repo);
        GitRunner git;
        git.checked({"init", "-q", "-b", "trunk"}, repo.string());
        sheet = std::make_unique<AddProjectSheet>(rig.sharedStore());
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    }
    void TearDown() override {
        sheet.reset();
        rig.tearDown();
    }
    bool submit(const std::string& folder) {
        QSignalSpy finished(sheet.get(), &AddProjectSheet::finishedAdding);
        sheet->folderField()->setText(QString::fromStdString(folder));
        QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
        EXPECT_TRUE(testing::processEventsUntil([&] { return finished.count() == 1; }));
        return finished.count() == 1 && finished.at(0).at(0).toBool();
    }

    ShellTestRig rig;
    fs::path repo;
    std::unique_ptr<AddProjectSheet> sheet;
};

TEST_F(AddProjectSheetTest, AddsTheFolderOnItsCheckedOutBranch) {
    testing::saveViewPNG(*sheet, "add-project-sheet");
    ASSERT_TRUE(submit(repo.string()));
    ASSERT_EQ(rig.store().projects().size(), 1u);
    EXPECT_EQ(rig.store().projects().front().name, "lexer");
    EXPECT_EQ(rig.store().projects().front().rootPath, fs::canonical(repo).string());
    EXPECT_EQ(rig.store().projects().front().defaultBranch, GitRef("trunk"));
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
}

TEST_F(AddProjectSheetTest, ShowsItsErrorsInTheSheet) {
    EXPECT_FALSE(submit((repo / "missing").string()));
    EXPECT_TRUE(sheet->errorLabel()->isVisible());
    EXPECT_EQ(sheet->errorLabel()->text().toStdString(),
              "There is no folder at " + (repo / "missing").string() + ".");

    ASSERT_TRUE(submit(repo.string()));
    sheet = std::make_unique<AddProjectSheet>(rig.sharedStore());
    sheet->show();
    EXPECT_FALSE(submit(repo.string())) << "the same repository twice";
    EXPECT_EQ(sheet->errorLabel()->text().toStdString(), "\u201Clexer\u201D already uses that repository.");
    EXPECT_EQ(rig.store().lastError(), std::nullopt) << "the sheet shows it; the banner need not";
    EXPECT_EQ(sheet->errorLabel()->textFormat(), Qt::PlainText);
    testing::saveViewPNG(*sheet, "add-project-sheet-error");
}

} // namespace
} // namespace morvane
