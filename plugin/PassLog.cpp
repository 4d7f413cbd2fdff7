/*
 * Resolves the log path and appends one timestamped line per call, opening the file anew each
 * time, so no handle is held between lines.
 */
#include "PassLog.h"

namespace vtp {

namespace {

constexpr const char* kFileName = "VeltraneAlign.log";

}  // namespace

juce::File PassLog::defaultFile() {
#if JUCE_MAC
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory)
        .getChildFile("Library/Logs/Veltrane")
        .getChildFile(kFileName);
#else
    // A relative XDG_STATE_HOME is invalid by the XDG rules and is ignored.
    const juce::String xdg = juce::SystemStats::getEnvironmentVariable("XDG_STATE_HOME", {});
    // An unset variable takes the home folder branch as well.
    const juce::File base =
        juce::File::isAbsolutePath(xdg)
            ? juce::File(xdg)
            : juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".local/state");
    return base.getChildFile("Veltrane").getChildFile(kFileName);
#endif
}

void PassLog::append(const std::string& line) {
    const std::lock_guard lock(logMutex);
    // A default-constructed File marks that no override was given.
    const juce::File file = fixedFile == juce::File() ? defaultFile() : fixedFile;
    if (!file.getParentDirectory().createDirectory()) return;
    // The size is tested before writing, so the last line may carry the file past the limit:
    // 2097152 bytes are kept, 2097153 are deleted.
    if (file.getSize() > kMaxBytes) file.deleteFile();

    const juce::String text = juce::Time::getCurrentTime().toISO8601(true) + "  " +
                              juce::String::fromUTF8(line.data(), static_cast<int>(line.size())) + "\n";
    juce::FileOutputStream out(file);  // appends
    if (!out.openedOk()) return;
    // The two false flags mean no UTF-16 and no byte order mark.
    out.writeText(text, false, false, nullptr);
    out.flush();
}

}  // namespace vtp
