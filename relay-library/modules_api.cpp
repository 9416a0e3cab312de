// modules_api.cpp - the module API of purlane_modules.h: every present
// module listed, a handle per opened module, a result code per call.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal.h"
#include "purlane_modules.h"

struct prl_module {
    purlane::Module module;
    std::string path;

    ~prl_module() { module.Close(); }
};

namespace {

using purlane::Module;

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

// Runs @p body, turning an exception (memory ran out) into a result: none
// leaves the library.
template <class F> int Guarded(F body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return PRL_E_NO_MEMORY;
    } catch (...) {
        return PRL_E_IO;
    }
}

// The device paths of every module interface present, in the system's order.
int ModulePaths(std::vector<std::string> &paths)
{
    purlane::DeviceList list(prl_dev_get_list());
    if (!list)
        return PRL_E_IO;
    for (uint32_t i = 0;; ++i) {
        prl_dev_interface *iface = FindModuleInterface(list.get(), &i);
        if (iface == nullptr)
            break;
        const char *path = nullptr;
        const purlane::MallocBlock detail = FetchDevicePath(list.get(), iface, &path);
        if (path != nullptr)
            paths.emplace_back(path);
        if (i == UINT32_MAX)
            break;
    }
    return PRL_OK;
}

// A call on @p m that failed in a way an unplugged module fails: tell that
// apart by looking for the module among the present ones.
int Checked(const prl_module &m, int result) noexcept
{
    if (result != PRL_E_IO && result != PRL_E_TIMEOUT)
        return result;
    try {
        std::vector<std::string> paths;
        if (ModulePaths(paths) != PRL_OK)
            return result;
        for (const std::string &p : paths)
            if (p == m.path)
                return result;
        return PRL_E_UNPLUGGED;
    } catch (...) {
        return result;
    }
}

// Open the module at @p path and let it identify itself.
int OpenAt(const std::string &path, std::unique_ptr<prl_module> &out)
{
    auto m = std::make_unique<prl_module>();
    m->path = path;
    const int opened = FromOpen(m->module.Open(path.c_str()));
    if (opened != PRL_OK)
        return opened;
    const int identified = purlane::Identify(m->module);
    if (identified == PRL_E_UNEXPECTED_REPLY)
        return PRL_E_NOT_IDENTIFIED;
    if (identified != PRL_OK)
        return identified;
    out = std::move(m);
    return PRL_OK;
}

// Fill @p info for the module at @p path: opened, identified and asked.
void Describe(const std::string &path, prl_module_info &info)
{
    info = prl_module_info{};
    const std::size_t n = path.size() < PRL_PATH_MAX - 1 ? path.size() : PRL_PATH_MAX - 1;
    std::memcpy(info.path, path.data(), n);
    std::unique_ptr<prl_module> m;
    info.status = OpenAt(path, m);
    if (info.status != PRL_OK)
        return;
    info.identified = 1;
    std::size_t length = 0;
    info.status = purlane::GetSerial(m->module, info.serial, sizeof info.serial, length);
    info.serial_length = static_cast<unsigned char>(length);
    if (info.status == PRL_OK)
        info.status = purlane::GetVersion(m->module, info.version);
}

// The serial number of an open module, as a string of bytes.
int SerialOf(prl_module &m, std::string &serial)
{
    unsigned char bytes[PRL_SERIAL_MAX];
    std::size_t length = 0;
    const int r = purlane::GetSerial(m.module, bytes, sizeof bytes, length);
    if (r == PRL_OK)
        serial.assign(reinterpret_cast<const char *>(bytes), length);
    return r;
}

} // namespace

PRL_API int PRL_CALL prl_list_modules(prl_module_info *modules, size_t capacity, size_t *count)
{
    if (count == nullptr || (modules == nullptr && capacity != 0))
        return PRL_E_INVALID_ARGUMENT;
    return Guarded([&]() -> int {
        std::vector<std::string> paths;
        const int r = ModulePaths(paths);
        if (r != PRL_OK)
            return r;
        for (std::size_t i = 0; i < paths.size() && i < capacity; ++i)
            Describe(paths[i], modules[i]);
        *count = paths.size();
        return PRL_OK;
    });
}

PRL_API int PRL_CALL prl_open_path(const char *path, prl_module **module)
{
    if (path == nullptr || module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    return Guarded([&]() -> int {
        std::vector<std::string> paths;
        int r = ModulePaths(paths);
        if (r != PRL_OK)
            return r;
        for (const std::string &p : paths) {
            if (p != path)
                continue;
            std::unique_ptr<prl_module> m;
            r = OpenAt(p, m);
            if (r == PRL_OK)
                *module = m.release();
            return r;
        }
        return PRL_E_NOT_FOUND;
    });
}

PRL_API int PRL_CALL prl_open_serial(const unsigned char *serial, size_t length,
                                     prl_module **module)
{
    if ((serial == nullptr && length != 0) || module == nullptr || length > PRL_SERIAL_MAX)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    return Guarded([&]() -> int {
        const std::string wanted(reinterpret_cast<const char *>(serial), length);
        std::vector<std::string> paths;
        int r = ModulePaths(paths);
        if (r != PRL_OK)
            return r;
        std::unique_ptr<prl_module> match;
        int unasked = PRL_OK; // why the first module that could not be asked was not
        for (const std::string &p : paths) {
            std::unique_ptr<prl_module> m;
            std::string have;
            r = OpenAt(p, m);
            if (r == PRL_OK)
                r = SerialOf(*m, have);
            if (r != PRL_OK) {
                if (unasked == PRL_OK)
                    unasked = r;
                continue;
            }
            if (have != wanted)
                continue;
            if (match)
                return PRL_E_AMBIGUOUS;
            match = std::move(m);
        }
        if (!match)
            return unasked != PRL_OK ? unasked : PRL_E_NOT_FOUND;
        *module = match.release();
        return PRL_OK;
    });
}

PRL_API int PRL_CALL prl_open_first(prl_module **module)
{
    if (module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    *module = nullptr;
    return Guarded([&]() -> int {
        std::vector<std::string> paths;
        int r = ModulePaths(paths);
        if (r != PRL_OK)
            return r;
        int first = PRL_E_NOT_FOUND;
        for (const std::string &p : paths) {
            std::unique_ptr<prl_module> m;
            r = OpenAt(p, m);
            if (r == PRL_OK) {
                *module = m.release();
                return PRL_OK;
            }
            if (first == PRL_E_NOT_FOUND)
                first = r;
        }
        return first;
    });
}

PRL_API void PRL_CALL prl_close(prl_module *module)
{
    std::unique_ptr<prl_module> owned(module);
}

PRL_API const char *PRL_CALL prl_module_path(const prl_module *module)
{
    return module != nullptr ? module->path.c_str() : "";
}

PRL_API int PRL_CALL prl_set_relay(prl_module *module, unsigned relay, int on)
{
    if (module == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    return Checked(*module, purlane::SetRelay(module->module, relay, on != 0));
}

PRL_API int PRL_CALL prl_get_relay(prl_module *module, unsigned relay, int *on)
{
    if (module == nullptr || on == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    bool state = false;
    const int r = Checked(*module, purlane::GetRelay(module->module, relay, state));
    if (r == PRL_OK)
        *on = state ? 1 : 0;
    return r;
}

PRL_API int PRL_CALL prl_get_version(prl_module *module, unsigned char *version)
{
    if (module == nullptr || version == nullptr)
        return PRL_E_INVALID_ARGUMENT;
    return Checked(*module, purlane::GetVersion(module->module, *version));
}

PRL_API int PRL_CALL prl_get_serial(prl_module *module, unsigned char *serial, size_t size,
                                    size_t *length)
{
    if (module == nullptr || length == nullptr || (serial == nullptr && size != 0))
        return PRL_E_INVALID_ARGUMENT;
    return Checked(*module, purlane::GetSerial(module->module, serial, size, *length));
}

PRL_API const char *PRL_CALL prl_strerror(int result)
{
    switch (result) {
    case PRL_OK: return "success";
    case PRL_E_NOT_FOUND: return "no such module is present";
    case PRL_E_PERMISSION: return "permission denied";
    case PRL_E_BUSY: return "the module is busy with another program";
    case PRL_E_TIMEOUT: return "the module did not answer in time";
    case PRL_E_UNPLUGGED: return "the module was unplugged";
    case PRL_E_UNEXPECTED_REPLY: return "the module gave an unexpected reply";
    case PRL_E_NOT_IDENTIFIED: return "the device did not identify itself as the module";
    case PRL_E_INVALID_ARGUMENT: return "invalid argument";
    case PRL_E_AMBIGUOUS: return "several modules have that serial number";
    case PRL_E_IO: return "input/output error";
    case PRL_E_NO_MEMORY: return "out of memory";
    }
    return "unknown error";
}
