// A 1 MB agent answer (headings, items, tables, fences, links) through MarkdownText's model and
// layout, each against its plain reference from the same run: building the model with cold
// caches against cmark-gfm parsing the answer and writing HTML (tables, strikethrough, autolinks,
// task lists), and laying the model out at 700 px against one unstyled QTextLayout per block of
// the same text. Turns alternate so that both see the same machine.

#include <benchmark/benchmark.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <QApplication>
#include <QTextLayout>
#include <chrono>
#include <cstdlib>
#include <string>

#include "Markdown/MarkdownModel.h"
#include "MorvaneAppRules/Markdown.h"
#include "WidgetBenchSupport.h"

namespace {

using morvane::ensureOffscreenWidgetApplication;
using morvane::MarkdownStyle;
using morvane::WidgetStyle;
using MarkdownClock = std::chrono::steady_clock;

// Sections of an answer, each a little different so that the inline cache sees new fragments
// as a real answer would give it.
const std::string& answer() {
    static const std::string text = [] {
        std::string out;
        for (int n = 0; out.size() < (1u << 20); ++n) {
            const auto i = std::to_string(n);
            out += "## Step " + i + ": read the failing test\n";
            out += "The totals in `report_" + i + ".py` skip **invalid** entries, so the *sum* is off by " +
                   i + "; see [the docs](https://example.com/docs/" + i +
                   ") and ~~the old note~~ at www.example.com/" + i + ".\n\n";
            out += "- Find where entry " + i + " is dropped\n";
            out += "- Fix the filter in `totals()` and keep **both** paths\n";
            out += "1. Run the tests again for case " + i + "\n";
            out += "2. Check the [report](https://example.com/r/" + i + ")\n\n";
            out += "| File | Lines | Note |\n|:--|--:|---|\n";
            out += "| report_" + i + ".py | " + std::to_string(100 + n % 50) + " | **changed** |\n";
            out += "| totals_" + i + ".py | " + std::to_string(40 + n % 30) + " | kept as is |\n\n";
            out += "```python\ndef totals_" + i +
                   "(entries):\n    return sum(e.value for e in entries if e.valid)\n```\n\n";
        }
        return out;
    }();
    return text;
}

double buildModel(const std::string& source, const MarkdownStyle& style) {
    const auto start = MarkdownClock::now();
    morvane::markdown::MarkdownCaches caches(morvane::markdown::cmarkInlineParser());
    auto model = morvane::buildMarkdownModel(source, style, caches);
    benchmark::DoNotOptimize(model.data());
    return morvane::bench::seconds(start);
}

double cmarkHTML(const std::string& source) {
    const auto start = MarkdownClock::now();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, source.data(), source.size());
    cmark_node* document = cmark_parser_finish(parser);
    char* html = cmark_render_html(document, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    std::free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
    return morvane::bench::seconds(start);
}

void BM_ModelWithColdCachesVersusCmarkHTML(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::platform);
    cmark_gfm_core_extensions_ensure_registered();
    const auto style = MarkdownStyle::make(false, 15);
    const auto& source = answer();
    double oursTotal = 0, cmarkTotal = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double ours = 0, cmark = 0;
        if (oursFirst) {
            ours = buildModel(source, style);
            cmark = cmarkHTML(source);
        } else {
            cmark = cmarkHTML(source);
            ours = buildModel(source, style);
        }
        oursTotal += ours;
        cmarkTotal += cmark;
        state.SetIterationTime(ours);
        oursFirst = !oursFirst;
    }
    state.counters["model_ms"] = benchmark::Counter(oursTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["cmark_html_ms"] =
        benchmark::Counter(cmarkTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = cmarkTotal > 0 ? oursTotal / cmarkTotal : 0;
    state.counters["bytes"] = static_cast<double>(source.size());
}
BENCHMARK(BM_ModelWithColdCachesVersusCmarkHTML)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

double layOutModel(const morvane::MarkdownModel& model, const MarkdownStyle& style) {
    const auto start = MarkdownClock::now();
    auto layout = morvane::layOutMarkdown(model, style, 700);
    benchmark::DoNotOptimize(layout.height);
    return morvane::bench::seconds(start);
}

double layOutPlain(const std::vector<QString>& texts, const QFont& font) {
    const auto start = MarkdownClock::now();
    qreal height = 0;
    for (const auto& text : texts) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(700);
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
    }
    benchmark::DoNotOptimize(height);
    return morvane::bench::seconds(start);
}

void BM_LayoutAt700VersusPlainLayouts(benchmark::State& state) {
    ensureOffscreenWidgetApplication(WidgetStyle::platform);
    const auto style = MarkdownStyle::make(false, 15);
    const auto model = morvane::buildMarkdownModel(answer(), style);
    std::vector<QString> texts;
    for (const auto& block : model) {
        QString text = block.copyText;
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        texts.push_back(text);
    }
    double oursTotal = 0, plainTotal = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double ours = 0, plain = 0;
        if (oursFirst) {
            ours = layOutModel(model, style);
            plain = layOutPlain(texts, style.font);
        } else {
            plain = layOutPlain(texts, style.font);
            ours = layOutModel(model, style);
        }
        oursTotal += ours;
        plainTotal += plain;
        state.SetIterationTime(ours);
        oursFirst = !oursFirst;
    }
    state.counters["layout_ms"] = benchmark::Counter(oursTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plainTotal * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = plainTotal > 0 ? oursTotal / plainTotal : 0;
    state.counters["blocks"] = static_cast<double>(model.size());
}
BENCHMARK(BM_LayoutAt700VersusPlainLayouts)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
