// modules_api.cpp - the module API of purlane_modules.h: every present
// board of every kind listed, a handle per opened board, a result code per
// call. A handle holds the module object (module.cpp) or the feature-report
// board object (feature_board.cpp), as its kind says; every call goes to the
// one its kind uses.
//
// Built, like the whole library, without exceptions and without the C++
// runtime's containers: paths live in fixed buffers and handles on the C
// heap (allocation.h), which keeps Purlane.dll small.
#include <cstring>

#include "allocation.h"
#include "internal.h"
#include "purlane_modules.h"

struct prl_module {
    purlane::core::Module module;      // PRL_KIND_PURLANE
    purlane::core::FeatureBoard board; // PRL_KIND_HID_RELAY
    Board kind;
    char path[PRL_PATH_MAX];

    bool Featured() const { return kind.kind == PRL_KIND_HID_RELAY; }

    ~prl_module()
    {
        module.Close();
        board.Close();
    }
};

namespace {

using Handle = purlane::core::Unique<prl_module>;

int FromOpen(prl_open_error e)
{
    switch (e) {
    case PRL_OPEN_OK: return PRL_OK;
    case PRL_OPEN_NOT_FOUND: return PRL_E_NOT_FOUND;
    case PRL_OPEN_PERMISSION: return PRL_E_PERMISSION;
    case PRL_OPEN_BUSY: return PRL_E_BUSY;
    case PRL_OPEN_FAILED: break;
    }
    return PRL_E_IO;
}

// Calls @p visit(path, board) for the device path and kind of every board
// interface present, in the system's order, until it returns false. Paths
// that do not fit PRL_PATH_MAX are passed over: they could not be asked for
// again.
template <class F> int ForEachModule(F visit)
{
    purlane::core::DeviceList list(prl_dev_get_list());
    if (!list)
        return PRL_E_IO;
    for (uint32_t i = 0;; ++i) {
        Board board;
        prl_dev_interface *iface = FindBoardInterface(list.get(), &i, &board);
        if (iface == nullptr)
            break;
        const char *path = nullptr;
        const purlane::core::MallocBlock detail = FetchDevicePath(list.get(), iface, &path);
        if (path != nullptr && std::strlen(path) < PRL_PATH_MAX && !visit(path, board))
            break;
        if (i == UINT32_MAX)
            break;
    }
    return PRL_OK;
}

// A call on @p m that failed the way calls on an unplugged module fail:
// tell that apart by looking for the module among the present ones.
int Checked(const prl_module &m, int result)
{
    if (result != PRL_E_IO && result != PRL_E_TIMEOUT)
        return result;
    bool present = false;
    const int walked = ForEachModule([&](const char *path, const Board &) {
        present = std::strcmp(path, m.path) == 0;
        return !present;
    });
    return walked == PRL_OK && !present ? PRL_E_UNPLUGGED : result;
}

// Open the board at @p path, of the kind discovery found there, and let it
// show it answers: the module identifies itself, a feature-report board
// gives its status report.
int OpenAt(const char *path, const Board &board, Handle &out)
{
    Handle m = purlane::core::Allocate<prl_module>();
    if (!m)
        return PRL_E_NO_MEMORY;
    std::strcpy(m->path, path); // ForEachModule checked the length
    m->kind = board;
    if (m->Featured()) {
        const int opened = FromOpen(m->board.Open(path, board.relays));
        if (opened != PRL_OK)
            return opened;
        purlane::boards::hid_relay::Report status{};
        const int answered = m->board.Status(status);
        if (answered != PRL_OK)
            return answered;
        out = std::move(m);
        return PRL_OK;
    }
    const int opened = FromOpen(m->module.Open(path));
    if (opened != PRL_OK)
        return opened;
    const int identified = purlane::core::Identify(m->module);
    if (identified == PRL_E_UNEXPECTED_REPLY)
        return PRL_E_NOT_IDENTIFIED;
    if (identified != PRL_OK)
        return identified;
    out = std::move(m);
    return PRL_OK;
}

int GetSerial(prl_module &m, unsigned char *serial, std::size_t size, std::size_t &length)
{
    return m.Featured() ? m.board.GetSerial(serial, size, length)
                        : purlane::core::GetSerial(m.module, serial, size, length);
}

// Fill @p info for the board at @p path: opened, identified and asked. A
// board without a firmware version lists version 0 ("unknown").
void Describe(const char *path, const Board &board, prl_module_info &info)
{
    info = prl_module_info{};
    std::strcpy(info.path, path);
    Handle m;
    info.status = OpenAt(path, board, m);
    if (info.status != PRL_OK)
        return;
    info.identified = 1;
    std::size_t length = 0;
    info.status = GetSerial(*m, info.serial, sizeof info.serial, length);
    info.serial_length = static_cast<unsigned char>(length);
    if (info.status == PRL_OK && !m->Featured())
        info.status = purlane::core::GetVersion(m->module, info.version);
}

} // namespace

PRL_API int PRL_CALL prl_list_modules(prl_module_info *modules, size_t capacity, size_t *count)
{
    if (count == nullptr || (modules == nullptr && capacity != 0))
        return PRL_E_INVALID_ARGUMENT;
    std::size_t n = 0;
    const int r = ForEachModule([&](const char *path, const Board &board) {
        if (n < capacity)
            Describe(path, board, modules[n]);
        ++n;
        return true;
    });
    if (r == PRL_OK)
        *count = n;
    return r;
}

PRL_API int PRL_CALL prl_open_path(const char *path, prl_module **module)
{
    if (path == nullptr || module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    int result = PRL_E_NOT_FOUND;
    Handle m;
    const int walked = ForEachModule([&](const char *p, const Board &board) {
        if (std::strcmp(p, path) != 0)
            return true;
        result = OpenAt(p, board, m);
        return false;
    });
    if (walked != PRL_OK)
        return walked;
    *module = m.release();
    return result;
}

PRL_API int PRL_CALL prl_open_serial(const unsigned char *serial, size_t length,
                                     prl_module **module)
{
    if ((serial == nullptr && length != 0) || module == nullptr || length > PRL_SERIAL_MAX)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    Handle match;
    bool ambiguous = false;
    int unasked = PRL_OK; // why the first module that could not be asked was not
    const int walked = ForEachModule([&](const char *path, const Board &board) {
        Handle m;
        unsigned char have[PRL_SERIAL_MAX];
        std::size_t have_length = 0;
        int r = OpenAt(path, board, m);
        if (r == PRL_OK)
            r = GetSerial(*m, have, sizeof have, have_length);
        if (r != PRL_OK) {
            if (unasked == PRL_OK)
                unasked = r;
            return true;
        }
        if (have_length != length || (length != 0 && std::memcmp(have, serial, length) != 0))
            return true;
        if (match) {
            ambiguous = true;
            return false;
        }
        match = std::move(m);
        return true;
    });
    if (walked != PRL_OK)
        return walked;
    if (ambiguous)
        return PRL_E_AMBIGUOUS;
    if (!match)
        return unasked != PRL_OK ? unasked : PRL_E_NOT_FOUND;
    *module = match.release();
    return PRL_OK;
}

PRL_API int PRL_CALL prl_open_first(prl_module **module)
{
    if (module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    int result = PRL_E_NOT_FOUND;
    Handle m;
    const int walked = ForEachModule([&](const char *path, const Board &board) {
        const int r = OpenAt(path, board, m);
        if (r == PRL_OK || result == PRL_E_NOT_FOUND)
            result = r;
        return r != PRL_OK;
    });
    if (walked != PRL_OK)
        return walked;
    *module = m.release();
    return result;
}

PRL_API int PRL_CALL prl_open_only(prl_module **module)
{
    if (module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    // Decided from the enumeration alone: nothing is opened unless exactly
    // one board is there, so a second board is never disturbed.
    char only[PRL_PATH_MAX] = {};
    Board board;
    std::size_t boards = 0;
    const int walked = ForEachModule([&](const char *path, const Board &found) {
        if (++boards == 1) {
            std::strcpy(only, path); // ForEachModule checked the length
            board = found;
        }
        return boards < 2;
    });
    if (walked != PRL_OK)
        return walked;
    if (boards == 0)
        return PRL_E_NOT_FOUND;
    if (boards > 1)
        return PRL_E_AMBIGUOUS;
    Handle m;
    const int opened = OpenAt(only, board, m);
    if (opened == PRL_OK)
        *module = m.release();
    return opened;
}

PRL_API void PRL_CALL prl_close(prl_module *module)
{
    Handle owned(module);
}

PRL_API const char *PRL_CALL prl_module_path(const prl_module *module)
{
    return module != nullptr ? module->path : "";
}

PRL_API int PRL_CALL prl_set_relay(prl_module *module, unsigned relay, int on)
{
    if (module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    return Checked(*module, module->Featured()
                                ? module->board.SetRelay(relay, on != 0)
                                : purlane::core::SetRelay(module->module, relay, on != 0));
}

PRL_API int PRL_CALL prl_get_relay(prl_module *module, unsigned relay, int *on)
{
    if (module == nullptr || on == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    bool state = false;
    const int r = Checked(*module, module->Featured()
                                       ? module->board.GetRelay(relay, state)
                                       : purlane::core::GetRelay(module->module, relay, state));
    if (r == PRL_OK)
        *on = state ? 1 : 0;
    return r;
}

PRL_API int PRL_CALL prl_get_version(prl_module *module, unsigned char *version)
{
    if (module == nullptr || version == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    if (module->Featured())
        return PRL_E_NOT_SUPPORTED; // the board has no firmware version
    return Checked(*module, purlane::core::GetVersion(module->module, *version));
}

PRL_API int PRL_CALL prl_get_serial(prl_module *module, unsigned char *serial, size_t size,
                                    size_t *length)
{
    if (module == nullptr || length == nullptr || (serial == nullptr && size != 0))
        return PRL_E_INVALID_ARGUMENT;
    return Checked(*module, GetSerial(*module, serial, size, *length));
}

#define PRL_RESULT_TEXT_(name, value, id, text, cxx)                                    \
    case name: return text;
#define PRL_RESULT_ID_(name, value, id, text, cxx)                                      \
    case name: return id;

PRL_API const char *PRL_CALL prl_strerror(int result)
{
    switch (result) { PRL_RESULT_LIST(PRL_RESULT_TEXT_, PRL_RESULT_TEXT_) }
    return "unknown error";
}

PRL_API const char *PRL_CALL prl_result_name(int result)
{
    switch (result) { PRL_RESULT_LIST(PRL_RESULT_ID_, PRL_RESULT_ID_) }
    return "unknown";
}

#undef PRL_RESULT_TEXT_
#undef PRL_RESULT_ID_

PRL_API const char *PRL_CALL prl_kind_name(int kind)
{
    switch (kind) {
    case PRL_KIND_PURLANE: return "purlane";
    case PRL_KIND_HID_RELAY: return "hid-relay";
    }
    return "unknown";
}

PRL_API int PRL_CALL prl_list_boards(prl_board_info *boards, size_t capacity, size_t *count)
{
    if (count == nullptr || (boards == nullptr && capacity != 0))
        return PRL_E_INVALID_ARGUMENT;
    std::size_t n = 0;
    const int r = ForEachModule([&](const char *path, const Board &board) {
        if (n < capacity) {
            boards[n] = prl_board_info{};
            Describe(path, board, boards[n].module);
            boards[n].kind = board.kind;
            boards[n].relays = board.relays;
        }
        ++n;
        return true;
    });
    if (r == PRL_OK)
        *count = n;
    return r;
}

PRL_API int PRL_CALL prl_module_kind(const prl_module *module)
{
    return module != nullptr ? module->kind.kind : PRL_KIND_UNKNOWN;
}

PRL_API unsigned PRL_CALL prl_module_relays(const prl_module *module)
{
    return module != nullptr ? module->kind.relays : 0;
}

PRL_API int PRL_CALL prl_get_relays(prl_module *module, unsigned *mask)
{
    if (module == nullptr || mask == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    if (module->Featured()) {
        unsigned bits = 0; // every relay in one get-feature
        const int r = Checked(*module, module->board.GetRelays(bits));
        if (r == PRL_OK)
            *mask = bits;
        return r;
    }
    unsigned bits = 0;
    for (unsigned relay = 1; relay <= prl_module_relays(module); ++relay) {
        bool on = false;
        const int r = Checked(*module, purlane::core::GetRelay(module->module, relay, on));
        if (r != PRL_OK)
            return r;
        bits |= (on ? 1u : 0u) << (relay - 1);
    }
    *mask = bits;
    return PRL_OK;
}

PRL_API int PRL_CALL prl_set_all(prl_module *module, int on)
{
    if (module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    if (module->Featured()) // every relay in one set-feature
        return Checked(*module, module->board.SetAll(on != 0));
    for (unsigned relay = 1; relay <= prl_module_relays(module); ++relay) {
        const int r = Checked(*module, purlane::core::SetRelay(module->module, relay, on != 0));
        if (r != PRL_OK)
            return r;
    }
    return PRL_OK;
}
