// The tool's output: one Report per run (text lines as they come, or one
// JSON object at the end), and the escaping that keeps a module's bytes from
// upsetting a terminal or a JSON parser.
#ifndef PURLANE_CLI_OUTPUT_H
#define PURLANE_CLI_OUTPUT_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace purlane::cli {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using Json = nlohmann::ordered_json;
using Bytes = std::span<const unsigned char>;

Bytes AsBytes(std::string_view s);

// Bytes for a terminal: printable ASCII as is, a backslash doubled, anything
// else as \xHH, so that a strange serial number cannot upset the terminal
// (and a tab cannot split a column of `list`).
std::string TextBytes(Bytes s);

// Bytes as a JSON string: byte n becomes code point U+00nn, so that any
// serial number the module sends is valid JSON; the ASCII-only dump writes
// the control characters, DEL and everything above as \u00XX.
Json JsonBytes(Bytes s);

// 'text', escaped for the terminal.
std::string Quoted(std::string_view s);

// "a", "a and b", "a, b and c"
std::string JoinAnd(const std::vector<std::string> &items);

const char *StateName(std::optional<bool> on);

// A stable name of a result code, for JSON: the library's own.
std::string CodeName(std::error_code ec);

// The run's result: with --json one object on stdout, written at the end;
// without, text lines as they come. Failures always get one line on stderr.
class Report {
public:
    explicit Report(bool json) : json_(json) {}

    bool IsJson() const { return json_; }
    Json &Object() { return object_; }

    // Text for stdout (ignored with --json).
    void Line(const std::string &text);
    void Flush();

    void Relay(unsigned relay, std::optional<bool> on);

    int Done();

    // @p kind is a short machine-readable reason for the JSON "error" field.
    int Fail(int status, std::string_view kind, const std::string &message);

private:
    void Print();

    bool json_;
    Json object_ = Json::object();
};

} // namespace purlane::cli

#endif
