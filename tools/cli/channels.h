// Channels of a polyphonic recorder file as tracks: the names a recorder gives them
// (iXML TRACK_LIST, else the bext description's sTRKn=NAME lines), an input written as
// "file.wav:2,3" or "file.wav:BOOM", and the label a selected channel is known by.
#pragma once

#include <string>
#include <vector>

namespace vtcli {

// The name of each of `channels` channels, "" where the file names none. iXML's TRACK_LIST
// places a track by its INTERLEAVE_INDEX (else CHANNEL_INDEX), from 1; the bext description
// is read only when the iXML names nothing.
std::vector<std::string> channelNamesFrom(const std::string& ixml, const std::string& bextDescription, int channels);

// An input as the user wrote it: the file, and the channels after a colon ("" for all).
// A name that exists as given is a whole file, colon or not; else the text after the last
// colon is a selection when the text before it names an existing file.
struct InputSpec {
    std::string path;
    std::string selection;
};
InputSpec splitInputSpec(const std::string& text);

// The channels (from 0) that `selection` names: numbers from 1, or track names matched
// without regard to case, separated by commas. False with `error` set for a channel that
// does not exist, a name that matches none or several channels, or a channel named twice.
bool resolveSelection(const std::string& path, const std::string& selection, const std::vector<std::string>& names,
                      std::vector<int>& channels, std::string& error);

// What a channel is called in track ids and file names: its track name when exactly one
// channel of the file has that name, else its number from 1.
std::string channelLabel(const std::vector<std::string>& names, int channel);

// Case-insensitive shell pattern match (fnmatch with FNM_CASEFOLD).
bool matchesPattern(const std::string& pattern, const std::string& text);

}  // namespace vtcli
