#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MorvaneAppRules/FileTreeListing.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listedNames(const std::vector<FileNode>& nodes) {
    std::vector<std::string> out;
    for (const FileNode& n : nodes)
        out.push_back(std::string(n.name()) + (n.isDirectory ? "/" : ""));
    return out;
}

TEST(FileTreeListing, FoldersFirstThenFilesByNameIgnoringCaseWithGitLeftOut) {
    testing::TempDir dir("morvane-tree");
    for (const char* f : {"b.txt", "A.swift", ".gitignore", ".git"})
        std::ofstream(dir.path / f) << "x";
    for (const char* d : {"c", "Z", ".github"})
        fs::create_directory(dir.path / d);
    fs::create_directory(dir.path / "c" / ".git");
    fs::create_symlink(dir.path / "c", dir.path / "link-to-c");
    EXPECT_EQ(
        listedNames(FileTreeListing::loadChildren(dir.path.string())),
        (std::vector<std::string>{".github/", "c/", "Z/", ".gitignore", "A.swift", "b.txt", "link-to-c"}));
    EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "c").string()).empty())
        << "a .git folder is left out too";
}

TEST(FileTreeListing, NamesEqualButForCaseKeepTheSystemsOrder) {
    testing::TempDir dir("morvane-tree");
    std::ofstream(dir.path / "readme") << "x";
    std::ofstream(dir.path / "README") << "x";
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(dir.path))
        listed.push_back(e.path().filename().string());
    EXPECT_EQ(listedNames(FileTreeListing::loadChildren(dir.path.string())), listed);
}

TEST(FileTreeListing, AFolderThatCantBeReadListsNothing) {
    testing::TempDir dir("morvane-tree");
    EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "missing").string()).empty());
    std::ofstream(dir.path / "file") << "x";
    EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "file").string()).empty());
    if (::geteuid() != 0) {
        fs::create_directory(dir.path / "closed");
        std::ofstream(dir.path / "closed" / "x") << "x";
        ::chmod((dir.path / "closed").c_str(), 0);
        EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "closed").string()).empty());
        ::chmod((dir.path / "closed").c_str(), 0755);
    }
}

TEST(FileTreeListing, IconsFollowTheLowercasedExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"NOTES.MD", "doc.text"},  {"run.Sh", "terminal"},        {"Makefile", "doc"},
        {"archive.tar.gz", "doc"}, {"logo.HEIC", "photo"},        {"App.swift", "swift"},
        {"c.yaml", "curlybraces"}, {"Info.plist", "curlybraces"}, {".zsh", "doc"},
    };
    for (const auto& [name, symbol] : cases)
        EXPECT_EQ(FileTreeListing::icon(name), symbol) << name;
}

} // namespace
} // namespace morvane
