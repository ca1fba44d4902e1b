#pragma once
// The log sink of the harnesses that run the program's data-module handlers:
// a log line must not carry control characters (client text is escaped), and
// a line that does ends the run through the harness's own failure report.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "controller/USrvDMHandlers.h"

namespace pellbox::fuzz {

class TCheckingLogView : public ILogView {
public:
    // fail: reports and aborts (never returns).
    explicit TCheckingLogView(void (*fail)(const char*)) : FFail(fail) {}

    void RawLog(const std::string& line, uint32_t) override {
        // PELLBOX_FUZZ_VERBOSE=1 shows the log, to see where an input leads.
        static const bool verbose = std::getenv("PELLBOX_FUZZ_VERBOSE") != nullptr;
        if (verbose) std::fprintf(stderr, "log: %s\n", line.c_str());
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = uint8_t(line[i]);
            if (c < 0x20 || c == 0x7F) FFail("a log line carries a control character");
            if (c == 0xC2 && i + 1 < line.size() && uint8_t(line[i + 1]) >= 0x80 && uint8_t(line[i + 1]) <= 0x9F)
                FFail("a log line carries a C1 control character");
        }
    }

private:
    void (*FFail)(const char*);
};

}  // namespace pellbox::fuzz
