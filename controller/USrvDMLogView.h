#pragma once
// The activity log as the server data module sees it: a front end (terminal,
// window) that shows one coloured line at a time, from any thread.

#include <cstdint>
#include <string>

namespace pellbox {

// Log colours: 24-bit numbers, low byte red, then green, then blue.
enum : uint32_t {
    clLogBlack = 0,             // "# " state and information
    clLogPurple = 8388736,      // the key-generation notice (128, 0, 128)
    clLogRequest = 10569485,    // "> " what the client asks (13, 71, 161)
    clLogSuccess = 3968568,     // "< " grants and successes (56, 142, 60)
    clLogRefusal = 3364863,     // refusals and failures (255, 87, 51)
};

class ILogView {
public:
    virtual ~ILogView() = default;
    // Appends one line in the given colour. Callable from any thread.
    virtual void RawLog(const std::string& line, uint32_t color) = 0;
};

}  // namespace pellbox
