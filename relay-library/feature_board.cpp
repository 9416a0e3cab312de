// feature_board.cpp - one opened board switched by feature reports (the HID
// relay boards of boards/hid_relay.h) and its commands.
//
// Invariant: every transfer with a board happens while holding the board's
// exchange lock, the same lock the module's exchanges take, shared by every
// handle, thread and process; a command's transfers (a set and the get that
// confirms it) happen within one turn, so no other user switches the board
// between them.
//
// No record of outstanding replies is kept, unlike for the module
// (module.cpp): a feature report goes out and comes back in one control
// transfer, whose answer the host controller hands to the caller that made
// it and to nobody else. There is no queue of input reports that a late
// answer could sit in, so a transfer that timed out or whose caller died
// leaves nothing behind for the next one to take.
//
// A set is confirmed by reading the board back in the same turn. The board
// acknowledges nothing beyond the control transfer itself, which says the
// report arrived, not that the relay moved: a board with fewer relays than
// its name, a board whose firmware takes the command differently, or one
// that answers noise would otherwise be reported as switched. The cost is
// one get-feature per set (a control transfer of 8 bytes).
#include <cstring>

#include "internal.h"

namespace purlane::core {

namespace wire = boards::hid_relay;

prl_open_error FeatureBoard::Open(const char *path, unsigned relays)
{
    prl_open_error error = PRL_OPEN_OK;
    channel_.reset(prl_dev_open_reason(path, PRL_ACCESS_FEATURE, &error));
    if (!channel_)
        return error != PRL_OPEN_OK ? error : PRL_OPEN_FAILED;
    lock_.reset(prl_dev_lock_open(path));
    relays_ = relays;
    return PRL_OPEN_OK;
}

void FeatureBoard::Close()
{
    channel_.reset();
    lock_.reset();
    relays_ = 0;
}

int FeatureBoard::Transfer(const wire::Report *set, wire::Report *status)
{
    const int taken = TakeTurn(lock_);
    if (taken != PRL_OK)
        return taken;
    Turn turn(lock_.get());
    int result = PRL_OK;
    if (set != nullptr)
        result = FromIo(prl_dev_set_feature(channel_.get(), set->data(), set->size()));
    if (result == PRL_OK && status != nullptr) {
        wire::Report got = wire::StatusRequest();
        result = FromIo(prl_dev_get_feature(channel_.get(), got.data(), got.size()));
        if (result == PRL_OK)
            *status = got;
    }
    return result;
}

int FeatureBoard::Status(wire::Report &status)
{
    return Transfer(nullptr, &status);
}

int FeatureBoard::SetRelay(unsigned relay, bool on)
{
    if (relay < 1 || relay > relays_)
        return PRL_E_INVALID_ARGUMENT;
    const wire::Report request = wire::SwitchRelay(relay, on);
    wire::Report status{};
    const int r = Transfer(&request, &status);
    if (r != PRL_OK)
        return r;
    const bool now = (wire::States(status, relays_) >> (relay - 1)) & 1u;
    return now == on ? PRL_OK : PRL_E_UNEXPECTED_REPLY;
}

int FeatureBoard::SetAll(bool on)
{
    const wire::Report request = wire::SwitchAll(on);
    wire::Report status{};
    const int r = Transfer(&request, &status);
    if (r != PRL_OK)
        return r;
    const unsigned wanted = on ? wire::AllRelays(relays_) : 0u;
    return wire::States(status, relays_) == wanted ? PRL_OK : PRL_E_UNEXPECTED_REPLY;
}

int FeatureBoard::GetRelays(unsigned &mask)
{
    wire::Report status{};
    const int r = Status(status);
    if (r == PRL_OK)
        mask = wire::States(status, relays_);
    return r;
}

int FeatureBoard::GetRelay(unsigned relay, bool &on)
{
    if (relay < 1 || relay > relays_)
        return PRL_E_INVALID_ARGUMENT;
    unsigned mask = 0;
    const int r = GetRelays(mask);
    if (r == PRL_OK)
        on = (mask >> (relay - 1)) & 1u;
    return r;
}

int FeatureBoard::GetSerial(unsigned char *serial, std::size_t size, std::size_t &length)
{
    wire::Report status{};
    const int r = Status(status);
    if (r != PRL_OK)
        return r;
    if (size < wire::kSerialLength)
        return PRL_E_INVALID_ARGUMENT;
    std::memcpy(serial, wire::Serial(status), wire::kSerialLength);
    length = wire::kSerialLength;
    return PRL_OK;
}

} // namespace purlane::core
