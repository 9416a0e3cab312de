/*
 * Wraps the purlane C library for the service, turning each C status into a std::error_code
 * through purlane::ToErrorCode. ListBoards copies the library's board list into Board values.
 * BoardHandle owns one opened module and passes it straight to the library on each call.
 */
#include "boards.hpp"

#include <algorithm>

namespace purlaned {

std::vector<Board> ListBoards(std::error_code &ec)
{
    std::vector<Board> out;
    std::vector<prl_board_info> raw;
    size_t count = 0;
    // The number of boards can change between two calls: ask again until
    // the array was large enough.
    for (;;) {
        // The first pass asks with an empty array (count 0) just to learn how many boards are
        // present. For example, 3 present is more than 0 room, so count becomes 3 and the loop
        // asks again.
        raw.resize(count);
        size_t present = 0;
        ec = purlane::ToErrorCode(prl_list_boards(raw.data(), raw.size(), &present));
        if (ec)
            return out;
        // The number may also shrink between calls: 2 present with room for 3 is trimmed to 2 and
        // accepted.
        if (present <= raw.size()) {
            raw.resize(present);
            break;
        }
        count = present;
    }
    out.reserve(raw.size());
    for (const prl_board_info &r : raw) {
        Board b;
        b.info.path = r.module.path;
        // The serial is copied as a byte range of serial_length bytes, not read up to a
        // terminator.
        b.info.serial.assign(r.module.serial, r.module.serial + r.module.serial_length);
        b.info.version = r.module.version;
        b.info.identified = r.module.identified != 0;
        b.info.status = purlane::ToErrorCode(r.module.status);
        b.kind = r.kind;
        // The library gives 1 to PRL_RELAYS_MAX; the service relies on it.
        b.relays = std::clamp(r.relays, 1u, static_cast<unsigned>(PRL_RELAYS_MAX));
        out.push_back(std::move(b));
    }
    return out;
}

BoardHandle BoardHandle::OpenPath(const std::string &path, std::error_code &ec)
{
    BoardHandle b;
    prl_module *raw = nullptr;
    ec = purlane::ToErrorCode(prl_open_path(path.c_str(), &raw));
    // The handle is taken only on success, so after a failed open the returned object tests false.
    if (!ec)
        b.handle_.reset(raw);
    return b;
}

std::error_code BoardHandle::SetRelay(unsigned relay, bool on)
{
    return purlane::ToErrorCode(prl_set_relay(handle_.get(), relay, on ? 1 : 0));
}

std::error_code BoardHandle::GetRelay(unsigned relay, bool &on)
{
    int state = 0;
    std::error_code ec = purlane::ToErrorCode(prl_get_relay(handle_.get(), relay, &state));
    if (!ec)
        on = state != 0;
    return ec;
}

std::error_code BoardHandle::GetRelays(unsigned &mask)
{
    unsigned m = 0;
    std::error_code ec = purlane::ToErrorCode(prl_get_relays(handle_.get(), &m));
    if (!ec)
        mask = m;
    return ec;
}

} // namespace purlaned
