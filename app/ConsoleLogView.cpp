#include "app/ConsoleLogView.h"

#include "app/UsefulFuncs.h"

namespace pellbox {

TConsoleLogView::TConsoleLogView(std::FILE* out, bool colors) : FOut(out), FColors(colors) {}

std::string TConsoleLogView::Format(const std::string& line, uint32_t color, bool colors) {
    const std::string body = LogLineText(line);
    if (body.empty()) return {};
    // Colour 0 is the pane's default text colour; on a terminal that is its own
    // foreground colour, which stays readable on dark and light backgrounds alike.
    if (!colors || color == 0) return body;
    return "\x1b[38;2;" + std::to_string(color & 0xFF) + ";" + std::to_string((color >> 8) & 0xFF) + ";" +
           std::to_string((color >> 16) & 0xFF) + "m" + body + "\x1b[0m";
}

void TConsoleLogView::RawLog(const std::string& line, uint32_t color) {
    const std::string text = Format(line, color, FColors);
    if (text.empty()) return;
    std::lock_guard lock(FLock);
    if (FReleased) return;
    std::fwrite(text.data(), 1, text.size(), FOut);
    std::fputc('\n', FOut);
    std::fflush(FOut);
}

void TConsoleLogView::Release() {
    std::lock_guard lock(FLock);
    FReleased = true;
}

}  // namespace pellbox
