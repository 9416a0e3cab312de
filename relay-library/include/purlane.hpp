// purlane.hpp - the module API of purlane_modules.h for C++ programs.
//
// An owning handle type, results as std::error_code (with a category of the
// library's own, whose messages are prl_strerror's texts) and std::span for
// byte buffers. Header only; nothing here throws.
//
//   std::error_code ec;
//   purlane::Module m = purlane::Module::OpenFirst(ec);
//   if (!ec) ec = m.SetRelay(1, true);
//   if (ec) std::cerr << ec.message() << '\n';
#ifndef PURLANE_HPP
#define PURLANE_HPP

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "purlane_modules.h"

namespace purlane {

// The failures of PRL_RESULT_LIST, under their C++ names (success is an
// empty std::error_code, not an Errc).
#define PURLANE_ERRC_SKIP_(name, value, id, text, cxx)
#define PURLANE_ERRC_(name, value, id, text, cxx) cxx = name,
enum class Errc { PRL_RESULT_LIST(PURLANE_ERRC_SKIP_, PURLANE_ERRC_) };
#undef PURLANE_ERRC_SKIP_
#undef PURLANE_ERRC_

class ErrorCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "purlane"; }
    std::string message(int code) const override { return prl_strerror(code); }
};

inline const std::error_category &Category() noexcept
{
    static const ErrorCategory category;
    return category;
}

inline std::error_code make_error_code(Errc e) noexcept
{
    return {static_cast<int>(e), Category()};
}

// A library result as an error code: empty for PRL_OK.
inline std::error_code ToErrorCode(int result) noexcept
{
    return result == PRL_OK ? std::error_code() : std::error_code(result, Category());
}

struct ModuleInfo {
    std::string path;
    std::vector<unsigned char> serial;
    unsigned version = 0; // 0: unknown (a board without a firmware version)
    bool identified = false;
    std::error_code status; // empty: identified and asked
    int kind = PRL_KIND_UNKNOWN; // enum prl_kind
    unsigned relays = 0;

    std::string_view SerialText() const
    {
        return {reinterpret_cast<const char *>(serial.data()), serial.size()};
    }
};

// The present boards of every kind; empty with @p ec set when the system
// gave no list.
inline std::vector<ModuleInfo> ListModules(std::error_code &ec)
{
    std::vector<ModuleInfo> out;
    std::vector<prl_board_info> raw;
    size_t count = 0;
    // The number of boards can change between two calls: ask again until
    // the array was large enough.
    for (;;) {
        raw.resize(count);
        size_t present = 0;
        ec = ToErrorCode(prl_list_boards(raw.data(), raw.size(), &present));
        if (ec)
            return out;
        if (present <= raw.size()) {
            raw.resize(present);
            break;
        }
        count = present;
    }
    out.reserve(raw.size());
    for (const prl_board_info &board : raw) {
        const prl_module_info &r = board.module;
        ModuleInfo m;
        m.path = r.path;
        m.serial.assign(r.serial, r.serial + r.serial_length);
        m.version = r.version;
        m.identified = r.identified != 0;
        m.status = ToErrorCode(r.status);
        m.kind = board.kind;
        m.relays = board.relays;
        out.push_back(std::move(m));
    }
    return out;
}

// One open module; closed when the object goes.
class Module {
public:
    Module() = default;

    static Module OpenFirst(std::error_code &ec) { return Open(ec, prl_open_first); }
    // The only board present; Errc::Ambiguous when several are listed
    // (decided before any is opened).
    static Module OpenOnly(std::error_code &ec) { return Open(ec, prl_open_only); }
    static Module OpenPath(const std::string &path, std::error_code &ec)
    {
        return Open(ec, prl_open_path, path.c_str());
    }
    static Module OpenSerial(std::span<const unsigned char> serial, std::error_code &ec)
    {
        return Open(ec, prl_open_serial, serial.data(), serial.size());
    }
    static Module OpenSerial(std::string_view serial, std::error_code &ec)
    {
        return Open(ec, prl_open_serial, reinterpret_cast<const unsigned char *>(serial.data()),
                    serial.size());
    }

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    const char *Path() const noexcept { return handle_ ? prl_module_path(handle_.get()) : ""; }
    // The board's kind (enum prl_kind) and relay count; PRL_KIND_UNKNOWN and
    // 0 for an empty object.
    int Kind() const noexcept { return prl_module_kind(handle_.get()); }
    unsigned Relays() const noexcept { return prl_module_relays(handle_.get()); }

    std::error_code SetRelay(unsigned relay, bool on)
    {
        return ToErrorCode(prl_set_relay(handle_.get(), relay, on ? 1 : 0));
    }
    std::error_code GetRelay(unsigned relay, bool &on)
    {
        int state = 0;
        std::error_code ec = ToErrorCode(prl_get_relay(handle_.get(), relay, &state));
        if (!ec)
            on = state != 0;
        return ec;
    }
    std::error_code Version(unsigned &version)
    {
        unsigned char v = 0;
        std::error_code ec = ToErrorCode(prl_get_version(handle_.get(), &v));
        if (!ec)
            version = v;
        return ec;
    }
    // Every relay's state: bit n-1 of @p mask is relay n.
    std::error_code GetRelays(unsigned &mask)
    {
        return ToErrorCode(prl_get_relays(handle_.get(), &mask));
    }
    // Every relay of the board on or off.
    std::error_code SetAll(bool on) { return ToErrorCode(prl_set_all(handle_.get(), on ? 1 : 0)); }
    // The serial number into @p out; @p length becomes the bytes written.
    std::error_code Serial(std::span<unsigned char> out, size_t &length)
    {
        return ToErrorCode(prl_get_serial(handle_.get(), out.data(), out.size(), &length));
    }

private:
    template <class F, class... A> static Module Open(std::error_code &ec, F open, A... args)
    {
        Module m;
        prl_module *raw = nullptr;
        ec = ToErrorCode(open(args..., &raw));
        if (!ec)
            m.handle_.reset(raw);
        return m;
    }
    struct Closer {
        void operator()(prl_module *m) const noexcept { prl_close(m); }
    };
    std::unique_ptr<prl_module, Closer> handle_;
};

} // namespace purlane

template <> struct std::is_error_code_enum<purlane::Errc> : std::true_type {};

#endif // PURLANE_HPP
