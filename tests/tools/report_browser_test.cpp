// The batch's index page and its reports as a browser shows them: Debian's chromium,
// headless, loads them from a test batch (its DOM after the page's script has run, and
// screenshots), and xmllint reads the reports as XML. Skipped, with a note, where chromium
// or xmllint is not installed (scripts/setup.sh --browser installs both).
#include <set>

#include "cli_fixture.h"
#include "markup_text.h"

namespace vt::clitest {
namespace {

std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return {};
}

// `text` as one word for sh.
std::string shellQuoted(const std::string& text) {
    std::string q = "'";
    for (const char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    q += '\'';
    return q;
}

struct Capture {
    int status = -1;
    std::string out;
};

Capture capture(const std::string& command) {
    Capture c;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return c;
    std::array<char, 4096> buf{};
    for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), pipe)) > 0;) c.out.append(buf.data(), n);
    const int raw = pclose(pipe);
    c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return c;
}

// One row of the index page as the browser left it.
struct PageRow {
    std::string status, take;
    bool attention = false, hidden = false;
    std::string delayMs;
};

// The value of attribute `name` in the tag text `tag`, or "" when it has none.
std::string attribute(const std::string& tag, const std::string& name) {
    const auto at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
}

std::vector<PageRow> pageRows(const std::string& dom) {
    std::vector<PageRow> rows;
    for (auto at = dom.find("<tr data-order="); at != std::string::npos; at = dom.find("<tr data-order=", at + 1)) {
        const std::string tag = dom.substr(at, dom.find('>', at) - at);
        const std::string cells = dom.substr(at, dom.find("</tr>", at) - at);
        PageRow r;
        r.status = attribute(tag, "data-status");
        r.attention = attribute(tag, "data-attention") == "1";
        r.hidden = tag.find(" hidden") != std::string::npos;
        const auto cell = [&](const std::string& key) {
            const auto c = cells.find("<td data-key=\"" + key + "\"");
            return c == std::string::npos ? std::string()
                                          : attribute(cells.substr(c, cells.find('>', c) - c), "data-value");
        };
        r.take = cell("take");
        r.delayMs = cell("delay_ms");
        rows.push_back(r);
    }
    return rows;
}

class ReportBrowser : public Cli {
protected:
    static constexpr const char* kHostile = "<b>&\"x'";

    void SetUp() override {
        Cli::SetUp();
        chromium = onPath("chromium");
        xmllint = onPath("xmllint");
        // Four takes: ready and inverted, a hostile name, a silent lav, a missing file.
        const auto boom = testing::whiteNoise(48000, 11, 0.2f);
        writeWav("boom.wav", {boom}, 48000);
        writeWav("lav.wav", {testing::scaled(testing::delayed(boom, 48.6), -0.8f)}, 48000);
        writeWav(std::string(kHostile) + ".wav", {testing::scaled(testing::delayed(boom, 20.0), 0.5f)}, 48000);
        writeWav("silent.wav", {std::vector<float>(48000, 0.0f)}, 48000);
        std::ofstream(path("m.json")) << R"([{"take": "A", "reference": "boom.wav", "targets": ["lav.wav"]},
            {"take": "<b>&\"x'", "reference": "boom.wav", "targets": ["<b>&\"x'.wav"]},
            {"take": "quiet", "reference": "boom.wav", "targets": ["silent.wav"]},
            {"take": "gone", "reference": "boom.wav", "targets": ["missing.wav"]}])";
        const CliRun r = run("batch --manifest " + path("m.json") + " --max-delay-ms 5 --report report.svg -o " +
                             path("out") + " --quiet");
        ASSERT_EQ(r.status, 1) << r.err;
    }

    bool haveChromium() const { return !chromium.empty(); }

    // The page at `url` after its script ran, or with `--screenshot=FILE`, its picture.
    std::string browse(const fs::path& file, const std::string& fragment = "", const std::string& what = "--dump-dom",
                       const std::string& size = "1400,1000") const {
        const fs::path home = dir / "home";
        fs::create_directories(home);
        // No profile, cache or network of the user's: a fresh profile in the test folder.
        const std::string command = "cd '" + dir.string() + "' && HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                                    (home / "config").string() + "' XDG_CACHE_HOME='" + (home / "cache").string() +
                                    "' '" + chromium + "' --headless --no-sandbox --disable-gpu --no-first-run " +
                                    "--disable-background-networking --disable-component-update --disable-sync " +
                                    "--user-data-dir='" + (dir / "profile").string() + "' --window-size=" + size +
                                    " --hide-scrollbars " + what + " 'file://" +
                                    vtcli::linkPath(fs::absolute(file).string()) + fragment + "' 2>/dev/null";
        const Capture c = capture(command);
        EXPECT_EQ(c.status, 0) << command;
        return c.out;
    }

    void expectPicture(const fs::path& png) const {
        const std::string bytes = slurp(png);
        EXPECT_EQ(bytes.rfind("\x89PNG", 0), 0u) << png;
        EXPECT_GT(bytes.size(), 8000u) << png;  // drawn, not a blank page
    }

    std::string chromium, xmllint;
};

TEST_F(ReportBrowser, IndexPageListsEveryTargetAttentionFirstWithWorkingLinks) {
    if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --browser): page not checked";
    // From a copy of the output folder elsewhere: the page may only link within it.
    fs::create_directories(dir / "elsewhere");
    fs::copy(dir / "out", dir / "elsewhere" / "copy", fs::copy_options::recursive);
    const fs::path index = dir / "elsewhere" / "copy" / "index.html";
    const std::string dom = browse(index);
    const auto rows = pageRows(dom);
    ASSERT_EQ(rows.size(), 4u) << dom;
    std::set<std::string> statuses;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        statuses.insert(rows[i].status);
        EXPECT_FALSE(rows[i].hidden);
        // Attention first.
        if (i > 0) {
            EXPECT_FALSE(rows[i].attention && !rows[i - 1].attention) << i;
        }
    }
    EXPECT_TRUE(statuses.count("ready") && statuses.count("error")) << dom;
    EXPECT_EQ(rows.back().status, "ready");
    for (const char* badge : {"class=\"badge ready\"", "class=\"badge error\""})
        EXPECT_NE(dom.find(badge), std::string::npos) << badge;
    // The hostile name shows as written: text, not an element.
    EXPECT_NE(dom.find(">&lt;b&gt;&amp;\"x'</a>"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">&lt;b&gt;&amp;\"x'.wav</td>"), std::string::npos);
    EXPECT_EQ(dom.find("<b>&amp;"), std::string::npos);
    // Every link is relative and names a file of the copy.
    std::size_t links = 0;
    for (auto at = dom.find("href=\""); at != std::string::npos; at = dom.find("href=\"", at + 1), ++links) {
        const std::string link = dom.substr(at + 6, dom.find('"', at + 6) - at - 6);
        EXPECT_EQ(link.find(':'), std::string::npos) << link;
        EXPECT_NE(link.front(), '/') << link;
        std::string decoded;
        for (std::size_t i = 0; i < link.size(); ++i) {
            if (link[i] == '%' && i + 2 < link.size()) {
                decoded += static_cast<char>(std::stoi(link.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else if (link.compare(i, 5, "&amp;") == 0) {
                decoded += '&';
                i += 4;
            } else {
                decoded += link[i];
            }
        }
        EXPECT_TRUE(fs::is_regular_file(index.parent_path() / decoded)) << decoded;
    }
    EXPECT_EQ(links, 3u);  // the three takes that ran; the one that failed has no folder
    browse(index, "", "--screenshot=" + (dir / "index.png").string());
    expectPicture(dir / "index.png");
}

TEST_F(ReportBrowser, SortingAndTheStatusFilterChangeTheRowsShown) {
    if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --browser): page not checked";
    const fs::path index = dir / "out" / "index.html";
    const auto order = [](const std::vector<PageRow>& rows) {
        std::vector<std::string> takes;
        for (const auto& r : rows) takes.push_back(r.take);
        return takes;
    };
    const auto initial = pageRows(browse(index));
    for (const std::string dir : {"asc", "desc"}) {
        SCOPED_TRACE(dir);
        const auto rows = pageRows(browse(index, "#sort=delay_ms&dir=" + dir + "&status="));
        ASSERT_EQ(rows.size(), 4u);
        // The measured delays in order, the unmeasured row last either way.
        EXPECT_EQ(rows.back().delayMs, "");
        for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
            const double a = std::stod(rows[i - 1].delayMs), b = std::stod(rows[i].delayMs);
            EXPECT_TRUE(dir == "asc" ? a <= b : a >= b) << a << " " << b;
        }
        EXPECT_NE(order(rows), order(initial));
    }
    const auto byName = pageRows(browse(index, "#sort=take&dir=asc&status="));
    EXPECT_EQ(order(byName), (std::vector<std::string>{"&lt;b&gt;&amp;&quot;x'", "A", "gone", "quiet"}));

    for (const std::string status : {"ready", "error", "attention"}) {
        SCOPED_TRACE(status);
        const std::string dom = browse(index, "#status=" + status);
        const auto rows = pageRows(dom);
        ASSERT_EQ(rows.size(), 4u);
        std::size_t shown = 0;
        for (const auto& r : rows) {
            const bool wanted = status == "attention" ? r.attention : r.status == status;
            EXPECT_EQ(r.hidden, !wanted) << r.take;
            shown += wanted ? 1 : 0;
        }
        EXPECT_GT(shown, 0u);
        EXPECT_LT(shown, 4u);
        EXPECT_NE(dom.find("<span id=\"shown\">" + std::to_string(shown) + "</span>"), std::string::npos);
    }
}

TEST_F(ReportBrowser, ReportsAreWellFormedWithEveryPanelAndScaleToTheWindow) {
    const std::vector<fs::path> reports = {dir / "out" / "A" / "report.svg", dir / "out" / kHostile / "report.svg",
                                           dir / "out" / "quiet" / "report.svg"};
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (scripts/setup.sh --browser): reports not checked";
    for (const auto& report : reports) {
        SCOPED_TRACE(report.string());
        const std::string quoted = shellQuoted(report.string());
        const Capture check = capture(shellQuoted(xmllint) + " --noout " + quoted + " 2>&1");
        EXPECT_EQ(check.status, 0) << check.out;
        const auto count = [&](const std::string& xpath) {
            Capture c = capture(shellQuoted(xmllint) + " --xpath \"" + xpath + "\" " + quoted + " 2>/dev/null");
            while (!c.out.empty() && c.out.back() == '\n') c.out.pop_back();
            return c.out;
        };
        const std::string panel = "count(//*[local-name()='g'][@class='panel ";
        EXPECT_EQ(count(panel + "closeup'])"), "2");
        EXPECT_EQ(count(panel + "correlation'])"), "1");
        EXPECT_EQ(count(panel + "bands'])"), "1");
        EXPECT_EQ(count(panel + "waves'])"), "4");
        EXPECT_EQ(count("count(//*[local-name()='g'][@class='panel closeup']/*[local-name()='polyline'])"), "4");
        EXPECT_EQ(count("string(/*/@width)"), "100%");
        EXPECT_EQ(count("count(/*/@height)"), "0");
    }
    Capture named =
        capture(shellQuoted(xmllint) + " --xpath \"string(//*[local-name()='g'][@class='target']/@data-track)\" " +
                shellQuoted(reports[1].string()) + " 2>/dev/null");
    while (!named.out.empty() && named.out.back() == '\n') named.out.pop_back();
    EXPECT_EQ(named.out, std::string(kHostile) + ".wav");

    if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --browser): not opened";
    // Narrower than the drawing: it scales down to the window instead of being cut off.
    const std::string dom = browse(reports[1]);
    EXPECT_NE(dom.find("目标轨 &lt;b&gt;&amp;\"x'.wav："), std::string::npos) << dom.substr(0, 2000);
    browse(reports[0], "", "--screenshot=" + (dir / "report.png").string(), "1000,800");
    expectPicture(dir / "report.png");
}

}  // namespace
}  // namespace vt::clitest
