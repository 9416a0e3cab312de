/*
 * Each line goes to stderr, or to the test sink if SetSinkForTests installed one. On stderr it
 * gets the journal priority prefix when JOURNAL_STREAM is set, and a "purlaned: " prefix
 * otherwise.
 */
#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace purlaned::log {

namespace {
std::atomic<void (*)(Level, std::string_view)> g_sink{nullptr};
}

void SetSinkForTests(void (*sink)(Level, std::string_view)) { g_sink = sink; }

void Write(Level level, std::string_view text)
{
    // The sink is checked first, so a test sink gets the bare text with no prefix.
    if (auto sink = g_sink.load())
        return sink(level, text);
    // Read once, on the first call.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    std::string line;
    line.reserve(text.size() + 16);
    if (journal) {
        line += '<';
        // Every Level is a single digit, so Warning gives "<4>".
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        line += "purlaned: ";
    }
    line += text;
    line += '\n';
    const char *p = line.data();
    size_t left = line.size();
    // A short write sends the rest on the next pass; an error or zero write drops the rest of the
    // line.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string Quote(std::string_view text, std::size_t max)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Quote and backslash are escaped as well, so a tab becomes \x09 and '"' becomes \x22.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    out += '"';
    if (text.size() > max)
        out += "...";
    return out;
}

} // namespace purlaned::log
