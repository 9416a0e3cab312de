// internal.h - the library's core: reports, the module object, discovery.
// Nothing here is exported from the shared library; the tests link the
// core's objects and use it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "boards/hid_relay.h"
#include "boards/purlane_module.h"
#include "device.h"
#include "purlane_modules.h"

static_assert(REPORT_SIZE == PRL_REPORT_SIZE, "the module's report is the seam's report");

// Bytes of the hardware-ID buffer, and the longest property read into it.
inline constexpr uint32_t HARDWARE_ID_BUFFER = 2048;
inline constexpr uint32_t HARDWARE_ID_MAX = 2040;

namespace purlane::core {

using boards::purlane_module::Report;
using boards::purlane_module::Request;

// Owns one handle of the device seam and gives it back to @p Release.
template <class T, auto Release> class Owned {
public:
    constexpr Owned() = default;
    explicit Owned(T handle) : handle_(handle) {}
    ~Owned() { reset(); }
    Owned(Owned &&other) noexcept : handle_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    T get() const { return handle_; }
    explicit operator bool() const { return handle_ != T{}; }
    T release() { return std::exchange(handle_, T{}); }
    void reset(T handle = T{})
    {
        if (handle_ != T{})
            Release(handle_);
        handle_ = handle;
    }

private:
    T handle_{};
};

using Channel = Owned<prl_channel, prl_dev_close>;
using DeviceList = Owned<prl_dev_list *, prl_dev_destroy_list>;
using Lock = Owned<prl_lock, prl_dev_lock_close>;

// The result code of a device operation's outcome.
inline int FromIo(prl_io_result r)
{
    switch (r) {
    case PRL_IO_OK: return PRL_OK;
    case PRL_IO_TIMEOUT: return PRL_E_TIMEOUT;
    case PRL_IO_GONE: return PRL_E_UNPLUGGED;
    case PRL_IO_FAILED: break;
    }
    return PRL_E_IO;
}

// Gives the lock back when the exchange is over, whichever way it ends.
class Turn {
public:
    explicit Turn(prl_lock lock) : lock_(lock) {}
    ~Turn()
    {
        if (lock_ != nullptr)
            prl_dev_lock_give(lock_);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

private:
    prl_lock lock_;
};

// Wait at most PRL_BUSY_TIMEOUT_MS for the turn on @p lock: PRL_OK when it
// was taken (or there is no lock), PRL_E_BUSY when another holder kept it.
inline int TakeTurn(const Lock &lock)
{
    if (!lock)
        return PRL_OK;
    const prl_io_result taken = prl_dev_lock_take(lock.get(), PRL_BUSY_TIMEOUT_MS);
    return taken == PRL_IO_TIMEOUT ? PRL_E_BUSY : FromIo(taken);
}

// A block from malloc, freed with free: the detail block of a connect.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using MallocBlock = std::unique_ptr<void, FreeDeleter>;

// One opened module: its two channels, its exchange lock and what the lock's
// holders share about replies still to come (see module.cpp).
class Module {
public:
    constexpr Module() = default;

    // Open the write channel, then the read channel, on @p path (both opens
    // are made before either is judged), and the module's exchange lock.
    // Returns the reason of the first open that failed; a channel that did
    // open stays open. @p process_wide: the six functions' connection, whose
    // lock object lives in static storage.
    prl_open_error Open(const char *path, bool process_wide = false);

    // Close the write channel, then the read channel, then the lock.
    void Close();

    // Both channels are open.
    bool Usable() const { return write_ && read_; }

    // One exchange in turn with every other user of the module: write the
    // request, read the reply into @p reply (all zero on entry, left so when
    // no reply comes). Never takes a reply meant for an earlier request or
    // for another user. PRL_OK when a reply was read; the caller judges it.
    int Exchange(const Report &request, Report &reply);

    prl_channel WriteChannel() const { return write_.get(); }
    prl_channel ReadChannel() const { return read_.get(); }

    // Forget the channels and the lock without closing them (the tests'
    // reset of the library to its load state), or take over two channels
    // opened elsewhere (the tests' stand-in for an earlier connection).
    void Forget();
    void Adopt(prl_channel write, prl_channel read);

private:
    int Transfer(const Report &request, Report &reply, prl_lock_shared &shared);
    int CatchUp(prl_lock_shared &shared);
    int CatchUpOnce(prl_lock_shared &shared, unsigned char avoid);
    prl_lock_shared &Shared();
    void Publish(); // the record reaches the other holders before a write

    Channel write_;
    Channel read_;
    Lock lock_;
    prl_lock_shared local_{}; // used when the backend shares nothing
    uint32_t seen_ = 0;       // exchanges count after this module's last take
};

// One opened board switched by feature reports: its one channel for them
// and its exchange lock (see feature_board.cpp). Each command is one turn of
// the lock; relays are numbered 1 to the count given at the open.
class FeatureBoard {
public:
    FeatureBoard() = default;

    // Open the channel on @p path, then the board's exchange lock. Returns
    // why the channel did not open.
    prl_open_error Open(const char *path, unsigned relays);
    void Close();

    // The status report, in one get-feature.
    int Status(boards::hid_relay::Report &status);
    // Switch, then read back in the same turn: PRL_OK when the board reads
    // as asked, PRL_E_UNEXPECTED_REPLY when it does not.
    int SetRelay(unsigned relay, bool on);
    int SetAll(bool on);
    // Each in one get-feature.
    int GetRelay(unsigned relay, bool &on);
    int GetRelays(unsigned &mask);
    int GetSerial(unsigned char *serial, std::size_t size, std::size_t &length);

private:
    // In one turn: send @p set (when not null), then get the status into
    // @p status (when not null; written only when it came).
    int Transfer(const boards::hid_relay::Report *set, boards::hid_relay::Report *status);

    Channel channel_;
    Lock lock_;
    unsigned relays_ = 0;
};

// The six functions' process-wide connection: a connected flag and one module.
struct ProcessConnection {
    unsigned char connected = 0;
    Module module;
};
ProcessConnection &ProcessWide();

// Commands on a usable module, with their replies judged. Each runs one
// exchange (Exchange's result when it fails) and decodes the reply.
int Identify(Module &m);
int SetRelay(Module &m, unsigned relay, bool on);
int GetRelay(Module &m, unsigned relay, bool &on);
int GetVersion(Module &m, unsigned char &version);
int GetSerial(Module &m, unsigned char *serial, std::size_t size, std::size_t &length);

} // namespace purlane::core

// Split a NUL-terminated hardware ID such as "HID\VID_04D8&PID_003F&REV_0100"
// into its four-character vendor and product fields (not NUL-terminated).
// Returns 1 with the fields, 0 when the string has no such fields.
int ParseHardwareId(const char *id, char vendor[4], char product[4]);

// Walk the list from interface *@p index on for the first device whose first
// hardware ID names the module. Returns its interface record with *@p index
// at its position, or NULL when none is found or the walk had to stop.
prl_dev_interface *FindModuleInterface(prl_dev_list *list, uint32_t *index);

// A board as discovery found it: its kind (enum prl_kind) and relay count.
struct Board {
    int kind = PRL_KIND_UNKNOWN;
    unsigned relays = 0;
};

// FindModuleInterface for a board of any kind: the module, or a HID relay
// board whose product string names its relay count. Fills *@p board.
prl_dev_interface *FindBoardInterface(prl_dev_list *list, uint32_t *index, Board *board);

// The device path of @p iface, in a block of its own; NULL when it cannot
// be had. The path points into the block.
purlane::core::MallocBlock FetchDevicePath(prl_dev_list *list, prl_dev_interface *iface,
                                     const char **path);

// The body of PRL_Connect, with the connection already dropped.
unsigned char ConnectToModule();

// The exchange the common guard lets through, for the six functions: the
// reply, all zero when none came.
void ExchangeReport(const purlane::core::Report &request, purlane::core::Report &reply);

// The identification exchange of PRL_Connect; 1 when the module answered
// with its signature. Runs only while the connection is usable.
unsigned char IdentifyModule();

// The six functions' connection as plain values, for the tests.
inline unsigned char Connected() { return purlane::core::ProcessWide().connected; }
inline prl_channel WriteHandle() { return purlane::core::ProcessWide().module.WriteChannel(); }
inline prl_channel ReadHandle() { return purlane::core::ProcessWide().module.ReadChannel(); }
