/*
 * virtual_backend.cpp - the device seam answered by a simulated machine.
 *
 * The machine lists HID interfaces that end with the virtual boards (or a
 * scripted list), opens channels to them, and delivers each request to the
 * board's answering logic (virtual_module.cpp): a module's requests and
 * replies through write and read channels, a HID relay board's feature
 * reports through feature channels. A module's answer is an
 * input report that every open read channel of that module receives, like
 * the reports of a real HID device: the module numbers the reports it sends
 * and keeps the last few, and each read channel remembers the last number it
 * took. In file mode the reports live in the state file, so read channels in
 * other processes receive them too.
 *
 * One mutex guards the machine, the channels and the record, so separate
 * channels, lists and locks may be used on separate threads.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boards/hid_relay.h"
#include "boards/purlane_module.h"
#include "device.h"
#include "virtual_backend.h"
#include "virtual_machine.h"

namespace {

constexpr unsigned kMaxScript = 64;
constexpr unsigned kMaxChannels = 64;
constexpr uint32_t kDetailHeader = 4;
constexpr unsigned kHoldWaitMs = 1000;

/* The hardware-ID property of a device with USB ids @p vendor:@p product:
 * its ids with the revision, then without, each NUL-terminated. */
std::string HardwareIds(std::uint16_t vendor, std::uint16_t product, unsigned revision)
{
    char text[80];
    const int n = std::snprintf(text, sizeof text, "HID\\VID_%04X&PID_%04X&REV_%04X%cHID\\VID_%04X&PID_%04X%c",
                                vendor, product, revision, '\0', vendor, product, '\0');
    return std::string(text, static_cast<std::size_t>(n) + 1); /* and the list's closing NUL */
}

const std::string kModuleIds =
    HardwareIds(purlane::boards::purlane_module::kVendor, purlane::boards::purlane_module::kProduct, 0x0001);
const std::string kHidRelayIds =
    HardwareIds(purlane::boards::hid_relay::kVendor, purlane::boards::hid_relay::kProduct, 0x0100);
constexpr char kOtherIds[] = "HID\\VID_045E&PID_07A5&REV_0100\0HID\\VID_045E&PID_07A5\0";

/* The device path of memory-mode module @p index, which stays valid. */
const char *MemoryPath(int index)
{
    static const std::array<std::string, VM_MEMORY_MODULES> paths = [] {
        std::array<std::string, VM_MEMORY_MODULES> p;
        p[0] = "vm:module";
        for (int i = 1; i < VM_MEMORY_MODULES; i++)
            p[i] = "vm:module/" + std::to_string(i + 1);
        return p;
    }();
    return paths[index].c_str();
}

struct ScriptEntry {
    std::string property; /* hardware IDs of another HID device */
    unsigned flags = 0;
    int module = -1;      /* -1: some other HID device */
};

struct Channel {
    bool in_use = false;
    unsigned reuse = 0;
    unsigned id = 0;            /* the module's number */
    prl_access access = PRL_ACCESS_WRITE;
    std::uint32_t generation = 0; /* the module's plug generation at open */
    std::uint64_t seen = 0;     /* the last input report taken or skipped */
};

/* What the holders of one module's exchange lock share, and the module's
 * plug generation it speaks of. In file mode these are the bytes of the
 * module's lock file. */
struct SharedBytes {
    std::uint32_t generation = 0;
    prl_lock_shared shared{};
};

/* Memory mode's exchange lock of one module. */
struct MemoryLock {
    const prl_lock_s *holder = nullptr;
    bool hook = false; /* vm_hold_lock: someone else holds it */
    /* Takers waiting for it. While any waits, a newcomer (the holder coming
     * straight back, say) lines up behind them instead of taking it: waiters
     * get their turn within an exchange or so. */
    unsigned waiting = 0;
    SharedBytes bytes;
};

struct Backend {
    Backend()
    {
        for (unsigned i = 0; i < VM_MEMORY_MODULES; i++)
            modules[i] = vm::Module(i + 1);
        record.last_open_module = -1;
    }

    std::mutex mutex;
    std::condition_variable released; /* a memory-mode lock became free */
    bool memory = false; /* file mode until vm_reset */
    std::optional<std::string> file; /* file mode's path; none: vm_file_path() */
    std::array<vm::Module, VM_MEMORY_MODULES> modules;
    int module_count = 1;
    bool scripted = false;
    bool no_list = false;
    std::vector<ScriptEntry> script;
    std::array<Channel, kMaxChannels> channels;
    std::array<MemoryLock, VM_MEMORY_MODULES> locks;
    /* vm_hold_lock in file mode: the module number and its held lock file */
    std::vector<std::pair<unsigned, vm::FileLock>> held;
    unsigned epoch = 0; /* raised by vm_reset: older lock objects are stale */
    vm_record record{};
    /* vm_deliver_on_next_write: a report a module sends when the next
     * request reaches it, ahead of its answer */
    std::optional<std::pair<unsigned, vm::Report>> on_next_write;
};

Backend g;

std::string FilePath()
{
    return g.file ? *g.file : std::string(vm_file_path());
}

int MemoryModulesInMachine()
{
    return g.scripted ? VM_MEMORY_MODULES : g.module_count;
}

/* The machine one operation works on: the modules in memory, or the state
 * file's, read under its lock and held locked until the view ends. */
class View {
public:
    View()
    {
        if (!g.memory)
            file_.emplace(FilePath());
    }

    std::span<vm::Module> Modules()
    {
        if (file_)
            return file_->machine().modules;
        return std::span<vm::Module>(g.modules.data(), static_cast<std::size_t>(MemoryModulesInMachine()));
    }

    vm::Module *Find(unsigned id)
    {
        for (vm::Module &m : Modules())
            if (m.id == id)
                return &m;
        return nullptr;
    }

    vm::Module *At(int position)
    {
        std::span<vm::Module> all = Modules();
        return position >= 0 && static_cast<std::size_t>(position) < all.size() ? &all[position] : nullptr;
    }

    int PositionOf(const vm::Module *m)
    {
        return m == nullptr ? -1 : static_cast<int>(m - Modules().data());
    }

    void Save()
    {
        if (file_)
            (void)file_->Save();
    }

private:
    std::optional<vm::StateFile> file_;
};

/* A module at a path, and the flags of its scripted entry. */
struct Target {
    int position = -1;   /* in the machine's list of modules */
    unsigned flags = 0;
    bool other = false;  /* a scripted entry of another device */
};

std::optional<Target> Resolve(View &view, const char *path)
{
    Target t;
    int entry = -1;
    char tail = 0;
    if (auto id = vm::IdFromPath(path)) {
        t.position = view.PositionOf(view.Find(*id));
        return t;
    }
    if (g.scripted && std::sscanf(path, "vm:entry/%d%c", &entry, &tail) == 1 && entry >= 0 &&
        static_cast<std::size_t>(entry) < g.script.size()) {
        const ScriptEntry &e = g.script[static_cast<std::size_t>(entry)];
        t.flags = e.flags;
        t.position = e.module;
        t.other = e.module < 0;
        return t;
    }
    return std::nullopt;
}

} // namespace

/* ---- lists ---------------------------------------------------------------- */

struct prl_dev_interface_s {
    uint32_t index;
};
struct prl_dev_record_s {
    uint32_t index;
};

/* What a listed board said of itself when the list was made. */
struct ListedBoard {
    vm_kind kind = VM_KIND_PURLANE;
    bool has_product = false;
    std::array<char, VM_PRODUCT_MAX + 1> product{};
};

/* What the machine listed when the list was made. */
struct prl_dev_list_s {
    static constexpr std::size_t kMax =
        std::max({kMaxScript, unsigned(vm::kFileModulesMax), unsigned(VM_MEMORY_MODULES)});
    bool scripted = false;
    uint32_t others = 0;
    uint32_t count = 0;                   /* script entries or modules listed */
    std::array<unsigned, kMax> entries{}; /* entry index or module number */
    std::array<ListedBoard, kMax> boards{}; /* the board of each entry */
    prl_dev_interface_s iface{};
    prl_dev_record_s record{};
};

namespace {

const ScriptEntry *EntryAt(const prl_dev_list *list, uint32_t index)
{
    if (!list->scripted || index >= list->count || list->entries[index] >= g.script.size())
        return nullptr;
    return &g.script[list->entries[index]];
}

uint32_t ListLength(const prl_dev_list *list)
{
    return list->scripted ? list->count : list->others + list->count;
}

/* Is position @p index of the list one of the modules? */
bool IsModule(const prl_dev_list *list, uint32_t index)
{
    if (list->scripted) {
        const ScriptEntry *e = EntryAt(list, index);
        return e != nullptr && e->module >= 0;
    }
    return index >= list->others && index < ListLength(list);
}

/* The board at list position @p index, or nullptr for another device. */
const ListedBoard *BoardAt(const prl_dev_list *list, uint32_t index)
{
    if (!IsModule(list, index))
        return nullptr;
    return &list->boards[list->scripted ? index : index - list->others];
}

std::pair<const char *, uint32_t> Property(const prl_dev_list *list, uint32_t index)
{
    const ScriptEntry *e = EntryAt(list, index);
    if (e != nullptr && e->module < 0)
        return {e->property.data(), static_cast<uint32_t>(e->property.size())};
    if (const ListedBoard *b = BoardAt(list, index))
        return b->kind == VM_KIND_HID_RELAY
                   ? std::pair{kHidRelayIds.data(), static_cast<uint32_t>(kHidRelayIds.size())}
                   : std::pair{kModuleIds.data(), static_cast<uint32_t>(kModuleIds.size())};
    return {kOtherIds, static_cast<uint32_t>(sizeof kOtherIds)};
}

/* The device path of list position @p index. */
std::array<char, 48> PathOf(const prl_dev_list *list, uint32_t index)
{
    std::array<char, 48> path{};
    if (list->scripted)
        std::snprintf(path.data(), path.size(), "vm:entry/%u",
                      index < list->count ? list->entries[index] : 0u);
    else if (IsModule(list, index))
        std::snprintf(path.data(), path.size(), "%s",
                      vm::DevicePath(list->entries[index - list->others]).c_str());
    else
        std::snprintf(path.data(), path.size(), "vm:other/%lu", static_cast<unsigned long>(index));
    return path;
}

} // namespace

namespace {

void Describe(const vm_module &m, ListedBoard &board)
{
    board.kind = m.kind;
    board.has_product = vm_module_product(&m, board.product.data(), board.product.size()) != 0;
}

} // namespace

prl_dev_list *prl_dev_get_list(void)
{
    std::lock_guard guard(g.mutex);
    View view;
    if (g.scripted && g.no_list)
        return nullptr;
    g.record.lists++;
    auto list = std::make_unique<prl_dev_list_s>();
    list->scripted = g.scripted;
    if (g.scripted) {
        for (std::size_t i = 0; i < g.script.size(); i++) {
            const ScriptEntry &e = g.script[i];
            const vm::Module *m = e.module >= 0 ? view.At(e.module) : nullptr;
            if (e.module < 0 || (m != nullptr && m->state.plugged)) {
                if (m != nullptr)
                    Describe(m->state, list->boards[list->count]);
                list->entries[list->count++] = static_cast<unsigned>(i);
            }
        }
    } else {
        std::span<vm::Module> modules = view.Modules();
        list->others = modules.front().state.others;
        for (const vm::Module &m : modules)
            if (m.state.plugged) {
                Describe(m.state, list->boards[list->count]);
                list->entries[list->count++] = m.id;
            }
    }
    return list.release();
}

prl_enum_result prl_dev_enum_interface(prl_dev_list *list, uint32_t index, prl_dev_interface **out)
{
    std::lock_guard guard(g.mutex);
    g.record.enum_calls++;
    if (index >= ListLength(list))
        return PRL_ENUM_NO_MORE;
    const ScriptEntry *e = EntryAt(list, index);
    if (e != nullptr && (e->flags & VM_IF_ENUM_FAILS))
        return PRL_ENUM_FAILED;
    list->iface.index = index;
    *out = &list->iface;
    return PRL_ENUM_FOUND;
}

prl_dev_record *prl_dev_enum_device(prl_dev_list *list, uint32_t index)
{
    list->record.index = index;
    return &list->record;
}

uint32_t prl_dev_hardware_id_length(prl_dev_list *list, prl_dev_record *device)
{
    std::lock_guard guard(g.mutex);
    g.record.property_length_calls++;
    return Property(list, device->index).second;
}

int prl_dev_read_hardware_id(prl_dev_list *list, prl_dev_record *device, char *buffer, uint32_t length)
{
    std::lock_guard guard(g.mutex);
    g.record.property_reads++;
    const ScriptEntry *e = EntryAt(list, device->index);
    if (e != nullptr && (e->flags & VM_IF_PROPERTY_FAILS))
        return 0;
    const auto [data, have] = Property(list, device->index);
    std::memcpy(buffer, data, std::min(length, have));
    return 1;
}

int prl_dev_product_string(prl_dev_list *list, uint32_t index, char *buffer, uint32_t size)
{
    std::lock_guard guard(g.mutex);
    g.record.product_reads++;
    const ListedBoard *b = index < ListLength(list) ? BoardAt(list, index) : nullptr;
    if (b == nullptr || !b->has_product || size == 0)
        return 0;
    std::snprintf(buffer, size, "%s", b->product.data());
    return 1;
}

uint32_t prl_dev_detail_size(prl_dev_list *list, prl_dev_interface *iface)
{
    std::lock_guard guard(g.mutex);
    const ScriptEntry *e = EntryAt(list, iface->index);
    if (e != nullptr && (e->flags & VM_IF_DETAIL_TINY))
        return 0;
    return static_cast<uint32_t>(kDetailHeader + std::strlen(PathOf(list, iface->index).data()) + 1);
}

const char *prl_dev_fetch_detail(prl_dev_list *list, prl_dev_interface *iface, void *block, uint32_t size)
{
    std::lock_guard guard(g.mutex);
    g.record.detail_fetches++;
    const ScriptEntry *e = EntryAt(list, iface->index);
    if ((e != nullptr && (e->flags & VM_IF_DETAIL_FAILS)) || size < kDetailHeader + 2)
        return nullptr;
    char *bytes = static_cast<char *>(block);
    std::memcpy(bytes, &size, kDetailHeader);
    std::snprintf(bytes + kDetailHeader, size - kDetailHeader, "%s", PathOf(list, iface->index).data());
    bytes[size - 1] = '\0';
    return bytes + kDetailHeader;
}

void prl_dev_destroy_list(prl_dev_list *list)
{
    std::unique_ptr<prl_dev_list_s> owned(list);
    std::lock_guard guard(g.mutex);
    g.record.list_releases++;
}

/* ---- channels ------------------------------------------------------------- */

namespace {

prl_channel ToHandle(unsigned slot)
{
    const uintptr_t v = static_cast<uintptr_t>(slot + 1) |
                        static_cast<uintptr_t>(g.channels[slot].reuse & 0xFFFFu) << 8;
    return reinterpret_cast<prl_channel>(v);
}

/* The open channel behind @p h, or nullptr (and a recorded misuse). */
Channel *FromHandle(prl_channel h)
{
    const auto v = reinterpret_cast<uintptr_t>(h);
    const unsigned slot = static_cast<unsigned>(v & 0xFF) - 1;
    if (slot < kMaxChannels && g.channels[slot].in_use &&
        ((v >> 8) & 0xFFFFu) == (g.channels[slot].reuse & 0xFFFFu))
        return &g.channels[slot];
    g.record.bad_channel_uses++;
    return nullptr;
}

bool Alive(const Channel &c, const vm::Module *m)
{
    return m != nullptr && m->state.plugged && m->state.generation == c.generation;
}

/* The number of the next input report @p c has not taken that @p m still
 * keeps; 0 when there is none. Reports no longer kept are lost to it. */
std::uint64_t NextReport(const Channel &c, const vm::Module &m)
{
    const std::uint64_t oldest = m.sent >= VM_KEPT_REPORTS ? m.sent - VM_KEPT_REPORTS + 1 : 1;
    for (std::uint64_t n = std::max(c.seen + 1, oldest); n <= m.sent; n++)
        if (m.Sent(n) != nullptr)
            return n;
    return 0;
}

prl_open_error Open(const char *path, prl_access access, prl_channel &out)
{
    View view;
    if (access == PRL_ACCESS_WRITE)
        g.record.write_opens++;
    else if (access == PRL_ACCESS_READ)
        g.record.read_opens++;
    else
        g.record.feature_opens++;
    const std::optional<Target> target = path != nullptr ? Resolve(view, path) : std::nullopt;
    if (!target)
        return PRL_OPEN_NOT_FOUND;
    if (target->other)
        return PRL_OPEN_FAILED; /* a device this machine cannot talk to */
    const vm::Module *m = view.At(target->position);
    if (m == nullptr || !m->state.plugged)
        return PRL_OPEN_NOT_FOUND;
    if (target->flags & VM_IF_OPEN_FAILS)
        return PRL_OPEN_FAILED;
    switch (m->state.fault) {
    case VM_FAULT_DENY:
        return PRL_OPEN_PERMISSION;
    case VM_FAULT_EXCLUSIVE:
        return PRL_OPEN_BUSY;
    /* a feature channel carries reports both ways: either fault fails it */
    case VM_FAULT_FAIL_OPEN_WRITE:
        if (access != PRL_ACCESS_READ)
            return PRL_OPEN_FAILED;
        break;
    case VM_FAULT_FAIL_OPEN_READ:
        if (access != PRL_ACCESS_WRITE)
            return PRL_OPEN_FAILED;
        break;
    default:
        break;
    }
    for (unsigned slot = 0; slot < kMaxChannels; slot++) {
        Channel &c = g.channels[slot];
        if (c.in_use)
            continue;
        const unsigned reuse = c.reuse + 1;
        c = Channel{};
        c.in_use = true;
        c.reuse = reuse;
        c.id = m->id;
        c.access = access;
        c.generation = m->state.generation;
        c.seen = m->sent; /* a reader gets only what is sent after it opened */
        g.record.open_channels++;
        g.record.last_open_module = target->position;
        out = ToHandle(slot);
        return PRL_OPEN_OK;
    }
    return PRL_OPEN_FAILED; /* out of handles, like a platform would be */
}

} // namespace

prl_channel prl_dev_open_reason(const char *path, prl_access access, prl_open_error *why)
{
    std::lock_guard guard(g.mutex);
    prl_channel channel = nullptr;
    const prl_open_error result = Open(path, access, channel);
    if (why != nullptr)
        *why = result;
    return channel;
}

namespace {

/* The channel @p h and the board behind it, for one transfer: nullptr, with
 * the transfer's result in @p result, when it goes no further (no such
 * channel, or not a feature channel when @p feature: failed; the board gone:
 * gone). */
vm::Module *TransferTarget(View &view, prl_channel h, bool feature, Channel *&c, prl_io_result &result)
{
    c = FromHandle(h);
    result = PRL_IO_FAILED;
    if (c == nullptr || (feature && c->access != PRL_ACCESS_FEATURE))
        return nullptr;
    vm::Module *m = view.Find(c->id);
    if (!Alive(*c, m)) {
        result = PRL_IO_GONE;
        return nullptr;
    }
    return m;
}

} // namespace

prl_io_result prl_dev_write(prl_channel h, const unsigned char *report)
{
    std::lock_guard guard(g.mutex);
    g.record.writes++;
    View view;
    Channel *c = nullptr;
    prl_io_result result;
    vm::Module *m = TransferTarget(view, h, false, c, result);
    if (m == nullptr)
        return result;
    std::memcpy(g.record.last_request, report, VM_REPORT_SIZE);
    if (m->state.fault == VM_FAULT_FAIL_WRITE)
        return PRL_IO_FAILED;
    if (report[0] != 0) /* a module without numbered reports takes report 0 only */
        return PRL_IO_FAILED;
    if (m->state.kind != VM_KIND_PURLANE) /* a board without output reports */
        return PRL_IO_FAILED;
    if (g.on_next_write && g.on_next_write->first == m->id) {
        m->Send(g.on_next_write->second);
        g.on_next_write.reset();
    }
    vm::Report reply;
    if (vm_module_answer(&m->state, report, reply.data())) {
        if (m->state.fault == VM_FAULT_LATE) {
            m->late = reply;
            m->late_pending = true;
        } else {
            m->Send(reply);
        }
    }
    view.Save();
    return PRL_IO_OK;
}

prl_io_result prl_dev_read(prl_channel h, unsigned char *report)
{
    std::lock_guard guard(g.mutex);
    g.record.reads++;
    View view;
    Channel *c = nullptr;
    prl_io_result result;
    vm::Module *m = TransferTarget(view, h, false, c, result);
    if (m == nullptr)
        return result;
    const std::uint64_t next = NextReport(*c, *m);
    if (m->state.fault == VM_FAULT_FAIL_READ) {
        if (next != 0) /* the report is lost with the failed read */
            c->seen = next;
        return PRL_IO_FAILED;
    }
    if (next == 0) {
        c->seen = m->sent;
        /* Nothing came within the bound. A late answer arrives just after,
         * for every reader of the module. */
        if (m->late_pending) {
            m->late_pending = false;
            m->Send(m->late);
            view.Save();
        }
        return PRL_IO_TIMEOUT;
    }
    std::memcpy(report, m->Sent(next)->data(), VM_REPORT_SIZE);
    c->seen = next;
    return PRL_IO_OK;
}

namespace {

prl_io_result FeatureResult(vm_feature_result r)
{
    switch (r) {
    case VM_FEATURE_OK: return PRL_IO_OK;
    case VM_FEATURE_SILENT: return PRL_IO_TIMEOUT;
    default: return PRL_IO_FAILED;
    }
}

} // namespace

prl_io_result prl_dev_set_feature(prl_channel h, const unsigned char *report, size_t length)
{
    std::lock_guard guard(g.mutex);
    g.record.set_features++;
    View view;
    Channel *c = nullptr;
    prl_io_result result;
    vm::Module *m = TransferTarget(view, h, true, c, result);
    if (m == nullptr)
        return result;
    std::memset(g.record.last_feature, 0, sizeof g.record.last_feature);
    std::memcpy(g.record.last_feature, report, std::min<size_t>(length, VM_FEATURE_SIZE));
    if (m->state.fault == VM_FAULT_FAIL_WRITE)
        return PRL_IO_FAILED;
    result = FeatureResult(vm_feature_set(&m->state, report, length));
    view.Save();
    return result;
}

prl_io_result prl_dev_get_feature(prl_channel h, unsigned char *report, size_t length)
{
    std::lock_guard guard(g.mutex);
    g.record.get_features++;
    View view;
    Channel *c = nullptr;
    prl_io_result result;
    vm::Module *m = TransferTarget(view, h, true, c, result);
    if (m == nullptr)
        return result;
    if (m->state.fault == VM_FAULT_FAIL_READ)
        return PRL_IO_FAILED;
    result = FeatureResult(vm_feature_get(&m->state, report, length));
    if (m->state.fault == VM_FAULT_GARBAGE)
        view.Save(); /* the noise goes on where it stopped */
    return result;
}

void prl_dev_discard_input(prl_channel h)
{
    std::lock_guard guard(g.mutex);
    g.record.discards++;
    Channel *c = FromHandle(h);
    if (c == nullptr)
        return;
    View view;
    const vm::Module *m = view.Find(c->id);
    if (m == nullptr)
        return;
    for (std::uint64_t n = NextReport(*c, *m); n != 0 && n <= m->sent; n++)
        g.record.discarded_reports++;
    c->seen = m->sent;
}

void prl_dev_close(prl_channel h)
{
    std::lock_guard guard(g.mutex);
    g.record.closes++;
    Channel *c = FromHandle(h);
    if (c == nullptr)
        return;
    c->in_use = false;
    g.record.open_channels--;
}

/* ---- exchange locks ------------------------------------------------------- */

struct prl_lock_s {
    bool memory = true;
    unsigned epoch = 0;        /* g.epoch at the open */
    unsigned id = 0;           /* the module's number */
    std::string file;          /* file mode: the module's lock file */
    vm::FileLock file_lock;
    bool held = false;
    prl_lock_shared shared{};  /* the holders' bytes, while held */
    std::uint32_t generation = 0; /* the module's generation at the take */
};

namespace {

/* Every open lock object. The machine owns them, so that one the library
 * forgets (its tests' reset does) is still freed at exit; a pointer that is
 * not here is refused. */
std::vector<std::unique_ptr<prl_lock_s>> g_locks;

bool Known(const prl_lock_s *lock)
{
    return lock != nullptr && std::any_of(g_locks.begin(), g_locks.end(),
                                          [&](const auto &l) { return l.get() == lock; });
}

MemoryLock *MemoryLockOf(const prl_lock_s *lock)
{
    if (!lock->memory || lock->epoch != g.epoch || lock->id < 1 || lock->id > VM_MEMORY_MODULES)
        return nullptr;
    return &g.locks[lock->id - 1];
}

/* The holders' bytes as the last holder left them; zero for a module
 * plugged in anew since. */
void LoadShared(prl_lock_s *lock)
{
    View view;
    const vm::Module *m = view.Find(lock->id);
    lock->generation = m != nullptr ? m->state.generation : 0;
    SharedBytes stored;
    if (const MemoryLock *ml = MemoryLockOf(lock))
        stored = ml->bytes;
    else if (!lock->memory)
        (void)lock->file_lock.Read(&stored, sizeof stored);
    lock->shared = stored.generation == lock->generation ? stored.shared : prl_lock_shared{};
}

void StoreShared(const prl_lock_s *lock)
{
    const SharedBytes bytes{lock->generation, lock->shared};
    if (MemoryLock *ml = MemoryLockOf(lock))
        ml->bytes = bytes;
    else if (!lock->memory)
        (void)lock->file_lock.Write(&bytes, sizeof bytes);
}

/* Give back a held lock; the caller holds g.mutex. */
void Give(prl_lock_s *lock)
{
    if (!lock->held)
        return;
    if (lock->memory == g.memory && lock->epoch == g.epoch)
        StoreShared(lock);
    lock->held = false;
    g.record.lock_gives++;
    if (lock->memory) {
        MemoryLock *ml = MemoryLockOf(lock);
        if (ml != nullptr && ml->holder == lock) {
            ml->holder = nullptr;
            g.released.notify_all();
        }
    } else {
        lock->file_lock.Release();
    }
}

} // namespace

prl_lock prl_dev_lock_open(const char *path)
{
    std::lock_guard guard(g.mutex);
    if (path == nullptr)
        return nullptr;
    View view;
    const std::optional<Target> target = Resolve(view, path);
    const vm::Module *m = target && !target->other ? view.At(target->position) : nullptr;
    std::optional<unsigned> id = m != nullptr ? std::optional<unsigned>(m->id) : vm::IdFromPath(path);
    if (!id || (g.memory && *id > VM_MEMORY_MODULES))
        return nullptr;
    auto lock = std::make_unique<prl_lock_s>();
    lock->memory = g.memory;
    lock->epoch = g.epoch;
    lock->id = *id;
    if (!g.memory)
        lock->file = vm::ModuleLockPath(FilePath(), *id);
    g.record.open_locks++;
    return g_locks.emplace_back(std::move(lock)).get();
}

/* The machine owns every lock object of this backend; the six functions'
 * is one of them. */
prl_lock prl_dev_lock_open_process(const char *path)
{
    return prl_dev_lock_open(path);
}

prl_io_result prl_dev_lock_take(prl_lock lock, unsigned timeout_ms)
{
    std::unique_lock guard(g.mutex);
    if (!Known(lock) || lock->held)
        return PRL_IO_FAILED;
    g.record.last_lock_wait_ms = timeout_ms;
    if (!lock->memory) {
        guard.unlock(); /* other threads go on while this one waits */
        const vm::FileLock::Result r = lock->file_lock.TryFor(lock->file, timeout_ms);
        guard.lock();
        if (r == vm::FileLock::Result::Failed)
            return PRL_IO_FAILED;
        if (r == vm::FileLock::Result::Busy) {
            g.record.lock_timeouts++;
            return PRL_IO_TIMEOUT;
        }
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool waiter = false;
        const unsigned epoch = g.epoch;
        const auto stop_waiting = [&] {
            MemoryLock *ml = MemoryLockOf(lock);
            if (waiter && ml != nullptr && g.epoch == epoch) {
                ml->waiting--;
                g.released.notify_all(); /* the others look again */
            }
        };
        for (;;) {
            MemoryLock *ml = MemoryLockOf(lock);
            if (ml == nullptr)
                return PRL_IO_FAILED; /* the machine was reset under it */
            if (ml->hook) {
                stop_waiting();
                g.record.lock_timeouts++;
                return PRL_IO_TIMEOUT;
            }
            if (ml->holder == nullptr && (waiter || ml->waiting == 0)) {
                stop_waiting();
                ml->holder = lock;
                break;
            }
            if (!waiter) {
                waiter = true;
                ml->waiting++;
            }
            if (g.released.wait_until(guard, deadline) == std::cv_status::timeout &&
                (ml = MemoryLockOf(lock)) != nullptr && ml->holder != nullptr) {
                stop_waiting();
                g.record.lock_timeouts++;
                return PRL_IO_TIMEOUT;
            }
        }
    }
    lock->held = true;
    if (lock->memory == g.memory && lock->epoch == g.epoch)
        LoadShared(lock);
    else
        lock->shared = prl_lock_shared{};
    g.record.lock_takes++;
    return PRL_IO_OK;
}

prl_lock_shared *prl_dev_lock_shared(prl_lock lock)
{
    std::lock_guard guard(g.mutex);
    return Known(lock) && lock->held ? &lock->shared : nullptr;
}

void prl_dev_lock_publish(prl_lock lock)
{
    std::lock_guard guard(g.mutex);
    if (Known(lock) && lock->held && lock->memory == g.memory && lock->epoch == g.epoch)
        StoreShared(lock);
}

void prl_dev_lock_give(prl_lock lock)
{
    std::lock_guard guard(g.mutex);
    if (Known(lock))
        Give(lock);
}

void prl_dev_lock_close(prl_lock lock)
{
    std::unique_ptr<prl_lock_s> owned;
    std::lock_guard guard(g.mutex);
    auto it = std::find_if(g_locks.begin(), g_locks.end(), [&](const auto &l) { return l.get() == lock; });
    if (it == g_locks.end())
        return;
    Give(lock);
    if (lock->epoch == g.epoch)
        g.record.open_locks--;
    owned = std::move(*it); /* freed after the mutex is given back */
    g_locks.erase(it);
}

/* ---- scripting the machine ------------------------------------------------ */

void vm_reset(void)
{
    std::lock_guard guard(g.mutex);
    g.memory = true;
    g.file.reset();
    for (unsigned i = 0; i < VM_MEMORY_MODULES; i++)
        g.modules[i] = vm::Module(i + 1);
    g.module_count = 1;
    g.scripted = false;
    g.no_list = false;
    g.script.clear();
    g.on_next_write.reset();
    for (Channel &c : g.channels)
        c.in_use = false; /* reuse counts stay: old handles stay invalid */
    g.locks = {};
    g.held.clear();
    g.epoch++;
    g.released.notify_all();
    g.record = vm_record{};
    g.record.last_open_module = -1;
}

void vm_use_file(const char *path)
{
    vm_reset();
    std::lock_guard guard(g.mutex);
    g.memory = false;
    if (path != nullptr)
        g.file = path;
}

vm_module *vm_device(int index)
{
    return &g.modules[index >= 0 && index < VM_MEMORY_MODULES ? index : 0].state;
}

void vm_set_modules(int count)
{
    std::lock_guard guard(g.mutex);
    g.module_count = std::clamp(count, 1, VM_MEMORY_MODULES);
}

const char *vm_device_path(int index)
{
    return index >= 0 && index < VM_MEMORY_MODULES ? MemoryPath(index) : nullptr;
}

const vm_record *vm_get_record(void)
{
    return &g.record;
}

void vm_script_begin(void)
{
    std::lock_guard guard(g.mutex);
    g.script.clear();
    g.scripted = true;
    g.no_list = false;
}

namespace {

void AddEntry(ScriptEntry entry)
{
    std::lock_guard guard(g.mutex);
    if (g.script.size() == kMaxScript)
        std::abort(); /* a test scripted more than the machine holds */
    g.script.push_back(std::move(entry));
}

} // namespace

void vm_script_no_list(void)
{
    vm_script_begin();
    std::lock_guard guard(g.mutex);
    g.no_list = true;
}

void vm_script_interface(const char *property, uint32_t length, unsigned flags)
{
    AddEntry(ScriptEntry{std::string(property, length), flags, -1});
}

void vm_script_module(int index, unsigned flags)
{
    AddEntry(ScriptEntry{std::string(), flags, index >= 0 && index < VM_MEMORY_MODULES ? index : 0});
}

void vm_queue_input(const unsigned char *report)
{
    std::lock_guard guard(g.mutex);
    View view;
    vm::Module *m = view.At(0);
    if (m == nullptr)
        return;
    vm::Report r;
    std::memcpy(r.data(), report, r.size());
    m->Send(r);
    view.Save();
}

void vm_deliver_on_next_write(int index, const unsigned char *report)
{
    std::lock_guard guard(g.mutex);
    View view;
    const vm::Module *m = view.At(index);
    if (m == nullptr)
        return;
    vm::Report r;
    std::memcpy(r.data(), report, r.size());
    g.on_next_write.emplace(m->id, r);
}

int vm_hold_lock(int index, int held)
{
    std::lock_guard guard(g.mutex);
    if (g.memory) {
        if (index < 0 || index >= VM_MEMORY_MODULES)
            return 0;
        g.locks[static_cast<std::size_t>(index)].hook = held != 0;
        g.released.notify_all();
        return 1;
    }
    std::optional<unsigned> id;
    {
        View view;
        if (const vm::Module *m = view.At(index))
            id = m->id;
    }
    if (!id)
        return 0;
    auto it = std::find_if(g.held.begin(), g.held.end(), [&](const auto &h) { return h.first == *id; });
    if (!held) {
        if (it != g.held.end())
            g.held.erase(it);
        return 1;
    }
    if (it != g.held.end())
        return 1;
    vm::FileLock lock;
    if (lock.TryFor(vm::ModuleLockPath(FilePath(), *id), kHoldWaitMs) != vm::FileLock::Result::Taken)
        return 0;
    g.held.emplace_back(*id, std::move(lock));
    return 1;
}
