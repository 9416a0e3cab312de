// boards.hpp - the boards as the service sees them: each listed board with
// its kind and relay count, and a handle to an open board that reads all
// its relays at once.
#ifndef PURLANED_BOARDS_HPP
#define PURLANED_BOARDS_HPP

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "purlane.hpp"

namespace purlaned {

// One present board as the library listed it.
struct Board {
    purlane::ModuleInfo info;
    int kind = PRL_KIND_PURLANE; // enum prl_kind
    unsigned relays = 2;         // 1 to PRL_RELAYS_MAX
};

// The present boards of every kind; empty with @p ec set when the system
// gave no list.
std::vector<Board> ListBoards(std::error_code &ec);

// One open board; closed when the object goes.
class BoardHandle {
public:
    BoardHandle() = default;
    static BoardHandle OpenPath(const std::string &path, std::error_code &ec);

    explicit operator bool() const noexcept { return handle_ != nullptr; }

    std::error_code SetRelay(unsigned relay, bool on);
    std::error_code GetRelay(unsigned relay, bool &on);
    // Every relay: bit n-1 of @p mask is relay n (one exchange where the
    // board reports them all at once).
    std::error_code GetRelays(unsigned &mask);

private:
    struct Closer {
        void operator()(prl_module *m) const noexcept { prl_close(m); }
    };
    std::unique_ptr<prl_module, Closer> handle_;
};

} // namespace purlaned

#endif
