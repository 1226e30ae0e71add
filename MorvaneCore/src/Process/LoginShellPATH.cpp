#include "MorvaneCore/Process/LoginShellPATH.h"

#include <algorithm>

namespace morvane::LoginShellPATH {

namespace {
constexpr std::string_view begin = "___MORVANE_LOGIN_PATH_BEGIN___";
constexpr std::string_view end = "___MORVANE_LOGIN_PATH_END___";

void appendPieces(std::vector<std::string>& dirs, std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        if (colon == std::string_view::npos) colon = path.size();
        std::string piece(path.substr(start, colon - start));
        if (!piece.empty() && std::find(dirs.begin(), dirs.end(), piece) == dirs.end())
            dirs.push_back(std::move(piece));
        start = colon + 1;
    }
}
} // namespace

std::vector<std::string> wellKnownDirs(std::string_view home) {
    const std::string h(home);
    return {h + "/.claude/local", "/opt/homebrew/bin",    "/usr/local/bin",
            h + "/.local/bin",    h + "/.npm-global/bin", h + "/bin"};
}

std::string merged(const std::optional<std::string>& loginPATH, const std::optional<std::string>& currentPATH,
                   std::string_view home) {
    std::vector<std::string> dirs;
    if (loginPATH) appendPieces(dirs, *loginPATH);
    if (currentPATH) appendPieces(dirs, *currentPATH);
    for (auto& dir : wellKnownDirs(home))
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
    std::string joined;
    for (const auto& dir : dirs) {
        if (!joined.empty()) joined += ':';
        joined += dir;
    }
    return joined;
}

Environment augment(Environment env) {
    std::optional<std::string> current;
    if (auto it = env.find("PATH"); it != env.end()) current = it->second;
    env["PATH"] = merged(cached(), current, homeDirectory());
    return env;
}

std::optional<std::string> extractPATH(std::string_view output) {
    const std::size_t b = output.find(begin);
    if (b == std::string_view::npos) return std::nullopt;
    const std::size_t from = b + begin.size();
    const std::size_t e = output.find(end, from);
    if (e == std::string_view::npos || e == from) return std::nullopt;
    return std::string(output.substr(from, e - from));
}

std::string command() {
    return "printf '%s' '" + std::string(begin) + "'; printf '%s' \"$PATH\"; printf '%s' '" +
           std::string(end) + "'";
}

std::optional<std::string> resolve(const std::optional<std::string>& shell, const LoginShellRunner& runner) {
    const auto run = runner(chosenLoginShell(shell), {"-ilc", command()});
    if (!run || run->status != 0) return std::nullopt;
    return extractPATH(run->output);
}

std::optional<std::string> resolve() {
    return resolve(engineLoginShell(), runLoginShellWithDefaults);
}

const std::optional<std::string>& cached() {
    static const std::optional<std::string> path = resolve();
    return path;
}

} // namespace morvane::LoginShellPATH
