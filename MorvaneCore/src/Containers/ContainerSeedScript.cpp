// The shell and node texts the engine runs inside containers.

#include <charconv>
#include <string>

#include "MorvaneCore/Backends/ContainerSpec.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Containers/ContainerInterceptorSources.h"
#include "MorvaneCore/Containers/LinuxContainerEngine.h"
#include "MorvaneCore/Platform/ShellQuoting.h"
#include "MorvaneProtocol/Base64.h"

namespace morvane {

namespace {

constexpr std::string_view initProgram = "/usr/sbin/tavix-init";
constexpr std::string_view bridgeProgram = "/opt/morvane/control-bridge.js";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// The snippet opens with && and so continues a command line the caller has begun: the program is
// written only if what came before succeeded. Base64 keeps the quotes and line breaks in the
// program text away from the shell. The path goes in unquoted, so it must contain no spaces or
// shell characters.
std::string LinuxContainerEngine::installShimSnippet(std::string_view program, std::string_view path) {
    std::string out = " && printf %s ";
    out += shellQuoted(base64::encode(program));
    out += " | base64 -d > ";
    out += path;
    out += " && chmod 0755 ";
    out += path;
    return out;
}

std::string LinuxContainerEngine::seedScript(const ContainerSpec& spec) {
    // The || true turns a missing or failing git into success, which matters when nothing else is
    // appended, since this is then the script's exit status.
    std::string script = "git config --system --add safe.directory '*' 2>/dev/null || true";
    // Tools that look up the current user need a passwd entry, so one is appended when getent
    // finds none for this uid. A missing GID becomes 0: uid 501 alone gives
    // morvane:x:501:0:Morvane Agent:/tmp:/bin/bash, unless tolm is installed and takes the shell's
    // place.
    if (const auto& uid = spec.runAsUID()) {
        const std::string u = std::to_string(*uid);
        const std::string g = std::to_string(spec.runAsGID().value_or(0));
        script += "; getent passwd " + u + " >/dev/null 2>&1";
        script += " || { s=/bin/bash; [ -x /usr/local/bin/tolm ] && s=/usr/local/bin/tolm;";
        // The inner double quotes let the container's shell fill in $s; single quotes would write
        // the two characters as they stand.
        script += " echo \"morvane:x:" + u + ":" + g + ":Morvane Agent:/tmp:$s\" >> /etc/passwd 2>/dev/null";
        script += "; } || true";
    }
    if (spec.installGitInterceptor()) {
        script += "; mkdir -p /usr/local/bin";
        // Both shims hang on the mkdir through &&, so the first failure skips the rest of that
        // chain. The ; appended after them lets the interceptor's own install script run either
        // way.
        script += installShimSnippet(gitInterceptorSource(), "/usr/local/bin/git");
        script += installShimSnippet(ghInterceptorSource(), "/usr/local/bin/gh");
        script += "; ";
        script += CommandInterceptor::installScript();
    }
    return script;
}

// Accepts one decimal integer with an optional sign and surrounding whitespace: " -42\n" gives
// -42, while an empty text, a lone "+" or "4 2" gives nullopt.
std::optional<std::int64_t> LinuxContainerEngine::parseSeedRecipe(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    // from_chars takes a minus sign of its own, so without this check "--5" would pass and come
    // out as 5.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Only digits are left here, so what can still fail is the range: 9223372036854775808 is one
    // too large and gives nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string LinuxContainerEngine::initCommandLine(const ContainerSpec& spec) {
    if (!spec.controlSocketHostPath())
        return "if [ -x /usr/sbin/tavix-init ]; then exec /usr/sbin/tavix-init; fi; exec /bin/sleep infinity";
    std::string proxyVariables;
    // The assignments end in a space because they are put directly in front of a command; without
    // a proxy socket the string stays empty and the command is unchanged.
    if (spec.proxySocketHostPath()) {
        proxyVariables = "MORVANE_PROXY_BRIDGE_PORT=" + std::to_string(ContainerSpec::proxyBridgePort) + " ";
        proxyVariables += "MORVANE_PROXY_BRIDGE_SOCKET=";
        proxyVariables += ContainerSpec::proxySocketGuestPath;
        proxyVariables += " ";
    }
    std::string line = "if [ -x /usr/sbin/tavix-init ]; then " + proxyVariables + "TAVIX_BRIDGE=1 exec ";
    line += initProgram;
    line += "; fi; ";
    // For images without tavix-init, a background loop starts the bridge again one second after
    // each exit, while exec makes the sleep the main process that keeps the container running.
    line += "(while true; do " + proxyVariables + "node ";
    line += bridgeProgram;
    line += "; sleep 1; done) & ";
    line += "exec /bin/sleep infinity";
    return line;
}

std::string LinuxContainerEngine::controlBridgeCheckScript() {
    std::string script = "{ grep -qs '^ID=tavix$' /etc/os-release && grep -Eqs '^VARIANT_ID=(agent|runner)$' "
                         "/etc/os-release; }";
    script += " || { command -v node >/dev/null 2>&1 && test -f ";
    script += bridgeProgram;
    script += "; }";
    return script;
}

std::string LinuxContainerEngine::controlBridgeMissingText(std::string_view image) {
    // The default image is built on this computer, never pulled: the advice names no registry.
    std::string text = "image ";
    text += image;
    text += " can't run the control bridge that links the chat to Morvane: it must provide `node` and ";
    text += bridgeProgram;
    text += ". Use the default image, which this computer builds with both (leave the project's image "
            "empty), or add Node.js and that file to your own image.";
    return text;
}

// The exit codes 0, 2 and 3 are a contract with controlPlaneVerdict and must change together with
// it. Any bytes received count as an answer, whatever the HTTP status. The process exits from the
// write callback, so the text is out before the process ends.
std::string LinuxContainerEngine::controlPlaneProbeScript() {
    // Only the first outcome counts: the answer, a socket error or the silence after 3 s.
    return R"(const net = require('net');
let done = false;
function finish(text, code) {
  if (done) return;
  done = true;
  process.stdout.write(text + '\n', () => process.exit(code));
}
const socket = net.connect(9099, '127.0.0.1', () => {
  socket.write('GET /mcp HTTP/1.1\r\nHost: morvane\r\nConnection: close\r\n\r\n');
});
socket.on('data', () => finish('RESPONSIVE', 0));
socket.on('error', (error) => finish('REFUSED:' + error.code, 2));
setTimeout(() => finish('SILENT', 3), 3000);
)";
}

// An empty result means the probe could not run at all. Codes other than the probe's own, such as
// a shell's 127 for a missing node, become a failure that carries the code and the output.
ControlPlaneProbe LinuxContainerEngine::controlPlaneVerdict(const std::optional<Captured>& result) {
    if (!result) return ControlPlaneProbeFailed{"container isn't running"};
    switch (result->exitCode) {
    case 0:
        return ControlPlaneResponsive{};
    case 3:
        return ControlPlaneUnresponsive{};
    case 2:
        return ControlPlaneBridgeUnreachable{result->output};
    default:
        return ControlPlaneProbeFailed{"exit " + std::to_string(result->exitCode) + ": " + result->output};
    }
}

} // namespace morvane
