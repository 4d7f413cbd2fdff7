/*
 * Draws the centred guide card and keeps the little state it needs: the last content and an
 * animation phase. setContent() and tick() change that state and ask for a repaint; paint()
 * derives the whole picture from it. heightOf() is the shared measure: paint() sizes the card with
 * it, and spacingFor() uses it to decide how tightly to pack a card the window has cut short. The
 * heights it adds up must therefore match what paint() takes off the card from top to bottom.
 */
#include "EmptyState.h"

#include <algorithm>
#include <cmath>

#include "UiLookAndFeel.h"

namespace vtu {
namespace {

// Takes min(n, what is left) off the top of `area`.
juce::Rectangle<float> takeTop(juce::Rectangle<float>& area, float n) {
    // `area` shrinks by the strip returned, so a call whose result is ignored serves as a gap.
    return area.removeFromTop(std::clamp(n, 0.0f, area.getHeight()));
}

bool sameContent(const EmptyState::Content& a, const EmptyState::Content& b) {
    // A field added to Content must be compared here too, or setContent() will drop a change in
    // it.
    return a.title == b.title && a.steps == b.steps && a.tip == b.tip && a.error == b.error && a.busy == b.busy;
}

}  // namespace

// paint() fills the whole component, so JUCE need not draw the parent behind it.
EmptyState::EmptyState() { setOpaque(true); }

void EmptyState::setContent(const Content& content) {
    if (sameContent(content, current)) return;
    // animationPhase is left alone: new text during a run does not restart the slide, and a later
    // run continues from the phase where the last one stopped.
    current = content;
    repaint();
}

void EmptyState::tick() {
    if (!current.busy) return;
    animationPhase = (animationPhase + 1) % kCycleTicks;
    repaint();
}

float EmptyState::barHeight(int index) {
    const float i = static_cast<float>(index);
    const auto bump = [i](float centre, float width) { return std::exp(-std::pow((i - centre) / width, 2.0f)); };
    // Each burst is a Gaussian bump around a bar index, and the tallest one at a bar wins, so
    // overlapping bursts do not add up.
    float g = 0.95f * bump(7.0f, 3.2f);
    g = std::max(0.7f * bump(16.0f, 4.2f), g);
    g = std::max(bump(26.5f, 3.0f), g);
    g = std::max(0.6f * bump(37.0f, 4.6f), g);
    // A ripple between 0.56 and 1 makes neighbouring bars uneven. For bar 7, g is 0.95 and m about
    // 0.70, which gives a height of about 0.74.
    const float m = 0.22f * std::sin(2.3f * i) * std::cos(0.9f * i) + 0.78f;
    return std::clamp(m * g + 0.08f, 0.08f, 1.0f);
}

float EmptyState::cardHeightFor(const Content& content) { return heightOf(content, Spacing{}); }

// With the full spacing the part down to the title gap is 44 + 84 + 24 + 34 + 12 = 198; three
// steps and a tip add 108 + 38, so 344 in all.
float EmptyState::heightOf(const Content& content, const Spacing& sp) {
    const float top = 2.0f * sp.pad + sp.box + (sp.box > 0.0f ? sp.boxGap : 0.0f) + sp.title + sp.titleGap;
    if (content.busy) return top + 30.0f;
    // The 44 and 26 here, and the 30 of the busy line, are repeated in paint(); change them
    // together.
    const float note = sp.noteGap + (content.error.isNotEmpty() ? 44.0f : content.tip.isNotEmpty() ? 26.0f : 0.0f);
    return top + static_cast<float>(content.steps.size()) * sp.row + note;
}

EmptyState::Spacing EmptyState::spacingFor(const Content& content, float cardHeight) {
    const Spacing full;
    // When the window has room, cardHeight is this very sum, so the comparison has to accept
    // equality.
    if (heightOf(content, full) <= cardHeight) return full;
    // Tighter spacing and shorter rows, then a smaller illustration, then none.
    Spacing tight{14.0f, 0.0f, 14.0f, 30.0f, 6.0f, 30.0f, 8.0f};
    const float withoutBox = heightOf(content, tight);
    // Three steps and a tip need 188 without a picture. A card of 250 leaves 250 - 188 - 14 = 48
    // for it; one of 230 leaves 28, under the minimum, so box stays 0.
    const float room = cardHeight - withoutBox - tight.boxGap;
    if (room >= kMinIllustration) tight.box = std::min(full.box, room);
    return tight;
}

void EmptyState::paintRow(juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour, float offsetSteps,
                          float step, float barWidth) const {
    g.setColour(palette::outline.withAlpha(0.45f));
    g.fillRoundedRectangle(area.expanded(6.0f, 3.0f), 6.0f);

    juce::Graphics::ScopedSaveState clip(g);
    // Bars pushed past the right edge by the offset are cut here; the saved state lifts the clip
    // again on return.
    g.reduceClipRegion(area.expanded(2.0f, 0.0f).toNearestInt());
    g.setColour(colour.withAlpha(0.95f));
    for (int i = 0; i < kBars; ++i) {
        const float v = barHeight(i);
        if (v <= 0.0f) continue;
        // A bar is never shorter than it is wide, so its rounded ends always have room.
        const float h = std::max(v * (area.getHeight() - 4.0f), barWidth);
        const float x = area.getX() + (static_cast<float>(i) + offsetSteps + 0.5f) * step - barWidth / 2.0f;
        g.fillRoundedRectangle(x, area.getCentreY() - h / 2.0f, barWidth, h, barWidth / 2.0f);
    }
}

void EmptyState::paintIllustration(juce::Graphics& g, juce::Rectangle<float> box) const {
    const float boxW = box.getWidth(), boxH = box.getHeight();
    const float step = boxW / static_cast<float>(kBars);
    const float barW = std::max(2.0f, 0.52f * step);
    // Two rows and a gap of 10 fill the box: a height of 84 gives rows of 37.
    const float rowH = std::max(0.0f, (boxH - 10.0f) / 2.0f);
    const auto refRow = box.withHeight(rowH);
    const float gap = std::max(0.0f, std::min(10.0f, boxH - rowH));
    const auto tgtRow = juce::Rectangle<float>(box.getX(), refRow.getBottom() + gap, boxW,
                                               std::max(0.0f, std::min(boxH - rowH - gap, rowH)));

    float offset = 3.0f;
    if (current.busy) {
        // Smoothstep easing from 3 steps to 0: phase 0 gives 3, phase 20 gives 1.5, and from phase
        // 40 on t is held at 1, so the rows stay aligned until the cycle wraps. When idle, the
        // offset stays at 3.
        const float t = std::clamp(static_cast<float>(animationPhase % kCycleTicks) / kSlideTicks, 0.0f, 1.0f);
        offset = 3.0f * (1.0f - t * t * (3.0f - 2.0f * t));
    }
    paintRow(g, refRow, palette::reference, 0.0f, step, barW);
    paintRow(g, tgtRow, palette::accent, offset, step, barW);

    const float markerX = box.getX() + 2.38f * step;
    {
        const float dashes[] = {3.0f, 3.0f};
        g.setColour(palette::text.withAlpha(0.45f));
        g.drawDashedLine(juce::Line<float>(markerX, refRow.getY() - 4.0f, markerX, tgtRow.getBottom() + 4.0f), dashes,
                         2, 1.2f);
    }
    // Near alignment the arrow would shrink to nothing and then point the other way, because its
    // tip stays 2 px right of the marker. It is drawn below the box, in the space boxGap leaves.
    if (offset > 0.4f) {
        const float y = tgtRow.getBottom() + 9.0f;
        g.setColour(palette::accent.withAlpha(0.9f));
        g.drawArrow(juce::Line<float>(markerX + offset * step, y, markerX + 2.0f, y), 1.4f, 6.0f, 5.0f);
    }
}

void EmptyState::paint(juce::Graphics& g) {
    g.fillAll(palette::background);
    const auto bounds = getLocalBounds().toFloat();

    const float cardW = std::max(0.0f, std::min(bounds.getWidth() - 32.0f, 620.0f));
    const float cardH = std::max(0.0f, std::min(cardHeightFor(current), bounds.getHeight() - 24.0f));
    const auto card = juce::Rectangle<float>(cardW, cardH).withCentre(bounds.getCentre());
    g.setColour(palette::fill);
    g.fillRoundedRectangle(card, 10.0f);
    g.setColour(palette::outline);
    g.drawRoundedRectangle(card, 10.0f, 1.0f);

    const Spacing sp = spacingFor(current, cardH);
    auto inner = card.reduced(28.0f, sp.pad);
    // Very small windows leave no room inside the padding; only the bare card is drawn.
    if (inner.isEmpty()) return;

    // The illustration: reference above, target below, offset by `offset` bar steps.
    // A short card shrinks it, or leaves it out, before any text gives way.
    const float boxW = std::min(320.0f, inner.getWidth());
    // A box of 0 also skips its gap, just as heightOf() counts it.
    const float boxH = std::min(sp.box, inner.getHeight());
    if (boxH > 0.0f)
        paintIllustration(g, juce::Rectangle<float>(inner.getCentreX() - boxW / 2.0f, inner.getY(), boxW, boxH));

    inner.removeFromTop(boxH);
    if (boxH > 0.0f) takeTop(inner, sp.boxGap);
    g.setFont(uiFont(23.0f, true));
    g.setColour(palette::text);
    g.drawText(current.title, takeTop(inner, sp.title), juce::Justification::centred, true);
    takeTop(inner, sp.titleGap);

    if (current.busy) {
        // Same as (phase / 15) % 3 + 1: phases 0 to 14 show one dot, 15 to 29 two, 30 to 44 three,
        // and 45 to 59 one again.
        const int dots = animationPhase / 15 - 3 * (animationPhase / 45) + 1;
        g.setFont(uiFont(17.0f, true));
        g.setColour(palette::accent);
        g.drawText(juce::String::fromUTF8("正在分析") + juce::String::repeatedString(".", dots), takeTop(inner, 30.0f),
                   juce::Justification::centred, true);
        return;
    }

    // Only a card too short even for the tight spacing (a window below the smallest
    // size) cuts the steps: the error (why the last attempt produced nothing) or the
    // tip keeps its room under them.
    const float noteH = current.error.isNotEmpty() ? sp.noteGap + 44.0f
                        : current.tip.isNotEmpty() ? sp.noteGap + 26.0f
                                                   : 0.0f;
    const int n = current.steps.size();
    const float blockH = static_cast<float>(n) * sp.row;
    // The note's room is set aside first. With 100 left, tight spacing and an error, 52 is
    // reserved, so three rows of 30 get a band of 48: one whole row and part of the next.
    const auto band = takeTop(inner, std::min(blockH, std::max(0.0f, inner.getHeight() - noteH)));
    {
        // Rows past the band's end are cut, never drawn over what follows.
        juce::Graphics::ScopedSaveState clip(g);
        g.reduceClipRegion(band.toNearestInt());
        // The block keeps its full height even when the band is shorter, so rows are cut rather
        // than squeezed.
        auto block = juce::Rectangle<float>(band.getCentreX() - std::min(500.0f, inner.getWidth()) / 2.0f, band.getY(),
                                            std::min(500.0f, inner.getWidth()), blockH);
        for (int i = 0; i < n; ++i) {
            auto row = block.removeFromTop(sp.row);
            const auto circle = juce::Rectangle<float>(row.getX(), row.getCentreY() - 13.0f, 26.0f, 26.0f);
            g.setColour(palette::accent.withAlpha(0.18f));
            g.fillEllipse(circle);
            g.setColour(palette::accent);
            g.setFont(uiFont(14.0f, true));
            g.drawText(juce::String(i + 1), circle, juce::Justification::centred, false);
            g.setColour(palette::text);
            g.setFont(uiFont(16.5f, false));
            g.drawText(current.steps[i], row.withTrimmedLeft(26.0f + 14.0f), juce::Justification::centredLeft, true);
        }
    }

    takeTop(inner, sp.noteGap);
    if (current.error.isNotEmpty()) {
        const float w = std::min(inner.getWidth(), 540.0f);
        const auto errorBox =
            juce::Rectangle<float>(inner.getCentreX() - w / 2.0f, inner.getY(), w, std::min(44.0f, inner.getHeight()));
        g.setColour(palette::warning.withAlpha(0.12f));
        g.fillRoundedRectangle(errorBox, 6.0f);
        g.setColour(palette::warning);
        g.setFont(uiFont(15.0f, false));
        // 2 px off the top and a height of at most 40 centre the two lines of text in a box of 44.
        const auto textArea = errorBox.reduced(12.0f, 0.0f).withTrimmedTop(2.0f);
        g.drawFittedText(current.error, textArea.withHeight(std::min(40.0f, textArea.getHeight())).toNearestInt(),
                         juce::Justification::centred, 2);
    } else if (current.tip.isNotEmpty()) {
        g.setColour(palette::mutedText);
        g.setFont(uiFont(14.5f, false));
        g.drawText(current.tip, takeTop(inner, 26.0f), juce::Justification::centred, true);
    }
}

}  // namespace vtu
