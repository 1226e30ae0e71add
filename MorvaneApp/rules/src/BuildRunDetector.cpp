/*
 * Proposes build and run commands for a project folder by looking at its manifest files, without
 * running anything. detect gathers candidates from each kind of manifest in turn, using
 * makefileTargets and the npm script names, and classify drops names that suggest neither building
 * nor running. Names taken from files pass through shellWord before they enter a command line. The
 * collected list is then freed of repeated commands and ordered with builds first.
 */
#include "MorvaneAppRules/BuildRunDetector.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "MorvaneProtocol/JSONValue.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace fs = std::filesystem;

std::string_view kindText(BuildRunCommand::Kind kind) {
    return kind == BuildRunCommand::Kind::build ? "build" : "run";
}

// Joins source, kind and command, as in "Makefile|build|make all"; the label plays no part in the
// identity.
std::string BuildRunCommand::id() const {
    return source + "|" + std::string(kindText(kind)) + "|" + command;
}

namespace BuildRunDetector {

namespace {

bool fileExists(const fs::path& path) {
    // The overload with an error code does not throw for a file system error; a path that cannot
    // be examined simply counts as absent.
    std::error_code error;
    return fs::exists(path, error);
}

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(buffer).str();
    if (!text::isValidUTF8(text)) return std::nullopt;
    return text;
}

// Spaces, tabs and the other horizontal separators; line ends stay.
bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Other space separators, as UTF-8: no-break space, the U+2000 block's spaces and the like.
constexpr std::array<std::string_view, 16> wideSpaces{
    "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000"};

// Narrows the view without copying, so the result is valid only as long as the text behind it.
// Each end is handled in a loop because single-byte and multi-byte spaces may alternate.
std::string_view trimmed(std::string_view text) {
    for (;;) {
        if (!text.empty() && isBlank(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
            continue;
        }
        // Wide spaces are compared and removed as whole sequences, since cutting a single byte
        // would leave broken UTF-8.
        const auto wide =
            std::ranges::find_if(wideSpaces, [&](std::string_view w) { return text.starts_with(w); });
        if (wide == wideSpaces.end()) break;
        text.remove_prefix(wide->size());
    }
    for (;;) {
        if (!text.empty() && isBlank(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
            continue;
        }
        const auto wide =
            std::ranges::find_if(wideSpaces, [&](std::string_view w) { return text.ends_with(w); });
        if (wide == wideSpaces.end()) break;
        text.remove_suffix(wide->size());
    }
    return text;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // The parameter is an unsigned char because tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

void propose(std::vector<BuildRunCommand>& list, BuildRunCommand::Kind kind, std::string label,
             std::string command, std::string source) {
    list.push_back(BuildRunCommand{kind, std::move(label), std::move(command), std::move(source)});
}

} // namespace

// Returns the word unchanged if it holds only characters from the plain set, and otherwise in
// single quotes. A quote inside closes the string, adds an escaped quote and opens it again, so
// it's becomes 'it'\''s'. An empty word becomes '' and so remains an argument.
std::string shellWord(std::string_view word) {
    const bool plain = !word.empty() && std::ranges::all_of(word, [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("_-./:+@%,=").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Collects target names in file order, each once, by reading rule lines only; includes and
// variables are not expanded. "all build: deps" gives "all" and "build".
std::vector<std::string> makefileTargets(std::string_view text) {
    std::vector<std::string> targets;
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // A leading tab marks a recipe line, whose colons name no target. This must be tested
        // before trimming removes the tab.
        if (!line.empty() && line.front() == '\t') continue;
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view head = trimmed(line.substr(0, colon));
        // An equals sign before the first colon means an assignment such as "URL = http:", not a
        // rule.
        if (head.find('=') != std::string_view::npos) continue;
        // ":=", "::=" and ":::=" assign a variable, whose name is no target ("make BUILD_DIR"
        // fails); "build::" (a double-colon rule) is one.
        const std::size_t afterColons = line.find_first_not_of(':', colon);
        if (afterColons != std::string_view::npos && line[afterColons] == '=') continue;
        std::size_t at = 0;
        while (at < head.size()) {
            const std::size_t next = std::min(head.find(' ', at), head.size());
            const std::string_view word = head.substr(at, next - at);
            at = next + 1;
            // Skips the gaps between repeated spaces, special targets such as .PHONY, pattern
            // rules with % and names that depend on a variable.
            if (word.empty() || word.front() == '.' || word.find('%') != std::string_view::npos ||
                word.find('$') != std::string_view::npos)
                continue;
            if (seen.insert(std::string(word)).second) targets.emplace_back(word);
        }
        if (end == text.size()) break;
    }
    return targets;
}

// Looks for the words anywhere in the name, ignoring case. Run words are tried first, so
// "build-watch" counts as run although it also contains "build".
std::optional<BuildRunCommand::Kind> classify(std::string_view name) {
    const std::string lower = lowered(name);
    const auto containsAny = [&](std::initializer_list<std::string_view> words) {
        return std::ranges::any_of(words,
                                   [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    };
    if (containsAny({"run", "start", "serve", "dev", "watch", "preview", "launch"}))
        return BuildRunCommand::Kind::run;
    if (containsAny({"build", "compile", "dist", "bundle", "release", "package", "make"}))
        return BuildRunCommand::Kind::build;
    // Compared as a whole name, because as a part it would also match "install".
    if (lower == "all") return BuildRunCommand::Kind::build;
    return std::nullopt;
}

std::vector<BuildRunCommand> detect(const std::string& directory) {
    const fs::path root(directory);
    std::vector<BuildRunCommand> found;

    for (const char* name : {"Makefile", "makefile", "GNUmakefile"}) {
        if (!fileExists(root / name)) continue;
        if (const std::optional<std::string> text = readText(root / name))
            for (const std::string& target : makefileTargets(*text))
                if (const auto kind = classify(target))
                    propose(found, *kind, "make " + target, "make " + shellWord(target), name);
        // The first of these names that exists ends the search, even if it cannot be read or
        // offers no usable target. This also avoids reading one file twice where the file system
        // ignores case.
        break;
    }

    if (fileExists(root / "package.json"))
        if (const std::optional<std::string> text = readText(root / "package.json")) {
            std::vector<std::string> scripts;
            try {
                const JSONValue manifest = JSONValue::parse(*text);
                if (const JSONObject* top = manifest.objectValue())
                    if (const JSONValue* all = top->find("scripts"))
                        if (const JSONObject* object = all->objectValue())
                            for (const auto& [script, value] : *object)
                                scripts.push_back(script);
            } catch (...) {
                // Not JSON: no scripts.
                scripts.clear();
            }
            // Sorting makes the order of proposals independent of how the JSON object yields its
            // members.
            std::sort(scripts.begin(), scripts.end());
            for (const std::string& script : scripts)
                if (const auto kind = classify(script)) {
                    // npm has a short form for the start script; other names need "npm run". The
                    // label keeps the bare name while the command carries the quoted one.
                    if (script == "start")
                        propose(found, *kind, "npm start", "npm start", "package.json");
                    else
                        propose(found, *kind, "npm run " + script, "npm run " + shellWord(script),
                                "package.json");
                }
        }

    if (fileExists(root / "Package.swift")) {
        propose(found, BuildRunCommand::Kind::build, "swift build", "swift build", "Package.swift");
        propose(found, BuildRunCommand::Kind::run, "swift run", "swift run", "Package.swift");
    }
    if (fileExists(root / "Cargo.toml")) {
        propose(found, BuildRunCommand::Kind::build, "cargo build", "cargo build", "Cargo.toml");
        propose(found, BuildRunCommand::Kind::run, "cargo run", "cargo run", "Cargo.toml");
    }
    if (fileExists(root / "go.mod")) {
        propose(found, BuildRunCommand::Kind::build, "go build", "go build ./...", "go.mod");
        propose(found, BuildRunCommand::Kind::run, "go run", "go run .", "go.mod");
    }

    std::set<std::string> commands;
    std::vector<BuildRunCommand> builds, runs;
    for (BuildRunCommand& command : found) {
        // The first proposal of a command wins, judged by the command text alone, so the order of
        // the checks above decides which source is kept.
        if (!commands.insert(command.command).second) continue;
        (command.kind == BuildRunCommand::Kind::build ? builds : runs).push_back(std::move(command));
    }
    // Relative order within the builds and within the runs is preserved.
    builds.insert(builds.end(), std::make_move_iterator(runs.begin()), std::make_move_iterator(runs.end()));
    return builds;
}

} // namespace BuildRunDetector
} // namespace morvane
