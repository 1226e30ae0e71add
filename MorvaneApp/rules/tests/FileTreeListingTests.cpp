/*
 * Checks which entries of a folder are listed, in what order, and with which icon. Listing runs on
 * real temporary folders, while the order is also checked on made-up nodes, sorted by sortListing
 * and by a plain ICU collator that serves as the reference. Folders come before files, and within
 * each group names that compare equal keep the order they came in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "MorvaneAppRules/FileTreeListing.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// The added slash makes a comparison of names also check which entries were taken for folders.
std::vector<std::string> listedNames(const std::vector<FileNode>& nodes) {
    std::vector<std::string> out;
    for (const FileNode& n : nodes)
        out.push_back(std::string(n.name()) + (n.isDirectory ? "/" : ""));
    return out;
}

// ".git" is left out as a file and as a folder, but by its whole name: ".gitignore" and ".github"
// stay. "c" comes before "Z", which byte order would reverse. A link to a folder is listed among
// the files and without a slash, so the tree doesn't descend through links.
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

// The expected order is whatever the directory iterator yields, which isn't fixed. The folder must
// therefore stay unchanged between the two readings, and the sort must be stable.
TEST(FileTreeListing, NamesEqualButForCaseKeepTheSystemsOrder) {
    testing::TempDir dir("morvane-tree");
    std::ofstream(dir.path / "readme") << "x";
    std::ofstream(dir.path / "README") << "x";
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(dir.path))
        listed.push_back(e.path().filename().string());
    EXPECT_EQ(listedNames(FileTreeListing::loadChildren(dir.path.string())), listed);
}

// Whatever shortcut the listing takes, its order is the collator's: names of plain ASCII
// (punctuation, digits, case, a control character, letters that some languages contract) mixed
// with accented ones, under locales that tailor ASCII letters or change how characters weigh.
TEST(FileTreeListing, TheOrderIsTheCollatorsIgnoringCaseInEveryLocale) {
    const std::string alphabet = "aAbBcChHlLsSzZ09 -_.~!#(@\x01";
    // The seed is fixed and the standard defines this generator's output. Taking remainders
    // instead of a library distribution keeps the names the same everywhere, so a failure can be
    // repeated.
    std::mt19937 random(7);
    std::vector<std::string> names = {"Äpfel",  "apfel", "Apfel", "ångström", "zebra", "Ørsted", "été", "ete",
                                      "Zürich", "ch",    "CH",    "aa",       "Aa",    "ll",     "a10", "a9"};
    for (int i = 0; i < 400; ++i) {
        std::string name;
        // Names of 1 to 4 characters give many near-equal pairs, such as "aa" and "AA", which is
        // where an unstable sort or a wrong shortcut would show.
        const std::size_t length = 1 + random() % 4;
        for (std::size_t j = 0; j < length; ++j)
            name += alphabet[random() % alphabet.size()];
        names.push_back(name);
    }
    std::vector<FileNode> nodes;
    // Every fifth node is a folder, starting with the first, so both groups hold a mix of names.
    // The paths need not exist, since sorting looks at the nodes alone.
    for (std::size_t i = 0; i < names.size(); ++i)
        nodes.push_back({"/w/" + names[i], i % 5 == 0});

    // Some of these treat "ch", "ll" or "aa" as one letter, so comparing character by character
    // goes wrong. The options change other rules: numeric puts "a9" before "a10", shifted makes
    // punctuation count for less, and the case level makes case matter again even at secondary
    // strength.
    for (const char* locale :
         {"en_US", "und", "sv_SE", "da_DK", "cs_CZ", "es@collation=traditional", "de@collation=phonebook",
          "en@colNumeric=yes", "en@colAlternate=shifted", "en@colCaseLevel=yes", "th_TH"}) {
        UErrorCode error = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(locale), error));
        ASSERT_TRUE(U_SUCCESS(error)) << locale;
        // Secondary strength tells accents apart but not case: "apfel" equals "Apfel" and differs
        // from "Äpfel".
        collator->setStrength(icu::Collator::SECONDARY);
        std::vector<FileNode> expected = nodes;
        std::stable_sort(expected.begin(), expected.end(), [&](const FileNode& a, const FileNode& b) {
            if (a.isDirectory != b.isDirectory) return a.isDirectory;
            const auto text = [](std::string_view name) {
                return icu::UnicodeString::fromUTF8(
                    icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
            };
            UErrorCode compareError = U_ZERO_ERROR;
            return collator->compare(text(a.name()), text(b.name()), compareError) == UCOL_LESS;
        });
        std::vector<FileNode> sorted = nodes;
        FileTreeListing::sortListing(sorted, locale);
        EXPECT_EQ(listedNames(sorted), listedNames(expected)) << locale;
    }
}

TEST(FileTreeListing, AFolderThatCantBeReadListsNothing) {
    testing::TempDir dir("morvane-tree");
    EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "missing").string()).empty());
    std::ofstream(dir.path / "file") << "x";
    EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "file").string()).empty());
    // Root can read a folder of any mode, so the check would fail for it. The mode is restored
    // afterwards so that the temporary folder can be emptied.
    if (::geteuid() != 0) {
        fs::create_directory(dir.path / "closed");
        std::ofstream(dir.path / "closed" / "x") << "x";
        ::chmod((dir.path / "closed").c_str(), 0);
        EXPECT_TRUE(FileTreeListing::loadChildren((dir.path / "closed").string()).empty());
        ::chmod((dir.path / "closed").c_str(), 0755);
    }
}

// The part after the last dot counts, so "archive.tar.gz" is looked up as "gz" and falls back to
// the plain document, as does "Makefile", which has no dot.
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
