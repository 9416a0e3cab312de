/*
 * Formats the tool's output. It escapes a module's bytes for a terminal or for JSON and words
 * lists and states. Report either prints text lines as they come or gathers one JSON object, which
 * Done or Fail prints once at the end. Fail always adds one line on stderr.
 */
#include "output.h"

#include <iostream>

#include "purlane.hpp"

namespace purlane::cli {

Bytes AsBytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

std::string TextBytes(Bytes s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Json JsonBytes(Bytes s)
{
    std::string utf8;
    for (unsigned char c : s) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            // Each byte is read as a Latin-1 code point and encoded as UTF-8: 0xE9 becomes 0xC3
            // 0xA9.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

std::string Quoted(std::string_view s)
{
    return "'" + TextBytes(AsBytes(s)) + "'";
}

std::string JoinAnd(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

const char *StateName(std::optional<bool> on)
{
    return !on ? "unknown" : *on ? "on" : "off";
}

std::string CodeName(std::error_code ec)
{
    if (!ec)
        return "ok";
    if (ec.category() == purlane::Category())
        return prl_result_name(ec.value());
    // A code from any other category is named by its number, as "error-5".
    return "error-" + std::to_string(ec.value());
}

void Report::Line(const std::string &text)
{
    if (!json_)
        std::cout << text << '\n';
}

void Report::Flush()
{
    std::cout.flush();
}

void Report::Relay(unsigned relay, std::optional<bool> on)
{
    // A relay reported twice keeps its last state in JSON: after a pulse it holds the state read
    // after switching off.
    object_["relay" + std::to_string(relay)] = StateName(on);
    Line("relay " + std::to_string(relay) + ": " + StateName(on));
}

int Report::Done()
{
    if (json_) {
        object_["ok"] = true;
        Print();
    }
    return kExitDone;
}

int Report::Fail(int status, std::string_view kind, const std::string &message)
{
    // stdout is flushed first, so its lines come before the error line when both go to the same
    // terminal.
    std::cout.flush();
    std::cerr << "purlane: " << message << std::endl;
    if (json_) {
        object_["ok"] = false;
        object_["error"] = kind;
        object_["message"] = message;
        Print();
    }
    return status;
}

void Report::Print()
{
    // One line, ASCII only; invalid UTF-8 is replaced rather than throwing.
    std::cout << object_.dump(-1, ' ', true, Json::error_handler_t::replace) << std::endl;
}

} // namespace purlane::cli
