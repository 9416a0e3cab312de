// "on all" and "off all" against a scripted board: one request for every
// relay where it works, every relay tried on its own where it fails (so that
// "off" leaves on only the relays that would not switch), and every relay
// read back. The module API calls that take a handle are defined here; the
// executable's definitions come before the library's, so the tool's units
// run unchanged against this board.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "purlane.hpp"

struct prl_module {
    unsigned relays = 2;
    unsigned mask = 0;         // relay n on: bit n-1
    int set_all_fails = 0;     // prl_set_all: that many calls fail (-1: all)
    unsigned set_all_stop = 0; // a failing prl_set_all has switched relays below this
    unsigned stuck = 0;        // relays that confirm but do not switch
    unsigned refuse = 0;       // relays whose prl_set_relay fails
    bool read_fails = false;
    int set_all_calls = 0;
    int set_relay_calls = 0;
};

namespace {

prl_module g_board;

void Switch(prl_module *m, unsigned relay, int on)
{
    const unsigned bit = 1u << (relay - 1);
    if (m->stuck & bit)
        return;
    m->mask = on ? (m->mask | bit) : (m->mask & ~bit);
}

} // namespace

extern "C" {

int prl_open_path(const char *, prl_module **module)
{
    *module = &g_board;
    return PRL_OK;
}
void prl_close(prl_module *) {}
const char *prl_module_path(const prl_module *) { return "scripted"; }
int prl_module_kind(const prl_module *) { return PRL_KIND_PURLANE; }
unsigned prl_module_relays(const prl_module *m) { return m->relays; }

int prl_set_relay(prl_module *m, unsigned relay, int on)
{
    m->set_relay_calls++;
    if (relay < 1 || relay > m->relays)
        return PRL_E_INVALID_ARGUMENT;
    if (m->refuse & (1u << (relay - 1)))
        return PRL_E_TIMEOUT;
    Switch(m, relay, on);
    return PRL_OK;
}

int prl_set_all(prl_module *m, int on)
{
    m->set_all_calls++;
    const bool fails = m->set_all_fails != 0;
    if (m->set_all_fails > 0)
        m->set_all_fails--;
    for (unsigned relay = 1; relay <= m->relays && (!fails || relay < m->set_all_stop); relay++)
        Switch(m, relay, on);
    return fails ? PRL_E_TIMEOUT : PRL_OK;
}

int prl_get_relays(prl_module *m, unsigned *mask)
{
    if (m->read_fails)
        return PRL_E_TIMEOUT;
    *mask = m->mask;
    return PRL_OK;
}

} // extern "C"

namespace {

struct Case {
    const char *name;
    prl_module board;
    bool on;
    int status;               // exit status
    unsigned mask;            // relays on afterwards
    int set_all_calls, set_relay_calls;
    const char *relay_states; // the report's relay1, relay2, ... in order
};

const Case kCases[] = {
    // one request switches every relay
    {"off all, 8 relays", {.relays = 8, .mask = 0xA5}, false, 0, 0x00, 1, 0,
     "off off off off off off off off"},
    {"on all, 4 relays", {.relays = 4, .mask = 0x2}, true, 0, 0xF, 1, 0, "on on on on"},
    // the request failed after relay 1: relay 2 is switched on its own
    {"off all stopped after relay 1", {.relays = 2, .mask = 0x3, .set_all_fails = -1, .set_all_stop = 2},
     false, 0, 0x0, 1, 2, "off off"},
    // relay 1 will not answer: the others are off all the same
    {"off all with relay 1 silent",
     {.relays = 4, .mask = 0xF, .set_all_fails = -1, .set_all_stop = 1, .refuse = 0x1}, false, 1, 0x1,
     1, 4, "on off off off"},
    // confirmed but not switched: the read-back tells
    {"relay 3 stuck on", {.relays = 4, .mask = 0xF, .stuck = 0x4}, false, 1, 0x4, 1, 0,
     "off off on off"},
    {"read-back fails", {.relays = 2, .read_fails = true}, true, 1, 0x3, 1, 0, "unknown unknown"},
};

std::string States(purlane::cli::Report &report, unsigned relays)
{
    std::string out;
    for (unsigned relay = 1; relay <= relays; relay++)
        out += (relay > 1 ? " " : "") +
               report.Object().value("relay" + std::to_string(relay), std::string("-"));
    return out;
}

} // namespace

int main()
{
    int failed = 0;
    for (const Case &c : kCases) {
        g_board = c.board;
        std::error_code ec;
        purlane::Module module = purlane::Module::OpenPath("scripted", ec);
        purlane::cli::Report report(true);
        const int status = purlane::cli::SwitchCommand(module, report, {}, c.on);
        const std::string states = States(report, g_board.relays);
        if (ec || status != c.status || g_board.mask != c.mask ||
            g_board.set_all_calls != c.set_all_calls ||
            g_board.set_relay_calls != c.set_relay_calls || states != c.relay_states) {
            std::printf("FAIL %s: exit %d, relays 0x%x, %d set-all and %d set-relay calls, "
                        "reported \"%s\"; expected exit %d, 0x%x, %d, %d, \"%s\"\n",
                        c.name, status, g_board.mask, g_board.set_all_calls,
                        g_board.set_relay_calls, states.c_str(), c.status, c.mask,
                        c.set_all_calls, c.set_relay_calls, c.relay_states);
            failed = 1;
        } else {
            std::printf("ok   %s\n", c.name);
        }
    }
    return failed;
}
