/*
 * Turns the take reports of a batch into one HTML string and hands it back to the caller. Rows
 * come from summaryRows, are put in order with those needing attention first, and are written cell
 * by cell with both a visible form and a sort value. The inline script works from the data
 * attributes of those cells and rows, so the column keys and status words written here have to
 * agree with the ones used in the script and style text.
 */
#include "batch_index.h"

#include <algorithm>
#include <cstdio>

#include "markup_text.h"

namespace vtcli {
namespace {

// `fmt` must hold exactly one conversion, for a double. snprintf stops at the end of the buffer,
// so a longer text is cut to 63 characters.
std::string number(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// "error" has no branch of its own: it shares the last label with any word not listed here.
const char* statusLabel(const std::string& status) {
    if (status == "ready") return "可应用";
    if (status == "low_confidence") return "低置信度";
    if (status == "failed") return "分析失败";
    if (status == "cancelled") return "已取消";
    return "错误";
}

// Sorts the worst first.
std::string statusRank(const std::string& status) {
    // Single digits order the same way as text and as numbers, so the status column can stay a
    // text column and still sort by severity instead of by label.
    if (status == "error") return "0";
    if (status == "failed") return "1";
    if (status == "cancelled") return "2";
    if (status == "low_confidence") return "3";
    return "4";
}

// Applied although not ready: the user forced a low-confidence result.
bool forced(const SummaryRow& r) { return r.written == "aligned" && r.status != "ready"; }

// This one test sets the row's place on the page, the count in the heading and the data-attention
// flag that the filter reads. A ready row with a warning passes it too: three ready rows, one of
// them with a warning, are counted as 3 ready and 1 needing attention.
bool needsAttention(const SummaryRow& r) { return r.status != "ready" || forced(r) || !r.warnings.empty(); }

// The badge classes are the status words themselves. A new status needs a rule here, because
// .badge alone gives white text without a background on a white page.
constexpr const char* kStyle = R"(
body { font-family: "Noto Sans CJK SC", "Noto Sans SC", sans-serif; margin: 20px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; }
.counts { color: #666; margin: 0 0 12px; }
table { border-collapse: collapse; width: 100%; font-size: 14px; }
th, td { border-bottom: 1px solid #ddd; padding: 6px 8px; text-align: left; vertical-align: middle; }
th { background: #f4f4f4; cursor: pointer; user-select: none; white-space: nowrap; }
th[aria-sort="ascending"]::after { content: " ▲"; }
th[aria-sort="descending"]::after { content: " ▼"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.badge { display: inline-block; padding: 1px 8px; border-radius: 9px; color: #fff; font-size: 12px; white-space: nowrap; }
.badge.ready { background: #2e8b4a; }
.badge.low_confidence { background: #c77700; }
.badge.failed { background: #c0392b; }
.badge.error { background: #8e1b1b; }
.badge.cancelled { background: #777; }
.badge.forced { background: #6a4fb3; margin-left: 4px; }
.warn { color: #8a4b00; font-size: 13px; }
tr.attention td:first-child { box-shadow: inset 3px 0 #c77700; }
.legend { color: #666; font-size: 12px; }
.legend b { font-weight: normal; }
)";

// Clicks and the filter only rewrite the address; the hashchange event then runs apply, which
// reads the state back, reorders the rows and hides some. Empty values are handled before `sign`
// is applied, so they stay last in both directions: 5, empty, 2 becomes 2, 5, empty ascending and
// 5, 2, empty descending. Ties fall back to data-order. The raw string ends at the first closing
// parenthesis followed by a double quote, so the script must not contain that pair.
constexpr const char* kScript = R"(
(function () {
  var table = document.getElementById('targets'), body = table.tBodies[0];
  var select = document.getElementById('status'), shown = document.getElementById('shown');
  var rows = Array.prototype.slice.call(body.rows);
  function state() {
    var s = { sort: '', dir: 'asc', status: '' };
    location.hash.replace(/^#/, '').split('&').forEach(function (part) {
      var kv = part.split('=');
      if (kv.length === 2 && kv[0] in s) s[kv[0]] = decodeURIComponent(kv[1]);
    });
    return s;
  }
  function value(row, key) {
    var cell = row.querySelector('td[data-key="' + key + '"]');
    return cell ? cell.getAttribute('data-value') : '';
  }
  function apply() {
    var s = state(), header = s.sort && table.querySelector('th[data-key="' + s.sort + '"]');
    var numeric = header && header.getAttribute('data-type') === 'number', sign = s.dir === 'desc' ? -1 : 1;
    rows.slice().sort(function (a, b) {
      var order = a.getAttribute('data-order') - b.getAttribute('data-order');
      if (!header) return order;
      var x = value(a, s.sort), y = value(b, s.sort);
      if (x === '' || y === '') return x === y ? order : x === '' ? 1 : -1;
      var c = numeric ? Number(x) - Number(y) : x.localeCompare(y, 'zh-CN');
      return c ? c * sign : order;
    }).forEach(function (row) {
      var st = row.getAttribute('data-status');
      row.hidden = s.status !== '' && (s.status === 'attention' ? row.getAttribute('data-attention') !== '1' : st !== s.status);
      body.appendChild(row);
    });
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) {
      if (th === header) th.setAttribute('aria-sort', sign > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    });
    select.value = s.status;
    shown.textContent = rows.filter(function (r) { return !r.hidden; }).length;
  }
  function go(s) {
    location.hash = 'sort=' + encodeURIComponent(s.sort) + '&dir=' + s.dir + '&status=' + encodeURIComponent(s.status);
  }
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) {
    th.addEventListener('click', function () {
      var s = state(), key = th.getAttribute('data-key');
      s.dir = s.sort === key && s.dir === 'asc' ? 'desc' : 'asc';
      s.sort = key;
      go(s);
    });
  });
  select.addEventListener('change', function () { var s = state(); s.status = select.value; go(s); });
  window.addEventListener('hashchange', apply);
  apply();
})();
)";

// `key` ties a heading to the cells below it, and `numeric` becomes the data-type that makes the
// script compare with Number instead of localeCompare.
struct Column {
    const char* key;
    const char* title;
    bool numeric;
};
// The order must match the cell() calls in batchIndexHtml, which fill a row from left to right. A
// column added here needs its cell there, for measured and unmeasured rows alike.
constexpr Column kColumns[] = {
    {"take", "录音", false},
    {"target", "目标轨", false},
    {"status", "状态", false},
    {"delay_ms", "延迟 (ms)", true},
    {"delay_samples", "延迟 (样本)", true},
    {"polarity", "极性", false},
    {"confidence", "置信度", true},
    {"warnings", "警告", false},
    {"thumb", "对齐前 / 对齐后", false},
};

// A cell whose sort value is `value` and whose content is `html` (already escaped).
std::string cell(const char* key, const std::string& value, const std::string& html, bool numeric = false) {
    return std::string("<td data-key=\"") + key + "\" data-value=\"" + markupText(value) + "\"" +
           (numeric ? " class=\"num\"" : "") + ">" + html + "</td>";
}

}  // namespace

std::string batchIndexHtml(const std::vector<TakeReport>& takes) {
    const std::vector<SummaryRow> rows = summaryRows(takes);
    // Attention first, each group in take order.
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // True only when a needs attention and b does not; other pairs count as ties, which the stable
    // sort leaves in take order. If rows 1 and 3 of 0 to 3 need attention, `order` becomes 1, 3,
    // 0, 2.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return needsAttention(rows[a]) && !needsAttention(rows[b]); });

    std::size_t ready = 0, attention = 0;
    for (const auto& r : rows) {
        ready += r.status == "ready" ? 1 : 0;
        attention += needsAttention(r) ? 1 : 0;
    }

    std::string html;
    html.reserve(4096 + rows.size() * 4096);
    html += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    html += "<title>Veltrane Align 批量对齐总览</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    html += "<h1>Veltrane Align 批量对齐总览</h1>\n";
    html += "<p class=\"counts\">" + std::to_string(takes.size()) + " 条录音 · " + std::to_string(rows.size()) +
            " 条目标轨 · 可应用 " + std::to_string(ready) + " · 需要注意 " + std::to_string(attention) + "</p>\n";
    html +=
        "<p><label>状态 <select id=\"status\"><option value=\"\">全部</option>"
        "<option value=\"attention\">需要注意</option>";
    for (const char* s : {"ready", "low_confidence", "failed", "error", "cancelled"})
        html += std::string("<option value=\"") + s + "\">" + statusLabel(s) + "</option>";
    // The total stands here until the script first runs and replaces it with the number of visible
    // rows.
    html += "</select></label> · 显示 <span id=\"shown\">" + std::to_string(rows.size()) +
            "</span> 行 · <span class=\"legend\">缩略图：近景中<b style=\"color:#f2a541\">橙色</b>为参考轨、"
            "<b style=\"color:#7f9cff\">蓝色</b>为目标轨；点击列标题排序</span></p>\n";
    html += "<table id=\"targets\">\n<thead><tr>";
    for (const auto& c : kColumns)
        html += std::string("<th data-key=\"") + c.key + "\" data-type=\"" + (c.numeric ? "number" : "text") + "\">" +
                c.title + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (std::size_t n = 0; n < order.size(); ++n) {
        const SummaryRow& r = rows[order[n]];
        // A row with an index out of range is still listed, but without link or thumbnail.
        const TakeReport* take = r.takeIndex < takes.size() ? &takes[r.takeIndex] : nullptr;
        const bool attend = needsAttention(r);
        // data-order is the position after the attention ordering, not the index in `rows`; the
        // script returns to it when no sort is set.
        html += "<tr data-order=\"" + std::to_string(n) + "\" data-status=\"" + r.status + "\" data-attention=\"" +
                (attend ? "1" : "0") + "\"" + (attend ? " class=\"attention\"" : "") + ">";
        std::string takeHtml = markupText(r.take);
        const bool hasFolder =
            take != nullptr && (take->outcome == TakeOutcome::Done || take->outcome == TakeOutcome::Skipped);
        if (hasFolder && !take->reportLink.empty())
            takeHtml = "<a href=\"" + markupText(linkPath(take->reportLink)) + "\">" + takeHtml + "</a>";
        html += cell("take", r.take, takeHtml);
        html += cell("target", r.target, markupText(r.target));
        // The status goes in without markupText because summaryRows takes it from a fixed set of
        // words.
        std::string badge = std::string("<span class=\"badge ") + r.status + "\">" + statusLabel(r.status) + "</span>";
        if (forced(r)) badge += "<span class=\"badge forced\">已强制应用</span>";
        html += cell("status", statusRank(r.status), badge);
        if (r.measured) {
            // The sort value and the visible text are rounded separately: 12.34567 sorts as
            // 12.3457 and shows as 12.346.
            html += cell("delay_ms", number("%.6g", r.delayMs), number("%.3f", r.delayMs), true);
            html += cell("delay_samples", number("%.6g", r.delaySamples), number("%.2f", r.delaySamples), true);
            html += cell("polarity", r.polarity < 0 ? "反相" : "正相", r.polarity < 0 ? "反相" : "正相");
            html += cell("confidence", number("%.6g", r.confidence), number("%.2f", r.confidence), true);
        } else {
            // Empty cells keep the later columns under their headings, and their empty sort values
            // put unmeasured rows last.
            for (const char* key : {"delay_ms", "delay_samples", "polarity", "confidence"})
                html += cell(key, "", "", std::string(key) != "polarity");
        }
        std::string notes;
        std::vector<std::string> lines = r.warnings;
        if (!r.error.empty()) lines.insert(lines.begin(), r.error);
        for (std::size_t w = 0; w < lines.size(); ++w) notes += (w ? "<br>" : "") + markupText(lines[w]);
        std::string joined;
        // Joined without escaping because cell() escapes its sort value; `notes` is escaped line
        // by line instead, so that its line breaks remain markup.
        for (const auto& l : lines) joined += (joined.empty() ? "" : "；") + l;
        html += cell("warnings", joined, notes.empty() ? "" : "<span class=\"warn\">" + notes + "</span>");
        std::string thumb;
        // The thumbnail is inserted as it stands, so the map must hold finished markup, keyed by
        // target.
        if (take != nullptr && r.measured)
            if (const auto t = take->thumbnails.find(r.target); t != take->thumbnails.end()) thumb = t->second;
        // With an empty sort value in each row, sorting by this column gives the page's own order
        // in either direction.
        html += cell("thumb", "", thumb);
        html += "</tr>\n";
    }
    // The script comes after the table because it looks up its elements as soon as it runs.
    html += "</tbody>\n</table>\n<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
    return html;
}

}  // namespace vtcli
