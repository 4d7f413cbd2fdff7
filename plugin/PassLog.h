// The offline path's log: one line per finished host pass, "<local ISO 8601 time with
// milliseconds>  <message>\n", appended to VeltraneAlign.log. A file that has grown past
// 2 MiB is started afresh before the next line. Writes are serialised by the log's own
// mutex; a folder or file that cannot be written is ignored (the pass goes on).
//
// Where the file lives: on macOS ~/Library/Logs/Veltrane; elsewhere the XDG state folder
// ($XDG_STATE_HOME when it is an absolute path, else ~/.local/state) + "Veltrane". The
// folder is resolved at each write, so tests can point the variable at a temporary folder.
#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <string>

namespace vtp {

class PassLog {
public:
    // Past this size the file is deleted before the next line.
    static constexpr juce::int64 kMaxBytes = 2097152;

    // The platform's log file; `file` overrides it (tests).
    PassLog() = default;
    explicit PassLog(juce::File file) : fixedFile(std::move(file)) {}

    static juce::File defaultFile();

    void append(const std::string& line);

private:
    std::mutex logMutex;
    juce::File fixedFile;
};

}  // namespace vtp
