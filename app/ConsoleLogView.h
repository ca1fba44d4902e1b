#pragma once
// The log pane of the console program: every line goes to an output stream, in
// its colour (24-bit ANSI escapes) when the stream is a terminal, plain otherwise.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "controller/USrvDMLogView.h"

namespace pellbox {

class TConsoleLogView : public ILogView {
public:
    // colors: write escape sequences (normally: the stream is a terminal).
    TConsoleLogView(std::FILE* out, bool colors);

    // Blank lines are dropped, trailing white space is cut, leading blanks stay.
    void RawLog(const std::string& line, uint32_t color) override;
    // From now on every line is dropped.
    void Release();

    // The text written for one line (without the line break); empty when dropped.
    static std::string Format(const std::string& line, uint32_t color, bool colors);

private:
    std::FILE* FOut;
    const bool FColors;
    // The log lock: serialises lines; always taken after the data module's sink lock.
    std::mutex FLock;
    bool FReleased = false;
};

}  // namespace pellbox
