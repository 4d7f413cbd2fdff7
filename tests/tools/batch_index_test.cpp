// The batch's index page as text: the rows that need attention come first, each status
// has its badge, links are relative and encoded, and every name, warning and error is
// escaped. What a browser makes of it is in report_browser_test.cpp.
#include "batch_index.h"

#include <gtest/gtest.h>

namespace vtcli {
namespace {

// Feeds hand-made TakeReport values to batchIndexHtml and searches the returned string for exact
// fragments. Takes built here are Done with a single track; the tests then change fields, or fill
// in failed reports themselves. takeOrder turns the page back into a list of names so that row
// order can be compared. The searches are literal, so a change of attribute order or spacing in
// the page breaks them.
TakeReport take(const std::string& name, vt::ResultStatus status, const std::string& written,
                std::vector<std::string> warnings = {}) {
    TakeReport t;
    t.name = name;
    t.outcome = TakeOutcome::Done;
    t.reportLink = name + "/report.svg";
    t.result.status = status;
    t.result.sampleRate = 48000.0;
    vt::TrackResult track;
    track.trackId = "lav.wav";
    track.status = status;
    track.params.delaySamples = 48;
    track.confidence = status == vt::ResultStatus::Ready ? 0.9 : 0.2;
    track.warnings = std::move(warnings);
    t.result.tracks.push_back(track);
    t.written["lav.wav"] = written;
    t.thumbnails["lav.wav"] = "<svg class=\"thumb\"></svg>";
    return t;
}

// The take names of the body's rows, in order.
std::vector<std::string> takeOrder(const std::string& html) {
    std::vector<std::string> names;
    const std::string cell = "<td data-key=\"take\" data-value=\"";
    // Searching again from at + 1 steps past the cell just found, so the loop ends. A value runs
    // to the next double quote, and an escaped name would come back in its escaped form.
    for (auto at = html.find(cell); at != std::string::npos; at = html.find(cell, at + 1)) {
        const auto from = at + cell.size();
        names.push_back(html.substr(from, html.find('"', from) - from));
    }
    return names;
}

TEST(BatchIndex, TakesNeedingAttentionComeFirstWithTheirBadges) {
    std::vector<TakeReport> takes = {
        take("ok1", vt::ResultStatus::Ready, "aligned"),
        take("low", vt::ResultStatus::LowConfidence, "not-aligned"),
        take("ok2", vt::ResultStatus::Ready, "aligned"),
        take("warned", vt::ResultStatus::Ready, "aligned", {"目标轨削波"}),
        take("forced", vt::ResultStatus::LowConfidence, "aligned"),
    };
    TakeReport broken;
    broken.name = "broken";
    broken.outcome = TakeOutcome::Error;
    broken.error = "无法读取 lav.wav";
    broken.targets = {"lav.wav"};
    takes.push_back(broken);
    TakeReport cancelled = broken;
    cancelled.name = "stopped";
    cancelled.outcome = TakeOutcome::Cancelled;
    cancelled.error.clear();
    takes.push_back(cancelled);

    const std::string html = batchIndexHtml(takes);
    // Rows needing attention keep their input order among themselves, and so do the rest. "warned"
    // is Ready but moves up for its warning; "forced" moves up because it was written as aligned
    // despite low confidence.
    EXPECT_EQ(takeOrder(html),
              (std::vector<std::string>{"low", "warned", "forced", "broken", "stopped", "ok1", "ok2"}));
    for (const char* badge : {"<span class=\"badge ready\">可应用</span>", "<span class=\"badge low_confidence\">",
                              "<span class=\"badge error\">错误</span>", "<span class=\"badge cancelled\">",
                              "<span class=\"badge forced\">已强制应用</span>"})
        EXPECT_NE(html.find(badge), std::string::npos) << badge;
    EXPECT_NE(html.find("data-status=\"error\" data-attention=\"1\""), std::string::npos);
    EXPECT_NE(html.find("无法读取 lav.wav"), std::string::npos);
    // Only measured rows have a thumbnail and a delay; a failed take links to nothing.
    std::size_t thumbs = 0;
    for (auto at = html.find("<svg class=\"thumb\""); at != std::string::npos; at = html.find("<svg class", at + 1))
        ++thumbs;
    // The five takes from take() carry a thumbnail each; the two failed ones have none.
    EXPECT_EQ(thumbs, 5u);
    EXPECT_EQ(html.find("href=\"broken"), std::string::npos);
    // 48 samples at 48000 Hz are 1 ms: the bare number goes in data-value, three decimals in the
    // text.
    EXPECT_NE(html.find("<td data-key=\"delay_ms\" data-value=\"1\" class=\"num\">1.000</td>"), std::string::npos);
    // Self-contained: nothing loaded from anywhere.
    EXPECT_EQ(html.find("src="), std::string::npos);
    // This bans the letters anywhere in the page, so even an SVG namespace address in the markup
    // would fail it.
    EXPECT_EQ(html.find("http"), std::string::npos);
}

TEST(BatchIndex, NamesAndWarningsAreEscapedAndLinksEncoded) {
    auto hostile = take("<b>&\"x'", vt::ResultStatus::LowConfidence, "not-aligned", {"<script>alert(1)</script>"});
    hostile.result.tracks[0].trackId = "<b>&\"x'.wav";
    // Thumbnails are keyed by track id, so the key has to change together with the id above.
    hostile.thumbnails = {{"<b>&\"x'.wav", "<svg class=\"thumb\"></svg>"}};
    hostile.reportLink = "../reports/<b>&\"x' #1?.svg";
    // Byte 0xff never occurs in UTF-8 and 0x01 is a control character. The page must show both as
    // \xNN text, while the link percent-encodes the raw bytes so that it still names the same
    // folder.
    auto odd = take("bad\xff\x01name", vt::ResultStatus::Ready, "aligned");
    const std::string html = batchIndexHtml({hostile, odd});
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find(">&lt;b&gt;&amp;&quot;x&#39;</a>"), std::string::npos);
    EXPECT_NE(html.find(">&lt;b&gt;&amp;&quot;x&#39;.wav</td>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // Slashes and dots stay as path syntax, but # and ? must be encoded or a browser would cut the
    // path there.
    EXPECT_NE(html.find("href=\"../reports/%3Cb%3E%26%22x%27%20%231%3F.svg\""), std::string::npos);
    EXPECT_NE(html.find(">bad\\xff\\x01name</a>"), std::string::npos);
    EXPECT_NE(html.find("href=\"bad%FF%01name/report.svg\""), std::string::npos);
}

}  // namespace
}  // namespace vtcli
