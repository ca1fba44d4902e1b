#include "app/ConsoleLogView.h"

namespace pellbox {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

TConsoleLogView::TConsoleLogView(std::FILE* out, bool colors) : FOut(out), FColors(colors) {}

std::string TConsoleLogView::Format(const std::string& line, uint32_t color, bool colors) {
    size_t end = line.size();
    while (end > 0 && IsSpace(line[end - 1])) --end;
    if (end == 0) return {};
    std::string text;
    text.reserve(end + 24);
    // Colour 0 is the pane's default text colour; on a terminal that is its own
    // foreground colour, which stays readable on dark and light backgrounds alike.
    const bool escape = colors && color != 0;
    if (escape) {
        text += "\x1b[38;2;" + std::to_string(color & 0xFF) + ";" + std::to_string((color >> 8) & 0xFF) + ";" +
                std::to_string((color >> 16) & 0xFF) + "m";
    }
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // Control characters never reach the terminal: they could move the cursor
        // or start escape sequences.
        text += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (escape) text += "\x1b[0m";
    return text;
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
