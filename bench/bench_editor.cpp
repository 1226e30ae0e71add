// The editor and the explorer: a keystroke in the middle of a C++ file that it brings to 200,000
// characters
// recolours its own line (against a rescan of the whole text, printed beside it), and unfolding
// a folder of 10,000 entries against listing it with std::filesystem alone.

#include <benchmark/benchmark.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "Editor/CodeEditorView.h"
#include "Editor/FileExplorerPanel.h"
#include "Editor/SyntaxHighlighter.h"
#include "MorvaneAppRules/SyntaxScanner.h"
#include "Support/TempDir.h"
#include "WidgetBenchSupport.h"

namespace morvane {
namespace {

QString editorBenchSource() {
    QString text;
    for (int i = 0; text.size() < 200'000; ++i)
        text += QStringLiteral("static int value%1 = 0x%2; /* block */ const char* s = \"text\"; // note\n")
                    .arg(i)
                    .arg(i, 0, 16);
    // One unit short of the limit, so that the keystroke's text (200,000 units) is still coloured.
    text.truncate(199'999);
    return text;
}

// Sorts its own copy, so the caller's samples keep their order. An even count takes the upper of
// the two middle values: 50 samples give index 25, the 26th smallest.
double editorMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_EditorKeystrokeVersusFullRescan(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
    CodeEditorView view(LanguageSyntax::cLike(), ColorVisionMode::standard, 12, nullptr);
    view.setBoundText(editorBenchSource());
    view.resize(600, 400);
    drainLoop();
    QTextDocument& document = *view.document();
    SyntaxHighlighter& highlighter = *view.highlighter();
    // This block stays valid through all rounds because the edits stay within its line and never
    // add or remove a block.
    const QTextBlock middle = document.findBlockByNumber(document.blockCount() / 2);
    std::vector<double> keystrokes, rescans, rehighlights;
    int blocks = 0;
    for (auto _ : state) {
        QTextCursor cursor(middle);
        cursor.movePosition(QTextCursor::EndOfBlock);
        // Cleared for each keystroke, and read before the deletion below, which is an edit too. No
        // event loop turn comes between, so the count covers what `insertText` coloured before
        // returning.
        highlighter.resetCount();
        const auto start = std::chrono::steady_clock::now();
        cursor.insertText(QStringLiteral("x"));
        const double keystroke = bench::seconds(start);
        blocks = highlighter.blocksColoured();
        // Undone off the clock, so each round grows the text from 199,999 to 200,000 units. Left
        // in place, the second round would pass the limit.
        cursor.deletePreviousChar();
        keystrokes.push_back(keystroke);
        state.SetIterationTime(keystroke);

        // The copy is made before the scan's clock starts, and must outlive the scan because the
        // view only borrows its characters.
        const QString whole = document.toPlainText();
        const auto scanStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            SyntaxScanner::tokens(std::u16string_view(reinterpret_cast<const char16_t*>(whole.utf16()),
                                                      static_cast<std::size_t>(whole.size())),
                                  LanguageSyntax::cLike()));
        rescans.push_back(bench::seconds(scanStart));
    }
    // Recolouring the whole document is sampled three times after the loop; the median is the
    // middle sample.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        highlighter.rehighlight();
        rehighlights.push_back(bench::seconds(start));
    }
    state.counters["keystroke_median_ms"] = editorMedian(keystrokes) * 1e3;
    state.counters["keystroke_slowest_ms"] = *std::max_element(keystrokes.begin(), keystrokes.end()) * 1e3;
    state.counters["blocks_recoloured"] = blocks;
    state.counters["full_scan_median_ms"] = editorMedian(rescans) * 1e3;
    state.counters["full_recolour_median_ms"] = editorMedian(rehighlights) * 1e3;
}

void BM_ExplorerUnfoldVersusFilesystemListing(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::fusion);
    testing::TempDir dir("morvane-bench-explorer");
    const std::filesystem::path folder = dir.path / "big";
    std::filesystem::create_directory(folder);
    // Gives 1,000 folders, 6,000 .cpp files and 3,000 .md files, all files empty: 30 is a folder,
    // 12 becomes file_12.md and 13 becomes file_13.cpp.
    for (int i = 0; i < 10'000; ++i) {
        if (i % 10 == 0)
            std::filesystem::create_directory(folder / ("Folder " + std::to_string(i)));
        else
            std::ofstream(folder / ("file_" + std::to_string(i) + (i % 3 ? ".cpp" : ".md")));
    }
    std::vector<double> unfold, listing;
    for (auto _ : state) {
        // A new model each round, built off the clock, so that `loadChildren` never meets rows
        // loaded by an earlier round.
        FileTreeModel model(folder.string());
        const auto start = std::chrono::steady_clock::now();
        model.loadChildren(model.rootIndex());
        const double ours = bench::seconds(start);
        benchmark::DoNotOptimize(model.rowCount(model.rootIndex()));
        unfold.push_back(ours);
        state.SetIterationTime(ours);

        const auto plainStart = std::chrono::steady_clock::now();
        // Collects each entry's name and whether it is a folder; growing the vector counts towards
        // the listing's time.
        std::vector<std::pair<std::string, bool>> entries;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            entries.emplace_back(entry.path().filename().string(), entry.is_directory());
        benchmark::DoNotOptimize(entries.data());
        listing.push_back(bench::seconds(plainStart));
    }
    state.counters["unfold_median_ms"] = editorMedian(unfold) * 1e3;
    state.counters["listing_median_ms"] = editorMedian(listing) * 1e3;
    // Above 1 the model is slower than the bare listing: 30 ms against 10 ms gives 3.
    state.counters["ratio"] = editorMedian(unfold) / editorMedian(listing);
}

// With manual time the library reports just the seconds passed to `SetIterationTime`, so the
// rescan and the undo stay out. The fixed count also guarantees samples for `max_element`, whose
// result is dereferenced.
BENCHMARK(BM_EditorKeystrokeVersusFullRescan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ExplorerUnfoldVersusFilesystemListing)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace
} // namespace morvane
