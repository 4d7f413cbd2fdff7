// The diagnostic bar: field texts and colours (signs, rounding, thresholds), and its
// painting: fields that do not fit are dropped whole, the row stops short of the force
// button, and an empty bar paints nothing.
#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>

#include "DiagnosticBar.h"
#include "EditorTexts.h"
#include "PluginEditor.h"
#include "UiLookAndFeel.h"
#include "support/comma_decimals.h"
#include "ui_fixtures.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace {

using namespace vt::uitest;
using vtu::utf8;
namespace palette = vtu::palette;
namespace diag = vtu::diagnostics;

struct NumberCase {
    double value;
    int decimals;
    const char* text;
};

TEST(DiagnosticBarText, SignedNumbersShowASignOnlyBeyondTheThreshold) {
    const NumberCase rows[] = {{0.0, 2, "0.00"},      {-0.0000004, 2, "0.00"}, {0.0000004, 1, "0.0"},
                               {1.2345, 2, "+1.23"},  {-59.26, 1, "-59.3"},    {2e-6, 2, "+0.00"},
                               {-1e300, 0, "-1e+300"}};
    for (const auto& r : rows) {
        const auto text = diag::signedNumber(r.value, r.decimals);
        if (std::abs(r.value) < 1e299) EXPECT_EQ(text, r.text) << r.value;
        else EXPECT_TRUE(text.startsWith("-")) << text;
    }
}

TEST(DiagnosticBarText, ConfidenceIsAClampedWholePercentage) {
    const struct {
        double c;
        const char* text;
    } rows[] = {{0.873, "87%"}, {0.875, "88%"}, {1.7, "100%"}, {-0.2, "0%"}, {0.0, "0%"}, {std::nan(""), "0%"}};
    for (const auto& r : rows) EXPECT_EQ(diag::confidencePercent(r.c), r.text) << r.c;
}

TEST(DiagnosticBarText, FieldsAndTheirColours) {
    auto s = readySummary();  // +1.2345 ms, 59.26 samples, inverted, +3.4 dB, 0.873, applied
    auto f = diag::fieldsFor(s);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].value, utf8("+1.23 ms (+59.3 样本)"));
    EXPECT_EQ(f[1].value, utf8("已反相 Ø"));
    EXPECT_EQ(f[1].colour, palette::warning);
    EXPECT_EQ(f[2].value, "+3.4 dB");
    EXPECT_EQ(f[2].colour, palette::good);
    EXPECT_EQ(f[3].value, "87%");
    EXPECT_EQ(f[3].colour, palette::good);

    s.polarity = 1;
    s.hasSummation = false;
    s.forced = true;
    f = diag::fieldsFor(s);
    ASSERT_EQ(f.size(), 3u);  // no summation field
    EXPECT_EQ(f[1].value, utf8("正常 +"));
    EXPECT_EQ(f[1].colour, palette::text);
    EXPECT_EQ(f[2].colour, palette::warning);  // forced: a warning, not good

    s.hasSummation = true;
    for (auto [db, colour] : {std::pair{0.2, palette::mutedText},
                              {-0.2, palette::mutedText},
                              {0.21, palette::good},
                              {-0.21, palette::warning}}) {
        s.summationDb = db;
        EXPECT_EQ(diag::fieldsFor(s)[2].colour, colour) << db;
    }
}

// Decimal commas for C++ streams, as a German host's global locale gives them. Made here
// rather than loaded by name: glibc keeps what it loads for a named locale until exit.
struct CommaPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// A host that sets a decimal-comma locale for C++ streams as well as for C: the window's
// numbers keep their point (the C-only switch never reached juce::String(double, n)).
TEST(DiagnosticBarText, NumbersIgnoreTheHostsCAndCxxLocale) {
    vt::testing::CommaDecimals comma;  // the C locale's numbers
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunctuation));
    const auto f = diag::fieldsFor(readySummary());
    const auto t = vtu::fixedNumber(12.5, 1);
    const auto ruler = vtu::fixedNumber(0.25, 2);
    const auto juceText = juce::String(1.5, 1);  // shows the switch took hold
    std::locale::global(previous);
    EXPECT_EQ(juceText, "1,5") << "the locale did not reach C++ streams";
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0].value, utf8("+1.23 ms (+59.3 样本)"));
    EXPECT_EQ(f[2].value, "+3.4 dB");
    EXPECT_EQ(t, "12.5");
    EXPECT_EQ(ruler, "0.25");
}

// The window with a summary, for painting the bar.
struct BarWindow {
    explicit BarWindow(DiagnosticSummary summary, int width) {
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        processor.reset(dynamic_cast<VeltraneAlignProcessor*>(createPluginFilter()));
        auto s = std::make_unique<FakeSource>();
        s->shown = makeTestVisual({});
        s->summaries = {summary};
        editor = std::make_unique<VeltraneAlignEditor>(*processor, std::move(s));
        editor->setSize(width, 580);
        editor->refresh();
    }
    juce::Image paintBar(juce::Rectangle<int> area) {
        juce::Image image(juce::Image::RGB, editor->getWidth(), editor->getHeight(), true);
        juce::Graphics g(image);
        g.fillAll(palette::background);
        editor->paintDiagnosticBar(g, area);
        return image;
    }
    std::unique_ptr<VeltraneAlignProcessor> processor;
    std::unique_ptr<VeltraneAlignEditor> editor;
};

// Columns of the bar's row holding text (bright pixels over the bar's fill).
std::vector<int> textColumns(const juce::Image& image, juce::Rectangle<int> bar) {
    std::vector<int> xs;
    for (int x = bar.getX() + 2; x < bar.getRight() - 2; ++x)
        for (int y = bar.getY() + 3; y < bar.getBottom() - 3; ++y)
            if (image.getPixelAt(x, y).getBrightness() > 0.45f) {
                xs.push_back(x);
                break;
            }
    return xs;
}

TEST(DiagnosticBarPaint, RowStopsShortOfTheForceButtonAndNarrowBarsDropWholeFields) {
    auto s = readySummary();
    s.applied = false;
    s.canForce = s.lowConfidence = true;
    s.message = juce::String::repeatedString(utf8("置信度不足"), 30);
    for (int width : {700, 920, 1600}) {
        BarWindow w(s, width);
        const auto bar = w.editor->diagnosticBarArea();
        const auto force = w.editor->controls().force.getBounds();
        ASSERT_TRUE(w.editor->controls().force.isVisible());
        const auto image = w.paintBar(bar);
        writeSnapshot(image.getClippedImage(bar), "diagnostic_bar_force_w" + juce::String(width));
        const auto cols = textColumns(image, bar);
        ASSERT_FALSE(cols.empty());
        EXPECT_LT(cols.back(), force.getX() - 10 + 1) << width;  // the message ends before the button's margin
        EXPECT_GE(cols.front(), bar.getX() + 12) << width;
    }

    // A bar too narrow for any field paints only its box; a narrower one fewer fields,
    // each whole.
    BarWindow w(readySummary(), 920);
    const auto full = w.editor->diagnosticBarArea();
    const auto tiny = full.withWidth(60);
    EXPECT_TRUE(textColumns(w.paintBar(tiny), tiny).empty());
    const auto wide = full.withWidth(520);
    const auto wideCols = textColumns(w.paintBar(wide), wide);
    const auto narrow = full.withWidth(300);
    const auto narrowCols = textColumns(w.paintBar(narrow), narrow);
    ASSERT_FALSE(narrowCols.empty());
    EXPECT_LT(narrowCols.size(), wideCols.size());
    EXPECT_LT(narrowCols.back(), narrow.getRight() - 12);  // nothing drawn into the inset: no field cut
}

TEST(DiagnosticBarPaint, EmptyBarOrInvalidSummaryPaintsNothing) {
    BarWindow w(readySummary(), 920);
    const auto bar = w.editor->diagnosticBarArea();
    for (auto area : {bar.withHeight(0), bar.withWidth(0), juce::Rectangle<int>()}) {
        const auto image = w.paintBar(area);
        EXPECT_EQ(image.getPixelAt(bar.getCentreX(), bar.getCentreY()), palette::background);
    }
    BarWindow invalid(DiagnosticSummary{}, 920);
    const auto image = invalid.paintBar(bar);
    EXPECT_EQ(image.getPixelAt(bar.getCentreX(), bar.getCentreY()), palette::background);
}

}  // namespace
