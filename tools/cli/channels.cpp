/*
 * Turns a recorder file's metadata and the user's channel text into channel indices and labels.
 * Names found in the iXML or bext text fill a vector with one slot per channel, whose size serves
 * as the channel count when a selection is resolved. An input string is first cut into path and
 * selection, then the selection is looked up in that vector. Indices in code start at 0, while
 * numbers that users type or read start at 1. The metadata is searched as plain text, without an
 * XML parser.
 */
#include "channels.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace vtcli {
namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Folds byte by byte; the unsigned char matters because tolower is undefined for negative values,
// which bytes of UTF-8 names can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The text of the first <tag>…</tag> within [from, to) of `xml`.
bool element(const std::string& xml, const std::string& tag, size_t from, size_t to, std::string& text) {
    // The tag is matched literally, so one written with attributes is not found.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const auto a = xml.find(open, from);
    // find runs on to the end of the text, so without the bounds a track lacking a NAME would take
    // the next track's.
    if (a == std::string::npos || a >= to) return false;
    const auto b = xml.find(close, a + open.size());
    if (b == std::string::npos || b > to) return false;
    text = xml.substr(a + open.size(), b - a - open.size());
    return true;
}

// The five entities XML predefines; recorders write names such as "Tom &amp; Jerry".
std::string unescaped(const std::string& s) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // One pass that never rereads its output: "&amp;lt;" becomes "&lt;" and not "<". Unknown
    // entities are copied as they stand.
    for (size_t i = 0; i < s.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            const std::string e(entity);
            if (s.compare(i, e.size(), e) == 0) {
                out += c;
                i += e.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += s[i++];
    }
    return out;
}

// The limit of six digits keeps stoi from overflowing. "007" gives 7, while "+3" and "" are
// refused. `index` is also written when it is out of range, so use it only after true.
bool positiveIndex(const std::string& text, int limit, int& index) {
    const std::string t = trimmed(text);
    if (t.empty() || t.size() > 6 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    index = std::stoi(t);
    return index >= 1 && index <= limit;
}

}  // namespace

std::vector<std::string> channelNamesFrom(const std::string& ixml, const std::string& bextDescription, int channels) {
    // A negative count would turn into a huge size_t, hence the clamp to 0.
    std::vector<std::string> names(static_cast<size_t>(std::max(channels, 0)));
    bool any = false;
    std::string list;
    if (const auto at = ixml.find("<TRACK_LIST>"); at != std::string::npos) {
        const auto end = ixml.find("</TRACK_LIST>", at);
        const size_t stop = end == std::string::npos ? ixml.size() : end;
        for (size_t pos = ixml.find("<TRACK>", at); pos != std::string::npos && pos < stop;
             pos = ixml.find("<TRACK>", pos + 7)) {
            const auto close = ixml.find("</TRACK>", pos);
            // A track that is not closed within the list ends where the list does.
            const size_t trackEnd = close == std::string::npos || close > stop ? stop : close;
            std::string index, name;
            int channel = 0;
            // CHANNEL_INDEX is tried when INTERLEAVE_INDEX is absent and also when it is unusable:
            // with 4 channels, an interleave index of 9 and a channel index of 2 name channel 2.
            if ((!element(ixml, "INTERLEAVE_INDEX", pos, trackEnd, index) ||
                 !positiveIndex(index, channels, channel)) &&
                (!element(ixml, "CHANNEL_INDEX", pos, trackEnd, index) || !positiveIndex(index, channels, channel)))
                continue;
            if (!element(ixml, "NAME", pos, trackEnd, name)) continue;
            name = trimmed(unescaped(name));
            if (name.empty()) continue;
            names[static_cast<size_t>(channel - 1)] = name;
            any = true;
        }
    }
    // A single usable iXML name is enough to ignore bext, so names from the two sources never mix.
    if (any) return names;
    // sTRK1=BOOM lines (or entries separated by blanks) in the bext description.
    for (size_t pos = bextDescription.find("sTRK"); pos != std::string::npos;
         pos = bextDescription.find("sTRK", pos + 4)) {
        const auto eq = bextDescription.find('=', pos);
        if (eq == std::string::npos) break;
        int channel = 0;
        // An entry without its own "=" picks up a later one, but the text between is then not a
        // number and the entry is skipped.
        if (!positiveIndex(bextDescription.substr(pos + 4, eq - pos - 4), channels, channel)) continue;
        auto end = bextDescription.find_first_of("\r\n", eq);
        if (end == std::string::npos) end = bextDescription.size();
        const std::string name = trimmed(bextDescription.substr(eq + 1, end - eq - 1));
        if (!name.empty()) names[static_cast<size_t>(channel - 1)] = name;
    }
    return names;
}

InputSpec splitInputSpec(const std::string& text) {
    std::error_code ec;
    if (fs::exists(text, ec)) return {text, ""};
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return {text, ""};
    const std::string path = text.substr(0, colon);
    // When the part before the last colon is no regular file, the whole text comes back as the
    // path; no error is reported here.
    if (!fs::is_regular_file(path, ec)) return {text, ""};
    return {path, text.substr(colon + 1)};
}

bool resolveSelection(const std::string& path, const std::string& selection, const std::vector<std::string>& names,
                      std::vector<int>& channels, std::string& error) {
    const int count = static_cast<int>(names.size());
    auto listing = [&] {
        std::string text;
        for (int c = 0; c < count; ++c) {
            if (!text.empty()) text += "、";
            text += std::to_string(c + 1);
            if (!names[static_cast<size_t>(c)].empty()) text += " " + names[static_cast<size_t>(c)];
        }
        return text;
    };
    size_t from = 0;
    // The "<=" lets a trailing comma produce an empty last item, so "2," is refused. An empty
    // selection fails the same way; "all channels" is not handled here.
    while (from <= selection.size()) {
        auto comma = selection.find(',', from);
        if (comma == std::string::npos) comma = selection.size();
        const std::string item = trimmed(selection.substr(from, comma - from));
        from = comma + 1;
        int channel = -1;
        if (item.empty()) {
            error = path + " 的声道选择 \"" + selection + "\" 含有空项（应为 声道号 或 轨名，以逗号分隔）";
            return false;
        }
        // Digits always mean a channel number, even if a track has that name.
        if (std::all_of(item.begin(), item.end(), [](unsigned char c) { return std::isdigit(c); })) {
            int number = 0;
            if (!positiveIndex(item, count, number)) {
                error = "音频文件 " + path + " 没有声道 " + item + "（共 " + std::to_string(count) + " 个声道：" +
                        listing() + "）";
                return false;
            }
            channel = number - 1;
        } else {
            std::vector<int> matches;
            for (int c = 0; c < count; ++c)
                if (!names[static_cast<size_t>(c)].empty() && lower(names[static_cast<size_t>(c)]) == lower(item))
                    matches.push_back(c);
            if (matches.size() != 1) {
                error = "音频文件 " + path + (matches.empty() ? " 中没有名为 " : " 中有多个声道名为 ") + item +
                        " 的轨道（声道：" + listing() + "）；请改用声道号";
                return false;
            }
            channel = matches.front();
        }
        // Indices are compared, so "1,boom" is caught when channel 1 is BOOM. Entries already in
        // `channels` count too, as it is not cleared.
        if (std::find(channels.begin(), channels.end(), channel) != channels.end()) {
            error = path + " 的声道 " + std::to_string(channel + 1) + " 被选择了两次";
            return false;
        }
        channels.push_back(channel);
    }
    return true;
}

std::string channelLabel(const std::vector<std::string>& names, int channel) {
    const std::string& name = names[static_cast<size_t>(channel)];
    // Names are compared as in resolveSelection, so one that is ambiguous there becomes a number
    // here: LAV, lav, BOOM are labelled 1, 2, BOOM. An unnamed channel counts 0 matches and gets
    // its number. `channel` must be a valid index.
    const auto same = std::count_if(names.begin(), names.end(),
                                    [&](const std::string& n) { return !name.empty() && lower(n) == lower(name); });
    // A name of digits would read as another channel's number.
    const bool digits = std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
    return same == 1 && !digits ? name : std::to_string(channel + 1);
}

bool matchesPattern(const std::string& pattern, const std::string& text) {
    // The pattern must cover the whole text: "boom" does not match "boom_1.wav", "boom*" does. An
    // fnmatch error counts as no match.
    return ::fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
}

}  // namespace vtcli
