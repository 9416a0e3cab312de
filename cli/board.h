// The boards as the tool sees them: purlane.hpp's module interface with each
// board's kind and relay count, from the library's board calls
// (prl_list_boards, prl_module_kind, prl_module_relays, prl_get_relays,
// prl_set_all).
#ifndef PURLANE_CLI_BOARD_H
#define PURLANE_CLI_BOARD_H

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "purlane.hpp"

namespace purlane::cli {

// A listed board: what prl_list_modules gives, its kind and relay count.
struct BoardInfo : purlane::ModuleInfo {
    int kind = PRL_KIND_UNKNOWN;
    unsigned relays = 0;

    const char *KindName() const { return prl_kind_name(kind); }
};

// The present boards of every kind; empty with @p ec set when the system
// gave no list.
std::vector<BoardInfo> ListBoards(std::error_code &ec);

// One open board; closed when the object goes.
class Board {
public:
    Board() = default;

    static Board OpenPath(const std::string &path, std::error_code &ec);
    static Board OpenSerial(std::string_view serial, std::error_code &ec);

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    const char *Path() const noexcept;
    int Kind() const noexcept;
    const char *KindName() const noexcept { return prl_kind_name(Kind()); }
    // Relays are numbered 1 to this.
    unsigned Relays() const noexcept;

    std::error_code SetRelay(unsigned relay, bool on);
    std::error_code GetRelay(unsigned relay, bool &on);
    // Every relay at once where the board can.
    std::error_code SetAll(bool on);
    // Every relay: bit n-1 of @p mask is relay n.
    std::error_code GetRelays(unsigned &mask);
    // Errc::NotSupported: the kind has no firmware version.
    std::error_code Version(unsigned &version);
    // The serial number into @p out; @p length becomes the bytes written.
    std::error_code Serial(std::span<unsigned char> out, size_t &length);

private:
    struct Closer {
        void operator()(prl_module *m) const noexcept { prl_close(m); }
    };
    std::unique_ptr<prl_module, Closer> handle_;
};

} // namespace purlane::cli

#endif
