/*
 * Wraps the library's board calls for the command-line tool. ListBoards copies each prl_board_info
 * into a BoardInfo with string and error_code fields. Board owns one prl_module handle through a
 * unique_ptr whose deleter calls prl_close. Each Board method passes that handle to one library
 * call and turns the status into an error_code with ToErrorCode. The opening factories leave the
 * handle empty on failure, so a Board that tests false was never opened.
 */
#include "board.h"

namespace purlane::cli {

std::vector<BoardInfo> ListBoards(std::error_code &ec)
{
    std::vector<BoardInfo> out;
    std::vector<prl_board_info> raw;
    size_t count = 0;
    // The number of boards can change between two calls: ask again until
    // the array was large enough.
    for (;;) {
        // The first pass has count 0 and so passes an empty array, which can only learn how many
        // boards are present. Example: with 3 boards, the first call gives present 3, which is
        // more than 0, so count becomes 3; the second call then fills 3 slots and breaks.
        raw.resize(count);
        size_t present = 0;
        ec = ToErrorCode(prl_list_boards(raw.data(), raw.size(), &present));
        if (ec)
            return out;
        // The array was large enough. Shrinking it to present drops the slots left over when
        // boards went away between the two calls.
        if (present <= raw.size()) {
            raw.resize(present);
            break;
        }
        count = present;
    }
    out.reserve(raw.size());
    for (const prl_board_info &r : raw) {
        BoardInfo b;
        b.path = r.module.path;
        // The serial is copied by its byte count, so it need not end in a zero byte.
        b.serial.assign(r.module.serial, r.module.serial + r.module.serial_length);
        b.version = r.module.version;
        b.identified = r.module.identified != 0;
        b.status = ToErrorCode(r.module.status);
        b.kind = r.kind;
        b.relays = r.relays;
        out.push_back(std::move(b));
    }
    return out;
}

Board Board::OpenPath(const std::string &path, std::error_code &ec)
{
    Board b;
    prl_module *raw = nullptr;
    ec = ToErrorCode(prl_open_path(path.c_str(), &raw));
    // The handle is kept only on success, so ec and operator bool always agree.
    if (!ec)
        b.handle_.reset(raw);
    return b;
}

Board Board::OpenSerial(std::string_view serial, std::error_code &ec)
{
    Board b;
    prl_module *raw = nullptr;
    ec = ToErrorCode(prl_open_serial(reinterpret_cast<const unsigned char *>(serial.data()),
                                     serial.size(), &raw));
    if (!ec)
        b.handle_.reset(raw);
    return b;
}

const char *Board::Path() const noexcept
{
    // With no handle this gives an empty string, so callers never get a null path.
    return handle_ ? prl_module_path(handle_.get()) : "";
}

int Board::Kind() const noexcept
{
    return prl_module_kind(handle_.get());
}

unsigned Board::Relays() const noexcept
{
    return prl_module_relays(handle_.get());
}

std::error_code Board::SetRelay(unsigned relay, bool on)
{
    return ToErrorCode(prl_set_relay(handle_.get(), relay, on ? 1 : 0));
}

std::error_code Board::GetRelay(unsigned relay, bool &on)
{
    int state = 0;
    std::error_code ec = ToErrorCode(prl_get_relay(handle_.get(), relay, &state));
    if (!ec)
        on = state != 0;
    return ec;
}

std::error_code Board::SetAll(bool on)
{
    return ToErrorCode(prl_set_all(handle_.get(), on ? 1 : 0));
}

std::error_code Board::GetRelays(unsigned &mask)
{
    return ToErrorCode(prl_get_relays(handle_.get(), &mask));
}

std::error_code Board::Version(unsigned &version)
{
    unsigned char v = 0;
    std::error_code ec = ToErrorCode(prl_get_version(handle_.get(), &v));
    if (!ec)
        version = v;
    return ec;
}

std::error_code Board::Serial(std::span<unsigned char> out, size_t &length)
{
    return ToErrorCode(prl_get_serial(handle_.get(), out.data(), out.size(), &length));
}

} // namespace purlane::cli
