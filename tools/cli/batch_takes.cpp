/*
 * Builds the list of takes for a batch, from a CSV or JSON manifest or from one folder per take.
 * readManifest loads the text and parseManifest picks the parser; takesFromFolders lists the
 * folders and splits the audio files of each, or the channels of a lone file, into a reference and
 * targets. Errors have two levels: a false return with `error` set ends the whole reading, while
 * `Take::error` marks one take and lets the others go on. checkTakeNames is a separate step that
 * the caller runs on the finished list, because repeated names show only across takes.
 */
#include "batch_takes.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>

#include "analysis/analysis_texts.h"
#include "analysis/analyze.h"
#include "audio_file.h"
#include "channels.h"
#include "json/json_value.h"
#include "sndfile_handle.h"
#include "text_file.h"

namespace vtcli {
namespace {

namespace fs = std::filesystem;

// With the base "/s/day1", "a/boom.wav" becomes "/s/day1/a/boom.wav". Empty text stays empty, so a
// missing reference does not turn into the folder itself. A channel selection such as ":2" at the
// end is carried along as plain text.
std::string resolved(const std::string& path, const std::string& baseDir) {
    if (path.empty() || fs::path(path).is_absolute() || baseDir.empty()) return path;
    return (fs::path(baseDir) / path).string();
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    // A blank string must leave here: `substr` throws when its start is npos.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

using CsvRecords = std::vector<std::pair<int, std::vector<std::string>>>;

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line breaks. A quote
// that is not around a whole field, one left open, or a NUL byte makes the text unreadable
// as a whole: reading on would merge or drop rows without a word.
bool csvRecords(const std::string& text, CsvRecords& records, std::string& error) {
    // `field` gathers the current cell and `fields` the finished cells of the record. `quoted`
    // holds between the quotes, `closed` from the closing quote until the cell ends, and `any`
    // once the record has had a comma or a quote. `recordLine` and `quoteLine` remember where the
    // record or quote began, for the messages.
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false, closed = false, any = false;
    int line = 1, recordLine = 1, quoteLine = 1;
    const auto at = [&](int l) { return "清单第 " + std::to_string(l) + " 行"; };
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        const auto nulLine = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
        error =
            at(static_cast<int>(nulLine) + 1) + "含有 NUL 字节（清单须为 UTF-8 文本；UTF-16 导出的文件请另存为 UTF-8）";
        return false;
    }
    auto endField = [&] {
        fields.push_back(field);
        field.clear();
        closed = false;
    };
    // A blank or comment line adds no record, while a line holding just "" does, because `any` is
    // set although the cell is empty. The state is reset either way.
    auto endRecord = [&] {
        if (any || !field.empty() || !fields.empty()) {
            endField();
            records.emplace_back(recordLine, fields);
        }
        fields.clear();
        field.clear();
        closed = false;
        any = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A '#' opens a comment only as the first thing in a record, blanks aside; in "Take#3" or
        // in a later cell it is ordinary text.
        if (!quoted && !closed && c == '#' && fields.empty() && trimmed(field).empty()) {
            // A comment line is free text: its quotes delimit nothing.
            const auto eol = text.find_first_of("\r\n", i);
            field.clear();
            // Stops one short of the line break, because the loop's ++i then lands on it and the
            // branch below counts the line. Without a line break this is the last index and the
            // loop ends.
            i = (eol == std::string::npos ? text.size() : eol) - 1;
            continue;
        }
        if (quoted) {
            // Two quotes inside a quoted cell stand for one, so "5"" mic" gives 5" mic. This must
            // be tested before the closing quote, which starts with the same character.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
                closed = true;
            } else {
                if (c == '\n') ++line;
                field += c;
            }
        } else if (c == ',') {
            endField();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // CR LF is one line ending, as is a lone CR or LF; without the skip it would count as
            // two lines and shift the numbers in later messages.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            endRecord();
            recordLine = ++line;
        } else if (c == '"') {
            // Only blanks may stand before an opening quote: both ab"c" and "a" "b" fail here.
            if (closed || !trimmed(field).empty()) {
                error = at(line) + "的引号不在字段两端（引号须包住整个字段，字段中的引号写成 \"\"）";
                return false;
            }
            field.clear();  // blanks before the opening quote
            quoted = true;
            any = true;
            quoteLine = line;
        } else if (closed) {
            if (c != ' ' && c != '\t') {
                error = at(line) + "的闭合引号之后只能是逗号或行尾";
                return false;
            }
        } else {
            field += c;
        }
    }
    // The message gives the line where the quote was opened, since `line` has reached the end of
    // the text by now.
    if (quoted) {
        error = at(quoteLine) + "的引号没有闭合（其后的各行都会成为这一个字段）";
        return false;
    }
    // Adds a last line that has no line break; after a final line break there is nothing left to
    // add.
    endRecord();
    return true;
}

// The lambda takes unsigned char because std::tolower is undefined for most negative values, which
// the bytes of Chinese text are where char is signed.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A take's own mode, checked as the command line checks --mode.
void setMode(Take& take, const std::string& value) {
    if (value.empty()) return;
    if (value != "static" && value != "dynamic") {
        take.error = take.origin + "的 mode 须为 static 或 dynamic，收到 \"" + value + "\"";
        return;
    }
    take.mode = value;
}

// A take's own search range, within the analysis's limit as --max-delay-ms is.
void setMaxDelay(Take& take, double ms, const std::string& text) {
    // NaN needs the isfinite test, as it would pass both comparisons.
    if (!std::isfinite(ms) || ms <= 0.0 || ms > vt::kMaxSearchMs) {
        take.error = take.origin + "的 max_delay_ms 须为正数（毫秒，不超过 " +
                     std::to_string(std::lround(vt::kMaxSearchMs)) + "），收到 \"" + text + "\"";
        return;
    }
    take.maxDelayMs = ms;
}

// A cell that is not wholly a number, such as "80ms" or "+80", becomes -1, which the range check
// refuses. One message thus serves both cases and quotes the cell as written. An empty cell leaves
// the option unset.
void setMaxDelay(Take& take, const std::string& text) {
    if (text.empty()) return;
    double ms = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || ptr != text.data() + text.size()) ms = -1.0;
    setMaxDelay(take, ms, text);
}

// The first record that is neither blank nor a comment may be a header; the others become takes. A
// bad row is kept as a take with an error, and false comes back only when csvRecords cannot read
// the text.
bool parseCsv(const std::string& text, const std::string& baseDir, std::vector<Take>& takes, std::string& error) {
    CsvRecords records;
    if (!csvRecords(text, records, error)) return false;
    bool first = true;
    // Columns of per-take options, by the header row's names; none without a header.
    std::optional<std::size_t> modeColumn, maxDelayColumn;
    for (auto& [line, raw] : records) {
        std::vector<std::string> fields;
        // Quoted cells are trimmed too. Empty cells at the end are then dropped, so the size check
        // below counts up to the last filled cell.
        for (auto& f : raw) fields.push_back(trimmed(f));
        while (!fields.empty() && fields.back().empty()) fields.pop_back();
        if (fields.empty() || (!fields.front().empty() && fields.front()[0] == '#')) continue;
        const std::string head = lowered(fields.front());
        // Only the first usable row is tested as a header, so a later take may itself be named
        // "take".
        if (first && (head == "take" || head == "录音")) {
            first = false;
            // Cell 0 is the take's name, so option columns are looked for from 1. Other headings
            // are ignored, as the reference and targets go by position.
            for (std::size_t i = 1; i < fields.size(); ++i) {
                const std::string name = lowered(fields[i]);
                if (name == "mode") modeColumn = i;
                if (name == "max_delay_ms") maxDelayColumn = i;
            }
            continue;
        }
        first = false;
        Take take;
        take.origin = "清单第 " + std::to_string(line) + " 行";
        take.name = fields.front();
        // Option cells are taken out first: the rest are the reference and targets, in their places.
        std::string modeText, maxDelayText;
        for (const auto& [column, into] : {std::pair{modeColumn, &modeText}, std::pair{maxDelayColumn, &maxDelayText}})
            if (column && *column < fields.size()) *into = fields[*column];
        // An empty optional orders below any value, so max finds the column when only one exists.
        // The higher index is erased first because erasing shifts the cells behind it: with mode
        // in column 1 and max_delay_ms in column 4, A,dynamic,r.wav,t.wav,80 loses cell 4, then
        // cell 1, and leaves A,r.wav,t.wav.
        for (const auto column : {std::max(modeColumn, maxDelayColumn), std::min(modeColumn, maxDelayColumn)})
            if (column && *column < fields.size()) fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(*column));
        while (!fields.empty() && fields.back().empty()) fields.pop_back();
        // The last cell is filled, as empty ones at the end are gone, so a row of three or more
        // has at least one target. A,r.wav counts as 2 and fails.
        if (fields.size() < 3) {
            take.error = take.origin + "只有 " + std::to_string(fields.size()) +
                         " 列，至少需要 3 列（录音名、参考文件、目标文件）";
        } else {
            take.reference = resolved(fields[1], baseDir);
            for (std::size_t i = 2; i < fields.size(); ++i)
                if (!fields[i].empty()) take.targets.push_back(resolved(fields[i], baseDir));
            if (fields[1].empty()) take.error = take.origin + "缺少参考文件";
        }
        // Each check runs only while the take has no error, so the first one found is the one
        // reported.
        if (take.error.empty()) setMode(take, modeText);
        if (take.error.empty()) setMaxDelay(take, maxDelayText);
        if (take.name.empty()) take.name = "第" + std::to_string(line) + "行";
        takes.push_back(std::move(take));
    }
    return true;
}

const char* kindName(vt::json::Value::Kind kind) {
    switch (kind) {
        case vt::json::Value::Kind::Null: return "null";
        case vt::json::Value::Kind::Bool: return "布尔值";
        case vt::json::Value::Kind::Number: return "数字";
        case vt::json::Value::Kind::String: return "字符串";
        case vt::json::Value::Kind::Array: return "数组";
        case vt::json::Value::Kind::Object: return "对象";
    }
    return "未知值";
}

// A member that must be a string when present (null when absent). NUL bytes are refused: a path
// or a folder name would be cut short at them.
bool stringMember(const vt::json::Value& item, const char* key, const std::string& origin, std::string& value,
                  std::string& error) {
    const vt::json::Value* v = item.find(key);
    // An absent member is no error here and leaves `value` as it was; the caller decides whether
    // it was needed.
    if (v == nullptr) return true;
    if (v->kind != vt::json::Value::Kind::String) {
        error = origin + "的 \"" + key + "\" 须为字符串，收到" + kindName(v->kind);
        return false;
    }
    if (v->text.find('\0') != std::string::npos) {
        error = origin + "的 \"" + key + "\" 含有 NUL 字节";
        return false;
    }
    value = v->text;
    return true;
}

// A value of the wrong kind ends the whole reading, while a missing reference, missing targets or
// an option out of range only marks its take. On failure `takes` may already hold earlier entries,
// which is why parseManifest passes a local list and drops it.
bool parseJson(const std::string& text, const std::string& baseDir, std::vector<Take>& takes, std::string& error) {
    vt::json::Value root;
    if (!vt::json::parse(text, root, error)) {
        error = "清单不是有效的 JSON：" + error;
        return false;
    }
    const vt::json::Value* list = &root;
    if (root.kind == vt::json::Value::Kind::Object) list = root.find("takes");
    if (list == nullptr || list->kind != vt::json::Value::Kind::Array) {
        error = "JSON 清单须为录音数组，或含有 \"takes\" 数组的对象";
        return false;
    }
    // A value of the wrong kind is refused for the whole manifest, never dropped or replaced:
    // a take silently renamed or a target silently left out is worse than no batch.
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        const vt::json::Value& item = list->items[i];
        Take take;
        take.origin = "清单第 " + std::to_string(i + 1) + " 条";
        if (item.kind != vt::json::Value::Kind::Object) {
            error = take.origin + "须为对象，收到" + kindName(item.kind);
            return false;
        }
        std::string name, reference;
        if (!stringMember(item, "take", take.origin, take.name, error) ||
            !stringMember(item, "name", take.origin, name, error) ||
            !stringMember(item, "reference", take.origin, reference, error))
            return false;
        // "take" wins over "name"; when both are absent or empty, the take is named by its place
        // from 1, such as 第3条.
        if (take.name.empty()) take.name = name;
        if (take.name.empty()) take.name = "第" + std::to_string(i + 1) + "条";
        const vt::json::Value* targets = item.find("targets");
        if (targets != nullptr && targets->kind != vt::json::Value::Kind::Array) {
            error = take.origin + "的 \"targets\" 须为字符串数组，收到" + kindName(targets->kind);
            return false;
        }
        if (targets != nullptr) {
            for (std::size_t k = 0; k < targets->items.size(); ++k) {
                const vt::json::Value& t = targets->items[k];
                const std::string which = take.origin + "的 \"targets\" 第 " + std::to_string(k + 1) + " 项";
                if (t.kind != vt::json::Value::Kind::String || t.text.empty()) {
                    error = which + "须为非空字符串，收到" +
                            (t.kind == vt::json::Value::Kind::String ? "空字符串" : kindName(t.kind));
                    return false;
                }
                if (t.text.find('\0') != std::string::npos) {
                    error = which + "含有 NUL 字节";
                    return false;
                }
                take.targets.push_back(resolved(t.text, baseDir));
            }
        }
        std::string mode;
        if (!stringMember(item, "mode", take.origin, mode, error)) return false;
        const vt::json::Value* maxDelay = item.find("max_delay_ms");
        if (maxDelay != nullptr && maxDelay->kind != vt::json::Value::Kind::Number) {
            error = take.origin + "的 \"max_delay_ms\" 须为数字，收到" + kindName(maxDelay->kind);
            return false;
        }
        if (reference.empty()) take.error = take.origin + "缺少 \"reference\"";
        else if (take.targets.empty()) take.error = take.origin + "缺少 \"targets\"（至少一个目标文件）";
        if (take.error.empty()) setMode(take, mode);
        if (take.error.empty() && maxDelay != nullptr)
            setMaxDelay(take, maxDelay->number, vt::analysis::limitText(maxDelay->number));
        take.reference = resolved(reference, baseDir);
        takes.push_back(std::move(take));
    }
    return true;
}

bool isAudioName(const std::string& name) {
    static const char* const kExtensions[] = {".wav", ".wave", ".bwf",  ".aif", ".aiff", ".aifc", ".flac",
                                              ".caf", ".w64",  ".rf64", ".ogg", ".opus", ".mp3"};
    std::string ext = fs::path(name).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// The name becomes a single folder name, so a separator that would lead to another folder is
// refused. Bytes from 0x80 up pass, which lets Chinese names through.
bool usableName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

// summary.csv, summary.json, index.html and a shard's summary-I-of-N.csv/.json and
// index-I-of-N.html: the batch writes them beside the take folders, so no take may be named so.
bool isSummaryName(const std::string& name) {
    const std::pair<const char*, const char*> kinds[] = {{"summary", ".csv"}, {"summary", ".json"}, {"index", ".html"}};
    for (const auto& [base, ext] : kinds) {
        const std::string e(ext), b(base);
        // At least one character must precede the extension; this also keeps the subtraction from
        // wrapping below zero.
        if (name.size() <= e.size() || name.compare(name.size() - e.size(), e.size(), e) != 0) continue;
        const std::string stem = name.substr(0, name.size() - e.size());
        if (stem == b) return true;
        if (stem.rfind(b + "-", 0) != 0) continue;
        // For summary-2-of-8.csv the rest is 2-of-8: "-of-" is found at 1, with 2 before it and 8
        // after its four characters, so the name is reserved. summary-final.csv has no "-of-" and
        // stays free.
        const std::string rest = stem.substr(b.size() + 1);
        const auto of = rest.find("-of-");
        const auto digits = [](const std::string& s) {
            return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
        };
        if (of != std::string::npos && digits(rest.substr(0, of)) && digits(rest.substr(of + 4))) return true;
    }
    return false;
}

// The audio files a folder holds, for the message that none matched: "（其中的音频文件：a.wav、b.wav）".
std::string seenFiles(const std::vector<std::string>& files) {
    // Enough to recognise the naming scheme without burying the message.
    constexpr std::size_t kShown = 8;
    if (files.empty()) return "（其中没有音频文件）";
    std::string list;
    for (std::size_t i = 0; i < files.size() && i < kShown; ++i)
        list += (i ? "、" : "") + fs::path(files[i]).filename().string();
    // With ten files, the first eight are listed and the message closes with the full count, 10.
    if (files.size() > kShown) list += " 等 " + std::to_string(files.size()) + " 个";
    return "（其中的音频文件：" + list + "）";
}

}  // namespace

// The first character that is not blank decides: '[' or '{' means JSON, anything else CSV. An
// empty text goes to the CSV parser and succeeds with no takes. `takes` may already hold others
// and is appended to only after the parser succeeds.
bool parseManifest(const std::string& text, const std::string& baseDir, std::vector<Take>& takes, std::string& error) {
    std::string body = text;
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);  // spreadsheet exports start with a BOM
    const auto first = body.find_first_not_of(" \t\r\n");
    const bool json = first != std::string::npos && (body[first] == '[' || body[first] == '{');
    std::vector<Take> read;
    if (!(json ? parseJson(body, baseDir, read, error) : parseCsv(body, baseDir, read, error))) return false;
    takes.insert(takes.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

// For a bare "takes.csv" the parent path is empty and relative paths stay as written, which is
// right because the manifest itself was found in the working directory.
bool readManifest(const std::string& path, std::vector<Take>& takes, std::string& error) {
    std::string text;
    if (!readTextFile(path, text, error)) return false;
    if (!parseManifest(text, fs::path(path).parent_path().string(), takes, error)) {
        error = path + "：" + error;
        return false;
    }
    return true;
}

namespace {

// A take of one polyphonic file: the channel whose track name matches `pattern` is the
// reference, every other channel a target.
void channelTake(const std::string& file, const std::string& pattern, Take& take) {
    SF_INFO info{};
    SndfilePtr handle(sf_open(file.c_str(), SFM_READ, &info));
    if (!handle) {
        take.error = "无法读取音频文件 " + file + "：" + sf_strerror(nullptr);
        return;
    }
    const std::vector<std::string> tracks = channelNamesOf(handle.get(), info.channels);
    std::vector<int> references;
    std::string listing;
    // Matching and the numbered listing share one pass, so an error can show which track names
    // exist. A channel without a name cannot be the reference, even for the pattern "*".
    for (int c = 0; c < info.channels; ++c) {
        const std::string& name = tracks[static_cast<size_t>(c)];
        if (!listing.empty()) listing += "、";
        listing += std::to_string(c + 1);
        listing += name.empty() ? std::string("（无轨名）") : " " + name;
        if (!name.empty() && matchesPattern(pattern, name)) references.push_back(c);
    }
    if (references.size() != 1) {
        take.error = "多声道文件 " + file + (references.empty() ? " 中没有轨名匹配 \"" : " 中有多个轨名匹配 \"") +
                     pattern + "\" 的声道（参考轨须唯一；声道：" + listing + "）";
        return;
    }
    if (info.channels < 2) {
        take.error = "多声道文件 " + file + " 只有一个声道，没有目标轨";
        return;
    }
    // Channels count from 0 here and from 1 in the written form: with four channels and the
    // reference at index 0, the reference ends in ":1" and the targets in ":2", ":3" and ":4".
    take.reference = file + ":" + std::to_string(references.front() + 1);
    for (int c = 0; c < info.channels; ++c)
        if (c != references.front()) take.targets.push_back(file + ":" + std::to_string(c + 1));
}

}  // namespace

bool takesFromFolders(const std::string& root, const std::string& referencePattern, const std::string& referenceTrack,
                      const std::string& skip, std::vector<Take>& takes, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> folders;
    // With an error_code the iterator does not throw: a failure sets `ec` and ends the loop, and
    // the check after the loop tells that from a normal end.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // An entry whose type cannot be read is passed over; `kind` keeps that failure out of
        // `ec`, which would end the listing.
        if (name.empty() || name[0] == '.' || !it->is_directory(kind)) continue;
        std::error_code ignored;  // an output folder not made yet is simply not this one
        // Compares the folders themselves, not the spelling of their paths, so `skip` is
        // recognised whether it is given as a relative or an absolute path.
        if (!skip.empty() && fs::equivalent(it->path(), skip, ignored)) continue;
        folders.push_back(it->path());
    }
    if (ec) {
        error = "无法读取录音目录 " + root + "：" + ec.message();
        return false;
    }
    // Directory iteration has no set order. Sorting makes the list repeatable, which --shard
    // depends on, as it picks takes by position.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
        Take take;
        take.name = folder.filename().string();
        take.origin = folder.string();
        std::vector<std::string> files, references;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code kind;
            if (name.empty() || name[0] == '.' || !it->is_regular_file(kind) || !isAudioName(name)) continue;
            files.push_back(it->path().string());
        }
        std::sort(files.begin(), files.end());
        // Given a track pattern, a lone file is split by channels even if a file pattern was given
        // too. `ec` must be clear, because a listing cut short could show one file where there are
        // more.
        if (!referenceTrack.empty() && files.size() == 1 && !ec) {
            channelTake(files.front(), referenceTrack, take);
            takes.push_back(std::move(take));
            continue;
        }
        if (referencePattern.empty() && !ec) {
            take.error =
                "目录 " + folder.string() + " 中有 " + std::to_string(files.size()) +
                " 个音频文件；--reference-track 只用于只有一个多声道文件的录音目录，其余请用 --reference-pattern";
            takes.push_back(std::move(take));
            continue;
        }
        for (const auto& f : files) {
            // Recorders write names in upper case as often as not: BOOM.WAV is *boom*.
            if (::fnmatch(referencePattern.c_str(), fs::path(f).filename().c_str(), FNM_CASEFOLD) == 0)
                references.push_back(f);
            else take.targets.push_back(f);
        }
        // The read failure is tested first, because after a partial listing the counts below would
        // mislead.
        if (ec) take.error = "无法读取目录 " + folder.string() + "：" + ec.message();
        else if (references.empty())
            take.error = "目录 " + folder.string() + " 中没有文件名匹配 \"" + referencePattern + "\" 的参考轨" +
                         seenFiles(files);
        else if (references.size() > 1)
            take.error = "目录 " + folder.string() + " 中有 " + std::to_string(references.size()) + " 个文件匹配 \"" +
                         referencePattern + "\"，参考轨须唯一";
        else if (take.targets.empty()) take.error = "目录 " + folder.string() + " 中除参考轨外没有目标轨";
        // With several matches the take still carries the first one; it is `error` that says the
        // take cannot run.
        if (!references.empty()) take.reference = references.front();
        ec.clear();
        takes.push_back(std::move(take));
    }
    return true;
}

void checkTakeNames(std::vector<Take>& takes) {
    std::map<std::string, std::string> seen;  // name -> origin of its first take
    for (auto& take : takes) {
        const auto [it, fresh] = seen.emplace(take.name, take.origin);
        if (!take.error.empty()) continue;
        // The length limit counts bytes: at three bytes each, as common Chinese characters take in
        // UTF-8, 66 fit into the 200 and 67 make 201.
        if (!usableName(take.name))
            take.error = "录音名 \"" + take.name + "\" 不能用作目录名（不能为空、以 . 开头或含有 / \\ 与控制字符）";
        else if (take.name.size() > kMaxTakeNameBytes)
            take.error = "录音名过长（" + std::to_string(take.name.size()) + " 字节，最多 " +
                         std::to_string(kMaxTakeNameBytes) + " 字节）";
        else if (isSummaryName(take.name))
            take.error = "录音名 \"" + take.name + "\" 与批量汇总文件同名，请换一个录音名";
        else if (!fresh) take.error = "录音名重复：" + take.name + "（已见于" + it->second + "）";
    }
}

}  // namespace vtcli
