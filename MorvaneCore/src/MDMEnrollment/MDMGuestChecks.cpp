#include "MorvaneCore/MDMEnrollment/MDMGuestChecks.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <random>
#include <system_error>

#include "MorvaneCore/MDM/MDMCommandQueue.h"
#include "MorvaneCore/MDM/MDMConfiguration.h"
#include "MorvaneCore/MDM/MDMServerController.h"
#include "MorvaneCore/MDMEnrollment/MDMDiagnosticsRecorder.h"
#include "MorvaneCore/MDMEnrollment/MDMOrchestrationError.h"
#include "MorvaneCore/Platform/ShellQuoting.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

std::string guestChecksTrimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string guestChecksSharedFile(const char* name) {
    return mdmShellQuoted(std::string(mdmGuestSharePath) + "/" + name);
}

// The last `limit` characters, not cutting a UTF-8 sequence.
std::string guestChecksTail(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t start = text.size();
    while (start > 0 && count < limit) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
    }
    return text.substr(start);
}

std::string guestChecksKeychainPassword() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string password;
    for (int i = 0; i < 32; ++i)
        password += alphabet[pick(source)];
    return password;
}

void guestChecksStep(MDMDiagnosticsRecorder* recorder, const std::string& message) {
    if (recorder) recorder->step(message);
}

} // namespace

std::string mdmShellQuoted(std::string_view value) {
    return shellQuoted(value);
}

std::string mdmCATrustProbeScript() {
    const std::string ca = guestChecksSharedFile(MDMServerController::Artifact::caCert);
    const std::string name = mdmShellQuoted(mdmRootCACommonName);
    return "N=$(/usr/bin/security find-certificate -a -c " + name +
           "   /Library/Keychains/System.keychain 2>/dev/null | /usr/bin/grep -c 'labl' || true)\n"
           "SSL=no; /usr/bin/security verify-cert -c " +
           ca +
           " -p ssl >/dev/null 2>&1 && SSL=yes\n"
           "BASIC=no; /usr/bin/security verify-cert -c " +
           ca +
           " -p basic >/dev/null 2>&1 && BASIC=yes\n"
           "printf 'in System keychain=%s, trusted for ssl=%s, for basic=%s' \"$N\" \"$SSL\" \"$BASIC\"";
}

std::string mdmReachabilityProbeScript(const MDMConfiguration& config) {
    const std::string url = mdmShellQuoted(config.checkInURL());
    const std::string host = mdmShellQuoted(config.serverDNSName);
    return "S=$(/usr/bin/curl -sS -o /dev/null -m 10 -w '%{http_code}' " + url +
           " 2>&1); RC=$?; I=$(/usr/bin/curl -sS -k -o /dev/null -m 10 -w '%{http_code}' " + url +
           " 2>&1); IRC=$?; printf 'verified: rc=%s out=%s | insecure: rc=%s out=%s | hosts-pins=%s'"
           "   \"$RC\" \"$S\" \"$IRC\" \"$I\"   \"$(/usr/bin/grep -c " +
           host + " /etc/hosts)\"";
}

std::string mdmPreflightScript(const MDMConfiguration& config, std::string_view keychainPassword) {
    const std::string ca = guestChecksSharedFile(MDMServerController::Artifact::caCert);
    const std::string profile = guestChecksSharedFile(MDMServerController::Artifact::profile);
    const std::string url = mdmShellQuoted(config.checkInURL());
    const std::string host = mdmShellQuoted(config.serverDNSName);
    const std::string extract = "/usr/bin/plutil -extract ";
    std::string s;
    s += "SSL=0; PROF=0; TLS=0; REACH=0\n";
    s += "/usr/bin/security verify-cert -c " + ca + " -p ssl >/dev/null 2>&1 && SSL=1\n";
    // A plain property list or a CMS-signed one: the staged profile may be either.
    s += "if /usr/bin/plutil -lint " + profile +
         " >/dev/null 2>&1; then PROF=plist; elif /usr/bin/security cms -D -i " + profile +
         " >/dev/null 2>&1; then PROF=cms; fi\n";
    s += "/usr/bin/curl -sS -o /dev/null -m 15 " + url + " >/dev/null 2>&1 && TLS=1\n";
    s += "/usr/bin/curl -sS -k -o /dev/null -m 15 " + url + " >/dev/null 2>&1 && REACH=1\n";
    // Whether the importer the guest's MDM client uses accepts the device identity, tried in a
    // throwaway keychain so that the login and System keychains stay untouched.
    s += "IDENT=skip; IMPORT=''; IRC=0\n";
    s += "if T=$(/usr/bin/mktemp -d /tmp/morvane-ident-XXXXXX 2>/dev/null); then\n";
    s += "  IDX=''\n";
    s += "  for i in 0 1 2 3 4 5; do\n";
    s += "    if [ \"$(" + extract + "\"PayloadContent.$i.PayloadType\" raw -o - " + profile +
         " 2>/dev/null)\" = 'com.apple.security.pkcs12' ]; then IDX=$i; break; fi\n";
    s += "  done\n";
    s += "  if [ -n \"$IDX\" ]; then\n";
    s += "    P=$(" + extract + "\"PayloadContent.$IDX.Password\" raw -o - " + profile + " 2>/dev/null)\n";
    // The importer picks its parser from the extension: the file must end in .p12.
    s += "    " + extract + "\"PayloadContent.$IDX.PayloadContent\" raw -o - " + profile +
         " 2>/dev/null | /usr/bin/base64 -D > \"$T/identity.p12\" 2>/dev/null\n";
    s += "    if [ -s \"$T/identity.p12\" ]; then\n";
    s += "      /usr/bin/security create-keychain -p " + mdmShellQuoted(keychainPassword) +
         " \"$T/probe.keychain\" >/dev/null 2>&1\n";
    s += "      IMPORT=$(/usr/bin/security import \"$T/identity.p12\" -k \"$T/probe.keychain\" -P \"$P\" -A "
         "-x 2>&1); "
         "IRC=$?\n";
    s += "      case \"$IMPORT\" in\n";
    s += "        *'identity imported'*) IDENT=ok ;;\n";
    s += "        *'certificate imported'*) IDENT=certonly ;;\n";
    s += "        *) if [ \"$IRC\" -eq 0 ]; then IDENT=ok; else IDENT=fail; fi ;;\n";
    s += "      esac\n";
    s += "      /usr/bin/security delete-keychain \"$T/probe.keychain\" >/dev/null 2>&1\n";
    s += "    fi\n";
    s += "  fi\n";
    s += "  /bin/rm -rf \"$T\"\n";
    s += "fi\n";
    s += "printf 'PREFLIGHT reach=%s profile=%s ssl=%s tls=%s identity=%s\\n' \"$REACH\" \"$PROF\" \"$SSL\" "
         "\"$TLS\" "
         "\"$IDENT\"\n";
    s += "if [ \"$IDENT\" != ok ] && [ \"$IDENT\" != skip ]; then\n";
    s += "  echo '── security import (SecItemImport, the importer mdmclient uses) ──'\n";
    s += "  printf '%s\\n' \"$IMPORT\"\n";
    s += "  echo '   -25264 = errSecPkcs12VerifyFailure: the MacData is not SHA-1.'\n";
    s += "  echo '   \"Unknown format in import\": the key bag is not an RFC 7292 v1 PBE.'\n";
    s += "  echo '   Either one installs as ConfigProfilePluginDomain -323.'\n";
    s += "fi\n";
    s += "if [ \"$REACH\" != 1 ] || [ \"$PROF\" = 0 ]; then\n";
    s += "  echo '── verify-cert -p ssl ──'\n";
    s += "  /usr/bin/security verify-cert -c " + ca + " -p ssl 2>&1\n";
    s += "  echo '── plutil -lint ──'\n";
    s += "  /usr/bin/plutil -lint " + profile + " 2>&1\n";
    s += "  echo '── cms -D ──'\n";
    s += "  /usr/bin/security cms -D -i " + profile + " 2>&1 | /usr/bin/head -c 400; echo; echo\n";
    s += "  echo '── curl (verified) ──'\n";
    s += "  /usr/bin/curl -sS -o /dev/null -m 15 -w 'http=%{http_code}\\n' " + url + " 2>&1\n";
    s += "  echo '── curl (insecure, to separate reachability from trust) ──'\n";
    s += "  /usr/bin/curl -sS -k -o /dev/null -m 15 -w 'http=%{http_code}\\n' " + url + " 2>&1\n";
    s += "  echo '── /etc/hosts pin ──'\n";
    s += "  /usr/bin/grep " + host + " /etc/hosts 2>&1\n";
    s += "fi\n";
    return s;
}

std::string mdmGuestStateScript() {
    const std::string share = mdmShellQuoted(mdmGuestSharePath);
    // Without the info and debug levels the log names the failure but not the certificate.
    const std::string logShow =
        "sudo /usr/bin/log show --last 5m --info --debug --style compact   --predicate " +
        mdmShellQuoted(mdmGuestLogPredicate) + " 2>&1";
    std::string s;
    s += "echo '── profiles status -type enrollment ──'\n";
    s += "/usr/bin/profiles status -type enrollment 2>&1\n";
    s += "echo '── installed configuration profiles ──'\n";
    s += "sudo /usr/bin/profiles show -type configuration -output stdout-xml 2>&1 | /usr/bin/grep -E "
         "'PayloadIdentifier|PayloadDisplayName' | /usr/bin/head -n 40\n";
    s += "echo '── staged share ──'\n";
    s += "/bin/ls -l " + share + " 2>&1\n";
    s += "echo '── frontmost app ──'\n";
    s += "/usr/bin/lsappinfo front 2>&1\n";
    s += "echo '── ManagedClient / mdmclient / profiles log (last 5m, info+debug) ──'\n";
    s += logShow + " | /usr/bin/tail -c 40000\n";
    s += "echo '── profile-install errors only ──'\n";
    s += logShow + " | /usr/bin/grep -Ei 'error|fail|denied|invalid|verif|cert|payload|scep|identity' | "
                   "/usr/bin/tail -c 20000\n";
    return s;
}

asio::awaitable<MDMGuestCommandResult> runMDMGuest(MacVMEngine& engine, MDMGuestTarget target,
                                                   std::string command) {
    // The engine bounds each stream to whole lines within 64 KiB and, past the limit, kills the
    // guest process and answers −1 with its time-out note in standard error.
    co_return co_await engine.run(target.name, std::move(command), std::nullopt, {}, false,
                                  mdmGuestCommandTimeoutNanos);
}

asio::awaitable<std::string> probeCATrusted(MacVMEngine& engine, MDMGuestTarget target) {
    std::optional<MDMGuestCommandResult> result;
    try {
        result = co_await runMDMGuest(engine, std::move(target), mdmCATrustProbeScript());
    } catch (const std::exception&) {
        co_return "CA-trust probe could not run";
    }
    const std::string verdict = guestChecksTrimmed(result->stdout + result->stderr);
    co_return verdict.empty() ? "CA-trust probe produced no output" : verdict;
}

asio::awaitable<std::string> probeMDMReachability(MacVMEngine& engine, MDMGuestTarget target,
                                                  const MDMConfiguration& config) {
    std::optional<MDMGuestCommandResult> result;
    try {
        result = co_await runMDMGuest(engine, std::move(target), mdmReachabilityProbeScript(config));
    } catch (const std::exception&) {
        co_return "reachability probe could not run";
    }
    const std::string verdict = guestChecksTrimmed(result->stdout + " " + result->stderr);
    co_return verdict.empty() ? "reachability probe produced no output" : verdict;
}

bool mdmPreflightPassed(std::string_view output) {
    const bool usable = output.find("PREFLIGHT reach=1 profile=plist") != std::string_view::npos ||
                        output.find("PREFLIGHT reach=1 profile=cms") != std::string_view::npos;
    return usable && output.find("identity=fail") == std::string_view::npos &&
           output.find("identity=certonly") == std::string_view::npos;
}

asio::awaitable<void> preflightEnrollment(MacVMEngine& engine, MDMGuestTarget target,
                                          const MDMConfiguration& config, MDMDiagnosticsRecorder* recorder) {
    const std::string script = mdmPreflightScript(config, guestChecksKeychainPassword());
    const MDMGuestCommandResult result = co_await runMDMGuest(engine, std::move(target), script);
    guestChecksStep(recorder, "pre-flight:\n" + indentedGuestOutput(result.stdout, result.stderr));
    if (mdmPreflightPassed(result.stdout + result.stderr)) co_return;
    throw MDMOrchestrationError(MDMOrchestrationError::Kind::preflightFailed,
                                boundedGuestOutput(result.stdout, result.stderr, 600));
}

asio::awaitable<void> captureGuestMDMState(MacVMEngine& engine, MDMGuestTarget target,
                                           MDMDiagnosticsRecorder* recorder, std::string label) {
    std::optional<MDMGuestCommandResult> result;
    try {
        result = co_await runMDMGuest(engine, std::move(target), mdmGuestStateScript());
    } catch (const std::exception&) {
        guestChecksStep(recorder, "[" + label + "] guest MDM state: probe could not run");
        co_return;
    }
    guestChecksStep(recorder, "[" + label + "] guest MDM state:\n" +
                                  indentedGuestOutput(result->stdout, result->stderr));
}

asio::awaitable<std::string> nudgeMDMCheckIn(MacVMEngine& engine, MDMGuestTarget target) {
    for (const char* trigger : mdmCheckInTriggers) {
        try {
            const MDMGuestCommandResult result = co_await runMDMGuest(engine, target, trigger);
            if (result.exitCode == 0) co_return std::string("ok via `") + trigger + "`";
        } catch (const std::exception&) {
            // The next trigger may still work; the outcome text tells when none did.
        }
    }
    co_return "no candidate mdmclient trigger succeeded (spike §8.2)";
}

std::int64_t acknowledgedProfileCount(const std::vector<std::string>& commandUUIDs,
                                      const MDMCommandQueue& queue) {
    const auto completed = queue.completionStatuses(commandUUIDs);
    std::map<std::string, std::string> statuses;
    bool allAcknowledged = true;
    for (const auto& uuid : commandUUIDs) {
        const auto found = completed.find(uuid);
        statuses[uuid] = found == completed.end() ? "Missing" : found->second;
        allAcknowledged = allAcknowledged && statuses[uuid] == "Acknowledged";
    }
    if (!allAcknowledged) throw MDMOrchestrationError::policyCommandsFailed(std::move(statuses));
    return static_cast<std::int64_t>(commandUUIDs.size());
}

asio::awaitable<std::vector<std::string>>
missingInstalledProfileIdentifiers(MacVMEngine& engine, MDMGuestTarget target,
                                   std::vector<std::string> requiredIdentifiers) {
    const MDMGuestCommandResult result =
        co_await runMDMGuest(engine, std::move(target), std::string(mdmInstalledProfilesCommand));
    if (result.exitCode != 0)
        throw MDMOrchestrationError(MDMOrchestrationError::Kind::guestCommandFailed,
                                    "profiles inventory exit " + std::to_string(result.exitCode) + ": " +
                                        guestChecksTail(result.stderr, 400));
    const std::string inventory = result.stdout + result.stderr;
    std::vector<std::string> missing;
    for (auto& identifier : requiredIdentifiers)
        if (inventory.find(identifier) == std::string::npos) missing.push_back(std::move(identifier));
    co_return missing;
}

std::string indentedGuestOutput(std::string_view stdoutText, std::string_view stderrText) {
    std::vector<std::string> blocks;
    for (const auto& [name, text] : {std::pair{"stdout", stdoutText}, std::pair{"stderr", stderrText}}) {
        const std::string trimmed = guestChecksTrimmed(text);
        if (trimmed.empty()) continue;
        std::string block = std::string("  ") + name + ":\n";
        std::size_t start = 0;
        while (true) {
            const std::size_t end = trimmed.find('\n', start);
            block +=
                "    " + trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (end == std::string::npos) break;
            block += "\n";
            start = end + 1;
        }
        blocks.push_back(std::move(block));
    }
    if (blocks.empty()) return "  (no output)";
    std::string joined;
    for (const auto& block : blocks)
        joined += (joined.empty() ? "" : "\n") + block;
    return joined;
}

std::string boundedGuestOutput(std::string_view stdoutText, std::string_view stderrText, std::size_t limit) {
    std::vector<std::string> parts;
    const std::string out = guestChecksTrimmed(stdoutText);
    const std::string err = guestChecksTrimmed(stderrText);
    if (!out.empty()) parts.push_back("stdout: " + guestChecksTail(out, limit));
    if (!err.empty()) parts.push_back("stderr: " + guestChecksTail(err, limit));
    if (parts.empty()) return "no output";
    return parts.size() == 1 ? parts[0] : parts[0] + "; " + parts[1];
}

namespace {

void preservedStagedMakePrivate(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || fs::is_symlink(status)) return;
    const fs::perms mode =
        fs::is_directory(status) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
    fs::permissions(path, mode, fs::perm_options::replace, error);
}

} // namespace

void preserveStagedArtifacts(const std::filesystem::path& from, MDMDiagnosticsRecorder* recorder) {
    namespace fs = std::filesystem;
    if (!recorder) return;
    const fs::path staged = recorder->directory() / "staged";
    std::error_code error;
    fs::create_directories(staged, error);
    if (!error) fs::permissions(staged, fs::perms::owner_all, fs::perm_options::replace, error);
    fs::directory_iterator entries;
    if (!error) entries = fs::directory_iterator(from, error);
    if (error) {
        recorder->step("could not preserve staged artifacts: " + error.message());
        return;
    }
    for (const auto& entry : entries) {
        const fs::path target = staged / entry.path().filename();
        std::error_code ignored;
        fs::remove_all(target, ignored);
        fs::copy(entry.path(), target, fs::copy_options::recursive, ignored);
        // The staged profile holds the device's keys: its copy is as private as the original,
        // whatever mode the original had.
        preservedStagedMakePrivate(target);
        if (fs::is_directory(target, ignored))
            for (const auto& inner : fs::recursive_directory_iterator(target, ignored))
                preservedStagedMakePrivate(inner.path());
    }
    recorder->step("preserved the staged artifacts into staged/");
}

} // namespace morvane
