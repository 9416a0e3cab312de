// The tool's pulse duration operand: units, combinations, the one-day limit
// and what is refused, against the tool's own parser.
#include <cstdio>
#include <iterator>

#include "command_line.h"

namespace {

using purlane::cli::ParseDuration;

struct Case {
    const char *text;
    long long ms; // -1: refused
};

constexpr long long kDay = 86400000;

const Case kCases[] = {
    {"1ms", 1}, {"500ms", 500}, {"2s", 2000}, {"5m", 300000}, {"1h", 3600000},
    {"1m30s", 90000}, {"1h30m", 5400000}, {"2s500ms", 2500}, {"1h2m3s4ms", 3723004},
    {"0h1s", 1000}, {"007s", 7000},
    {"24h", kDay}, {"86400s", kDay}, {"1439m60s", kDay}, {"86400000ms", kDay},
    // past a day, also by a millisecond
    {"24h1ms", -1}, {"86400001ms", -1}, {"25h", -1}, {"1441m", -1},
    // too large to hold, or to multiply
    {"99999999999999999999s", -1}, {"18446744073709551615ms", -1}, {"5124095576030432h", -1},
    // nothing, zero, no unit, unknown or misplaced units
    {"", -1}, {"0ms", -1}, {"0h0m", -1}, {"500", -1}, {"2x", -1}, {"2S", -1}, {"1d", -1},
    {"s", -1}, {"1m30", -1}, {"30s1m", -1}, {"1s1s", -1}, {"1ms1s", -1}, {"1h 30m", -1},
    {"1.5s", -1}, {"-1s", -1}, {"+1s", -1}, {" 1s", -1}, {"1s ", -1}, {"1sms", -1},
};

} // namespace

int main()
{
    int failed = 0;
    for (const Case &c : kCases) {
        const auto got = ParseDuration(c.text);
        const long long ms = got ? static_cast<long long>(got->count()) : -1;
        if (ms != c.ms) {
            std::printf("FAIL \"%s\": %lld, expected %lld\n", c.text, ms, c.ms);
            failed = 1;
        }
    }
    std::printf("%zu cases, %s\n", std::size(kCases), failed ? "some failed" : "all passed");
    return failed;
}
