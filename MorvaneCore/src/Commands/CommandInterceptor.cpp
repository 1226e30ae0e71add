#include "MorvaneCore/Commands/CommandInterceptor.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MorvaneCore/Process/CommandLineRedaction.h"
#include "MorvaneCore/Process/LogCommand.h"
#include "MorvaneCore/Settings/ContainerServiceSettings.h"
#include "MorvaneCore/Settings/HostShellSettings.h"
#include "MorvaneProtocol/Base64.h"
#include "MorvaneProtocol/EnumStrings.h"

namespace morvane {

namespace {

// Loaded by every non-interactive bash through BASH_ENV. Each step that can fail gives up
// quietly: the traced command must never notice the tracer. Every function returns 0 and no
// command is left to fail on its own, so neither `set -e` nor `extdebug` in the traced script
// changes what it runs.
constexpr std::string_view traceScript =
    R"TRACE(# Morvane command tracer: records each command of a non-interactive bash and posts them in batches.
if [ -n "${MORVANE_TRACE_ACTIVE:-}" ] || [ -z "${BASH_VERSION:-}" ] || [ -z "${MORVANE_CMD_HOOK_URL:-}" ] || [ -z "${EPOCHREALTIME:-}" ]; then return 0; fi
export MORVANE_TRACE_ACTIVE=1
if ! __zot_buf=$(mktemp /tmp/zot-trace.XXXXXX 2>/dev/null); then return 0; fi
__zot_last=
__zot_t0=0
__zot_n=0
__zot_now=0
__zot_us() { __zot_now=${EPOCHREALTIME//[!0-9]/}; return 0; }
__zot_send() {
  if [ -s "$1" ]; then
    node /usr/local/lib/morvane/post-batch.js "$1" </dev/null >/dev/null 2>&1 &
    disown $! 2>/dev/null || :
  else
    case $1 in /tmp/zot-trace.*) rm -f -- "$1" 2>/dev/null || :;; esac
  fi
  return 0
}
__zot_record() {
  if [ -z "$__zot_last" ]; then return 0; fi
  local w=${__zot_last%% *}
  w=${w##*/}
  case $w in ''|__zot_*|trap|return) __zot_last=; return 0;; esac
  __zot_us
  local d=$(( (__zot_now - __zot_t0) / 1000 ))
  if [ "$d" -lt 0 ]; then d=0; fi
  local line=${__zot_last//$'\n'/ }
  line=${line//[$'\036\037']/ }
  printf '%s\037%s\037%s\037%s\036' "$line" "$PWD" "$1" "$d" >>"$__zot_buf" 2>/dev/null || :
  __zot_last=
  __zot_n=$((__zot_n + 1))
  if [ "$__zot_n" -ge 200 ]; then
    __zot_send "$__zot_buf"
    if ! __zot_buf=$(mktemp /tmp/zot-trace.XXXXXX 2>/dev/null); then __zot_buf=/dev/null; fi
    __zot_n=0
  fi
  return 0
}
__zot_debug() {
  local s=$?
  __zot_record "$s"
  case $BASH_COMMAND in
    __zot_*|trap*) ;;
    *) __zot_last=$BASH_COMMAND; __zot_us; __zot_t0=$__zot_now;;
  esac
  return 0
}
__zot_flush() {
  local s=$?
  __zot_record "$s"
  __zot_send "$__zot_buf"
  return 0
}
trap '__zot_debug' DEBUG
trap '__zot_flush' EXIT
)TRACE";

// Sends one buffer file of the tracer. A batch that cannot be read or sent is lost; the poster
// never fails, since nobody waits for it. An exit code that does not read as a number is sent
// as null, so the server never sees a failed command as one that succeeded.
constexpr std::string_view posterScript = R"POSTER(#!/usr/bin/env node
// Morvane batch poster: sends one file of traced commands to the sandbox's server.
'use strict';
const fs = require('fs');
const http = require('http');

const hookURL = process.env.MORVANE_CMD_HOOK_URL || '';
const token = process.env.MORVANE_HOOK_TOKEN || '';
if (!hookURL || !token) process.exit(0);
let target;
try {
  target = new URL(hookURL);
} catch (e) {
  process.exit(0);
}

let text;
try {
  text = fs.readFileSync(process.argv[2], 'utf8');
} catch (e) {
  process.exit(0);
}
try {
  fs.unlinkSync(process.argv[2]);
} catch (e) {}

function integer(field) {
  const t = field.trim();
  return /^[+-]?[0-9]+$/.test(t) ? parseInt(t, 10) : null;
}

const events = [];
for (const piece of text.split('\x1e')) {
  if (!piece) continue;
  const fields = piece.split('\x1f');
  if (fields.length < 4) continue;
  events.push({
    line: fields[0],
    cwd: fields[1],
    exitCode: integer(fields[2]),
    durationMs: integer(fields[3]) ?? 0,
  });
}
if (events.length === 0) process.exit(0);

const sessionId = process.env.MORVANE_SESSION_ID || null;
const body = JSON.stringify({ type: 'command-batch', source: 'tracer', sessionId, events });
const request = http.request({
  host: target.hostname.replace(/^\[(.*)\]$/, '$1'),
  port: target.port || (target.protocol === 'https:' ? 443 : 80),
  path: target.pathname || '/command-event',
  method: 'POST',
  headers: {
    'Content-Type': 'application/json',
    'Authorization': 'Bearer ' + token,
    'Content-Length': Buffer.byteLength(body),
  },
  timeout: 2000,
}, (response) => {
  response.on('data', () => {});
  response.on('end', () => process.exit(0));
  response.on('error', () => process.exit(0));
});
request.on('timeout', () => {
  request.destroy();
  process.exit(0);
});
request.on('error', () => process.exit(0));
request.end(body);
)POSTER";

// A single-quoted shell word: Base64 holds no quote, but the rule keeps the word sound whatever
// it is given.
std::string quotedEncoding(std::string_view text) {
    const std::string encoded = base64::encode(text);
    std::string quoted;
    for (char c : encoded) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted;
}

std::string url(std::string_view host, std::uint16_t port, std::string_view path) {
    return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// An agent shell built in the source tree: the nearest of `directory` and its five nearest
// ancestors that holds the build script decides, and only its own build counts.
std::optional<std::filesystem::path> sourceTreeTolm(std::filesystem::path directory) {
    for (int level = 0; level < 6 && !directory.empty(); ++level) {
        std::error_code error;
        if (std::filesystem::exists(directory / "scripts" / "build-tolm-linux.sh", error)) {
            std::filesystem::path tolm = directory / "shell" / "dist" / "linux" / "tolm";
            if (isExecutableFile(tolm)) return tolm;
            return std::nullopt;
        }
        if (directory == directory.parent_path()) break;
        directory = directory.parent_path();
    }
    return std::nullopt;
}

} // namespace

void CommandInterceptor::CommandLog::write(LogLevel level, std::string_view message) const {
    logMessage(level, category, message);
}

void CommandInterceptor::CommandLog::command(LogLevel level, std::string_view what,
                                             const std::vector<std::string>& argv) const {
    if (argv.empty()) {
        write(level, what);
        return;
    }
    logCommand(level, category, what, argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

std::string CommandInterceptor::CommandLog::redacted(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    return CommandLineRedaction::commandLine(argv.front(),
                                             std::vector<std::string>(argv.begin() + 1, argv.end()));
}

CommandInterceptor::Bundle CommandInterceptor::Bundle::main() {
    Bundle bundle;
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) bundle.executableDirectory = executable.parent_path();
    bundle.prefix = MORVANE_INSTALL_PREFIX;
#ifdef MORVANE_SOURCE_DIRECTORY
    bundle.sourceDirectory = std::filesystem::path(MORVANE_SOURCE_DIRECTORY);
#endif
    return bundle;
}

const std::string& CommandInterceptor::traceScriptSource() {
    static const std::string source(traceScript);
    return source;
}

const std::string& CommandInterceptor::batchPosterSource() {
    static const std::string source(posterScript);
    return source;
}

std::map<std::string, std::string>
CommandInterceptor::hookEnv(std::string_view host, std::uint16_t port, std::string_view token,
                            const SessionID& sessionID, bool commandTracing, std::string_view shellCapture,
                            const TolmEnvironment& environment, const SettingsStore& settings) {
    std::map<std::string, std::string> env{
        {"MORVANE_GIT_HOOK_URL", url(host, port, "/git-event")},
        {"MORVANE_GIT_HOOK_TOKEN", std::string(token)},
        {"MORVANE_GH_HOOK_URL", url(host, port, "/gh-event")},
        {"MORVANE_GH_HOOK_TOKEN", std::string(token)},
        {"MORVANE_SESSION_ID", sessionID.rawValue()},
        {"MORVANE_SHELL_ENVIRONMENT_KIND", std::string(rawValue(environment.kind))},
        {"MORVANE_SHELL_ENVIRONMENT_ID", environment.id},
        {"MORVANE_SHELL_ENVIRONMENT_LABEL", environment.label},
        {"MORVANE_SHELL_HOOK_URL", url(host, port, "/shell-event")},
        {"MORVANE_SHELL_CAPTURE", std::string(shellCapture)},
        {"MORVANE_HOOK_TOKEN", std::string(token)},
    };
    if (ContainerServiceSettings::legacyShell(settings)) env["MORVANE_TOLM_DISABLE"] = "1";
    if (commandTracing) {
        env["MORVANE_CMD_HOOK_URL"] = url(host, port, eventPath);
        env["BASH_ENV"] = std::string(traceScriptPath);
    }
    return env;
}

std::string CommandInterceptor::installScript() {
    const std::string lib(libDir);
    const std::string poster(posterPath);
    const std::string tracer(traceScriptPath);
    return "mkdir -p " + lib + " && printf %s '" + quotedEncoding(batchPosterSource()) + "' | base64 -d > " +
           poster + " && chmod 0755 " + poster + " && printf %s '" + quotedEncoding(traceScriptSource()) +
           "' | base64 -d > " + tracer + " && chmod 0555 " + tracer;
}

std::vector<std::string> CommandInterceptor::agentShellArgv(std::string_view commandLine,
                                                            const SettingsStore& settings) {
    const std::string shell(ContainerServiceSettings::legacyShell(settings) ? realBashPath : tolmPath);
    // The command line arrives as $0, so it is never quoted again on its way in.
    std::string guard =
        "if [ -x " + shell + " ]; then exec " + shell + " -lc \"$0\"; else exec /bin/sh -lc \"$0\"; fi";
    return {"/bin/sh", "-c", std::move(guard), std::string(commandLine)};
}

std::vector<std::string> CommandInterceptor::hostShellArgv(std::string_view commandLine, bool forceZsh,
                                                           const SettingsStore& settings) {
    return hostShellArgv(commandLine, forceZsh, settings, Bundle::main());
}

std::vector<std::string> CommandInterceptor::hostShellArgv(std::string_view commandLine, bool forceZsh,
                                                           const SettingsStore& settings,
                                                           const Bundle& bundle) {
    if (!forceZsh && HostShellSettings::tolmEnabled(settings)) {
        if (std::optional<std::string> tolm = bundledTolmPath(bundle))
            return {std::move(*tolm), "-c", std::string(commandLine)};
    }
    return {"/bin/zsh", "-lc", std::string(commandLine)};
}

std::optional<std::string> CommandInterceptor::bundledTolmPath() {
    return bundledTolmPath(Bundle::main());
}

std::optional<std::string> CommandInterceptor::bundledTolmPath(const Bundle& bundle) {
    // An empty folder would name a "tolm" relative to whatever the working directory is.
    for (const std::filesystem::path& candidate :
         {bundle.executableDirectory / "tolm", bundle.prefix / "libexec" / "morvane" / "tolm"})
        if (candidate.is_absolute() && isExecutableFile(candidate)) return candidate.string();
    if (bundle.sourceDirectory && bundle.sourceDirectory->is_absolute())
        if (std::optional<std::filesystem::path> tolm = sourceTreeTolm(*bundle.sourceDirectory))
            return tolm->string();
    return std::nullopt;
}

bool CommandInterceptor::isTavixRelease(std::string_view osRelease) {
    std::size_t start = 0;
    while (start <= osRelease.size()) {
        std::size_t end = osRelease.find('\n', start);
        if (end == std::string_view::npos) end = osRelease.size();
        const std::string_view line = osRelease.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("ID=")) continue;
        std::string_view value = line.substr(3);
        const std::size_t first = value.find_first_not_of("\"'");
        if (first == std::string_view::npos) return false;
        const std::size_t last = value.find_last_not_of("\"'");
        value = value.substr(first, last - first + 1);
        return value == "tavix";
    }
    return false;
}

bool CommandInterceptor::hostIsTavix() {
    static const bool answer = [] {
        std::ifstream file("/etc/os-release", std::ios::binary);
        std::stringstream text;
        if (file) text << file.rdbuf();
        return isTavixRelease(text.str());
    }();
    return answer;
}

} // namespace morvane
