/*
 * Checks how build and run commands are found in a project folder. Makefile targets and
 * package.json scripts are read by name and sorted into build, run or neither, while Package.swift
 * and go.mod each add a fixed pair of commands. The file tests write manifests into a temporary
 * folder, run detect on it and compare the resulting order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "MorvaneAppRules/BuildRunDetector.h"

namespace morvane {
namespace {

constexpr BuildRunCommand::Kind buildKind = BuildRunCommand::Kind::build;
constexpr BuildRunCommand::Kind runKind = BuildRunCommand::Kind::run;

// A folder of the test's own, gone with it.
struct DetectorFolder {
    // The random number keeps test runs that happen at the same time out of each other's folder.
    DetectorFolder() {
        path =
            std::filesystem::temp_directory_path() / ("build-run-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~DetectorFolder() {
        // Passing an error code stops remove_all from throwing on a failed removal; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

void write(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends and
    // detect can read it at once.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> detectedIDs(const std::vector<BuildRunCommand>& commands) {
    std::vector<std::string> out;
    for (const BuildRunCommand& c : commands)
        out.push_back(c.id());
    return out;
}

TEST(BuildRunDetector, MakefileTargetsSkipRecipesSpecialsPatternsAndAssignments) {
    EXPECT_EQ(
        BuildRunDetector::makefileTargets("build: deps\n\tcc -o x x.c\nrun: build\ntest:\n.PHONY: build run\n"
                                          "%.o: %.c\n$(BIN): main.o\nall: build\n# note: here\n"),
        (std::vector<std::string>{"build", "run", "test", "all"}));
    // One rule may name several targets, and each becomes an entry of its own.
    EXPECT_EQ(BuildRunDetector::makefileTargets("build run: x"), (std::vector<std::string>{"build", "run"}));
    // Assignments of every flavour name variables, not targets; the rules beside them stay.
    EXPECT_EQ(BuildRunDetector::makefileTargets("CFLAGS = -O2\nX = a:b\nBUILD_DIR := out\nY ::= z\n"
                                                "Z :::= z\nQ?=a:b\nW += c:d\nV != echo a:b\n"
                                                "export P := q\noverride R:=r\nbuild:: deps\n"
                                                "dist::\nrun: BUILD_DIR\n"),
              (std::vector<std::string>{"build", "dist", "run"}));
    // No-break spaces around a target are trimmed like blanks.
    EXPECT_EQ(BuildRunDetector::makefileTargets("\u00a0 serve \u2003: all"),
              (std::vector<std::string>{"serve"}));

    // Names need not match in full or in case: "prestart" counts as run and "ALL" as build.
    // "build-dev" could be either and is taken as run.
    struct Case {
        const char* name;
        std::optional<BuildRunCommand::Kind> kind;
    } cases[]{{"prestart", runKind},    {"devserver", runKind}, {"rebuild", buildKind},
              {"distclean", buildKind}, {"build-dev", runKind}, {"ALL", buildKind},
              {"test", std::nullopt},   {"lint", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(BuildRunDetector::classify(c.name), c.kind) << c.name;
}

TEST(BuildRunDetector, DetectsEveryManifestBuildsFirstAndEachCommandOnce) {
    DetectorFolder dir;
    EXPECT_TRUE(BuildRunDetector::detect(dir.path.string()).empty());
    // A folder that does not exist gives an empty list, just like an empty one.
    EXPECT_TRUE(BuildRunDetector::detect((dir.path / "missing").string()).empty());

    // The "test" target has no kind and is dropped. "all" comes after "run" in the file, yet "make
    // all" is listed before "make run" because builds go first.
    write(dir.path / "Makefile", "build: deps\n\tcc\nrun: build\ntest:\nall: build\n");
    write(dir.path / "GNUmakefile", "release:\n");
    EXPECT_EQ(detectedIDs(BuildRunDetector::detect(dir.path.string())),
              (std::vector<std::string>{"Makefile|build|make build", "Makefile|build|make all",
                                        "Makefile|run|make run"}))
        << "only the first makefile is read";

    std::filesystem::remove(dir.path / "Makefile");
    std::filesystem::remove(dir.path / "GNUmakefile");
    // The "start" script is written before "dev", but the expected list has "npm run dev" first.
    write(dir.path / "package.json",
          R"({"scripts":{"test":"jest","start":"node .","build":"tsc","dev":"vite"}})");
    // An empty file is enough, so its presence alone yields "swift build" and "swift run".
    write(dir.path / "Package.swift", "");
    write(dir.path / "go.mod", "module x\n");
    const std::vector<BuildRunCommand> found = BuildRunDetector::detect(dir.path.string());
    std::vector<std::string> commands;
    for (const BuildRunCommand& c : found)
        commands.push_back(c.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"npm run build", "swift build", "go build ./...",
                                                  "npm run dev", "npm start", "swift run", "go run ."}));
    EXPECT_EQ(found[2].label, "go build");
    EXPECT_EQ(found[2].source, "go.mod");

    // A broken package.json contributes nothing; the other manifests still do.
    write(dir.path / "package.json", "{\"scripts\": ");
    // The four left are build and run for Swift and for Go.
    EXPECT_EQ(BuildRunDetector::detect(dir.path.string()).size(), 4u);
    // So does one that is not UTF-8.
    write(dir.path / "package.json", "{\"scripts\":{\"build\":\"\xff\"}}");
    // The byte 0xff cannot occur in valid UTF-8, so the whole file is given up although its JSON
    // structure is complete.
    EXPECT_EQ(BuildRunDetector::detect(dir.path.string()).size(), 4u);
}

} // namespace
} // namespace morvane
