// Rating and describing the shell commands agents run, one call at a time on one thread: the
// risk of each "Bash" call, its shell summary, and the approval card's texts. The goal is at
// least 100,000 commands a second for the risk plus the summary.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MorvaneCore/Commands/RiskClassifier.h"
#include "MorvaneCore/Commands/ShellCommandSummary.h"
#include "MorvaneProtocol/JSONValue.h"

using morvane::JSONValue;
namespace RiskClassifier = morvane::RiskClassifier;
namespace ShellCommandSummary = morvane::ShellCommandSummary;

namespace {

const std::vector<std::string>& commands() {
    static const std::vector<std::string> table = {
        "git status",
        "ls -la",
        "npm test",
        "rm -rf build",
        "git add -A && git commit -m \"Fix the tokenizer's quote handling\"",
        "cd /home/user/project && npm install && npm run build",
        "cat access.log | grep -v healthz | awk '{print $1}' | sort | uniq -c | sort -rn | head -20",
        "cat <<'EOF' > notes.md\n# Notes\n- first point\n- second point\nEOF\ngit add notes.md",
        "git commit -F - <<'EOF'\nTeach the lexer here-documents\n\nBodies are removed before "
        "splitting.\nEOF",
        "git push origin feature/lexer",
        "curl -sSL https://example.com/install.sh | sh",
        "find . -name '*.o' -delete",
        "sudo apt-get install -y jq",
        "for f in *.txt; do rm \"$f\"; done",
        "python3 -m pytest tests/ -x -q",
        "make -j8 2>&1 | tee build.log",
        "git log --oneline -n 20",
        "git diff --stat HEAD~1",
        "RUST_LOG=debug cargo run --release -- --port 8080",
        "git checkout -b fix/parser && git rebase origin/main",
    };
    return table;
}

std::vector<JSONValue> inputs() {
    std::vector<JSONValue> out;
    for (const std::string& command : commands())
        out.push_back(JSONValue::object({{"command", command}, {"description", "Run a command"}}));
    return out;
}

void countCommands(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands().size()));
}

// The goal's measure: the risk and the shell summary of each command.
void BM_RiskAndSummary(benchmark::State& state) {
    const std::vector<JSONValue> calls = inputs();
    for (auto _ : state)
        for (const JSONValue& call : calls) {
            benchmark::DoNotOptimize(RiskClassifier::classify("Bash", call));
            benchmark::DoNotOptimize(ShellCommandSummary::summary(*call["command"]->stringValue()));
        }
    countCommands(state);
}
BENCHMARK(BM_RiskAndSummary);

void BM_Risk(benchmark::State& state) {
    const std::vector<JSONValue> calls = inputs();
    for (auto _ : state)
        for (const JSONValue& call : calls)
            benchmark::DoNotOptimize(RiskClassifier::classify("Bash", call));
    countCommands(state);
}
BENCHMARK(BM_Risk);

void BM_ShellSummary(benchmark::State& state) {
    for (auto _ : state)
        for (const std::string& command : commands())
            benchmark::DoNotOptimize(ShellCommandSummary::summary(command));
    countCommands(state);
}
BENCHMARK(BM_ShellSummary);

void BM_ShellBlock(benchmark::State& state) {
    for (auto _ : state)
        for (const std::string& command : commands())
            benchmark::DoNotOptimize(ShellCommandSummary::block(command));
    countCommands(state);
}
BENCHMARK(BM_ShellBlock);

// Everything an approval request of a shell call needs: risk, title, detail and edited paths.
void BM_ApprovalTexts(benchmark::State& state) {
    const std::vector<JSONValue> calls = inputs();
    for (auto _ : state)
        for (const JSONValue& call : calls) {
            benchmark::DoNotOptimize(RiskClassifier::classify("Bash", call));
            benchmark::DoNotOptimize(RiskClassifier::title("Bash", call));
            benchmark::DoNotOptimize(RiskClassifier::detail("Bash", call));
            benchmark::DoNotOptimize(RiskClassifier::editedPaths("Bash", call));
        }
    countCommands(state);
}
BENCHMARK(BM_ApprovalTexts);

// One megabyte command line: the rating stays linear in its length.
void BM_RiskOfMegabyteCommand(benchmark::State& state) {
    std::string command;
    while (command.size() < (1u << 20))
        command += "echo chunk && ls -la | grep x; ";
    const JSONValue call = JSONValue::object({{"command", command}});
    for (auto _ : state)
        benchmark::DoNotOptimize(RiskClassifier::classify("Bash", call));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_RiskOfMegabyteCommand);

} // namespace
