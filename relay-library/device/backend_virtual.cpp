/*
 * backend_virtual.c - the device seam answered by a simulated machine.
 *
 * The machine lists HID interfaces that end with the virtual module (or a
 * scripted list), opens channels to it, and delivers each request to the
 * module's answering logic (virtual_module.c). Answers go to the input queue
 * of every open read channel of that module, like reports from a real HID
 * device. Nothing here sleeps: a read with nothing to deliver times out at
 * once, standing for a read that waited out its bound.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device.h"
#include "virtual_backend.h"

// Only two module slots exist: vm_device and vm_script_module send any index other than 1 to slot
// 0.
#define MAX_MODULES 2
#define MAX_SCRIPT 64
#define MAX_CHANNELS 8
// Each channel holds at most this many unread reports; Push drops the oldest to make room for a
// new one.
#define QUEUE_DEPTH 8
// The bytes before the path in a detail block. prl_dev_fetch_detail puts the block size there and
// returns a pointer just past them.
#define DETAIL_HEADER 4

// Each id ends with its own NUL and the literal adds one more, so the list ends with an empty
// string. Property reports sizeof, which counts both NULs.
static const char ModuleIds[] = "HID\\VID_04D8&PID_003F&REV_0001\0HID\\VID_04D8&PID_003F\0";
static const char OtherIds[] = "HID\\VID_045E&PID_07A5&REV_0100\0HID\\VID_045E&PID_07A5\0";

typedef struct script_entry {
    char *property;   /* owned copy; NULL for a module entry */
    uint32_t length;
    unsigned flags;
    int module;       /* -1: some other HID device */
} script_entry;

// One open handle. reuse outlives the slot's reopenings and goes into the handle, so a handle to
// an earlier opening of the slot is refused.
typedef struct channel {
    int in_use;
    unsigned reuse;
    int module;
    prl_access access;
    // Alive compares this with the module's current generation, so channels opened before an
    // unplug stay dead after a replug.
    uint32_t generation; /* the module's plug generation at open */
    unsigned char queue[QUEUE_DEPTH][VM_REPORT_SIZE];
    // queue is a ring: head is the oldest report and count is how many are held, from 0 to
    // QUEUE_DEPTH.
    unsigned head, count;
} channel;

static struct {
    int memory_mode;
    const char *file;
    vm_module modules[MAX_MODULES];
    int scripted;
    int no_list;
    script_entry script[MAX_SCRIPT];
    unsigned script_count;
    channel channels[MAX_CHANNELS];
    // One held answer per module under VM_FAULT_LATE. A newer one overwrites it, and it goes out
    // on the next read that times out.
    unsigned char late[MAX_MODULES][VM_REPORT_SIZE];
    int late_pending[MAX_MODULES];
    vm_record record;
    /* the one list and its records (the library holds one list at a time) */
    int present[MAX_SCRIPT];
    uint32_t present_count;
    // In the default list, others is the number of other devices, and the module, when
    // module_listed is set, comes after them.
    uint32_t others;
    int module_listed;
} vm;

// Every list, interface and record is one of these single statics, and each enumeration overwrites
// its index. A caller must be done with one position before asking for the next.
struct prl_dev_list_s { int unused; };
struct prl_dev_interface_s { uint32_t index; };
struct prl_dev_record_s { uint32_t index; };
static struct prl_dev_list_s TheList;
static struct prl_dev_interface_s TheInterface;
static struct prl_dev_record_s TheRecord;

/* ---- mode and state ----------------------------------------------------- */

static void ClearScript(void)
{
    unsigned i;
    for (i = 0; i < vm.script_count; i++)
        free(vm.script[i].property);
    vm.script_count = 0;
    vm.scripted = 0;
}

void vm_reset(void)
{
    int i;
    // The script is freed before the memset, which would otherwise drop the only pointers to the
    // copied properties.
    ClearScript();
    memset(&vm, 0, sizeof vm);
    vm.memory_mode = 1;
    for (i = 0; i < MAX_MODULES; i++)
        vm_module_default(&vm.modules[i]);
    // Stays -1 until an open succeeds.
    vm.record.last_open_module = -1;
}

void vm_use_file(const char *path)
{
    vm_reset();
    vm.memory_mode = 0;
    // Only the pointer is kept, so the path must stay valid while file mode is in use.
    vm.file = path;
}

/* File mode: take the module's state from the file before every operation. */
static void Load(void)
{
    // Only module 0 goes through the file; module 1 lives in memory alone.
    if (!vm.memory_mode)
        vm_file_load(vm.file != NULL ? vm.file : vm_file_path(), &vm.modules[0]);
}

static void Save(void)
{
    if (!vm.memory_mode)
        vm_file_save(vm.file != NULL ? vm.file : vm_file_path(), &vm.modules[0]);
}

vm_module *vm_device(int index)
{
    return &vm.modules[index == 1 ? 1 : 0];
}

const vm_record *vm_get_record(void)
{
    return &vm.record;
}

void vm_script_begin(void)
{
    ClearScript();
    vm.scripted = 1;
    vm.no_list = 0;
}

static void AddEntry(char *property, uint32_t length, unsigned flags, int module)
{
    script_entry *e;
    if (vm.script_count == MAX_SCRIPT)
        abort(); /* a test scripted more than the machine holds */
    e = &vm.script[vm.script_count++];
    e->property = property;
    e->length = length;
    e->flags = flags;
    e->module = module;
}

void vm_script_no_list(void)
{
    // While this holds, prl_dev_get_list returns NULL.
    vm_script_begin();
    vm.no_list = 1;
}

void vm_script_interface(const char *property, uint32_t length, unsigned flags)
{
    // At least one byte is allocated, so a zero-length property still has a non-NULL copy that
    // ClearScript can free.
    char *copy = (char *)malloc(length ? length : 1);
    if (copy == NULL)
        abort();
    if (length)
        memcpy(copy, property, length);
    AddEntry(copy, length, flags, -1);
}

void vm_script_module(int index, unsigned flags)
{
    AddEntry(NULL, 0, flags, index == 1 ? 1 : 0);
}

/* ---- channels ----------------------------------------------------------- */

static prl_channel ToHandle(unsigned slot)
{
    // Bits 0-7 hold slot+1, so no handle is ever NULL. Bits 8-23 hold the low 16 bits of reuse.
    // Example: slot 2 with reuse 3 gives 3 | 0x300 = 0x303.
    uintptr_t v = (uintptr_t)(slot + 1) | ((uintptr_t)(vm.channels[slot].reuse & 0xFFFFu) << 8);
    return (prl_channel)v;
}

/* The open channel behind @p h, or NULL (and a recorded misuse). */
static channel *FromHandle(prl_channel h)
{
    uintptr_t v = (uintptr_t)h;
    // A NULL handle gives 0 - 1, which wraps to UINT_MAX and fails the bound check.
    unsigned slot = (unsigned)(v & 0xFF) - 1;
    if (slot < MAX_CHANNELS && vm.channels[slot].in_use &&
        ((v >> 8) & 0xFFFFu) == (vm.channels[slot].reuse & 0xFFFFu))
        return &vm.channels[slot];
    vm.record.bad_channel_uses++;
    return NULL;
}

static int Alive(const channel *c)
{
    const vm_module *m = &vm.modules[c->module];
    return m->plugged && m->generation == c->generation;
}

static void Push(channel *c, const unsigned char *report)
{
    unsigned tail;
    if (c->count == QUEUE_DEPTH) { /* full: the oldest report is lost */
        c->head = (c->head + 1) % QUEUE_DEPTH;
        c->count--;
    }
    // Example: head 6 and count 3 put the new report at (6 + 3) % 8 = 1.
    tail = (c->head + c->count) % QUEUE_DEPTH;
    memcpy(c->queue[tail], report, VM_REPORT_SIZE);
    c->count++;
}

/* An input report from module @p module reaches every open read channel. */
static void Deliver(int module, const unsigned char *report)
{
    unsigned i;
    for (i = 0; i < MAX_CHANNELS; i++) {
        channel *c = &vm.channels[i];
        // Only live read channels of that module receive reports; write channels never queue
        // anything.
        if (c->in_use && c->module == module && c->access == PRL_ACCESS_READ && Alive(c))
            Push(c, report);
    }
}

void vm_queue_input(const unsigned char *report)
{
    // Reports queued from outside always come from module 0.
    Deliver(0, report);
}

/* ---- the list ----------------------------------------------------------- */

prl_dev_list *prl_dev_get_list(void)
{
    unsigned i;
    Load();
    // A refused list is not counted in lists.
    if (vm.scripted && vm.no_list)
        return NULL;
    vm.record.lists++;
    vm.present_count = 0;
    if (vm.scripted) {
        // Entries for other devices are always listed, module entries only while that module is
        // plugged. Example: a script of [other, unplugged module, other] gives present [0, 2] and
        // a length of 2.
        for (i = 0; i < vm.script_count; i++)
            if (vm.script[i].module < 0 || vm.modules[vm.script[i].module].plugged)
                vm.present[vm.present_count++] = (int)i;
    } else {
        // The default list is fixed here, so a change to module 0 afterwards does not alter a list
        // already taken.
        vm.others = vm.modules[0].others;
        vm.module_listed = vm.modules[0].plugged;
    }
    return &TheList;
}

/* The scripted entry at list position @p index, or NULL in the default list. */
static const script_entry *Entry(uint32_t index)
{
    return vm.scripted ? &vm.script[vm.present[index]] : NULL;
}

static uint32_t ListLength(void)
{
    if (vm.scripted)
        return vm.present_count;
    return vm.others + (vm.module_listed ? 1u : 0u);
}

prl_enum_result prl_dev_enum_interface(prl_dev_list *list, uint32_t index,
                                       prl_dev_interface **out)
{
    (void)list;
    vm.record.enum_calls++;
    // Running past the end returns PRL_ENUM_NO_MORE before any scripted failure flag is looked at.
    if (index >= ListLength())
        return PRL_ENUM_NO_MORE;
    if (Entry(index) != NULL && (Entry(index)->flags & VM_IF_ENUM_FAILS))
        return PRL_ENUM_FAILED;
    TheInterface.index = index;
    *out = &TheInterface;
    return PRL_ENUM_FOUND;
}

prl_dev_record *prl_dev_enum_device(prl_dev_list *list, uint32_t index)
{
    (void)list;
    // The record's index is the list position, the same one the interface at that index uses.
    TheRecord.index = index;
    return &TheRecord;
}

static int ModuleAt(uint32_t index)
{
    const script_entry *e = Entry(index);
    if (e != NULL)
        return e->module;
    // Example: with others = 2, positions 0 and 1 are other devices and position 2 is the module.
    return index == vm.others ? 0 : -1;
}

static void Property(uint32_t index, const char **data, uint32_t *length)
{
    const script_entry *e = Entry(index);
    if (e != NULL && e->module < 0) {
        *data = e->property;
        *length = e->length;
    } else if (ModuleAt(index) >= 0) {
        *data = ModuleIds;
        *length = sizeof ModuleIds;
    } else {
        *data = OtherIds;
        *length = sizeof OtherIds;
    }
}

uint32_t prl_dev_hardware_id_length(prl_dev_list *list, prl_dev_record *device)
{
    const char *data;
    uint32_t length;
    (void)list;
    vm.record.property_length_calls++;
    Property(device->index, &data, &length);
    return length;
}

int prl_dev_read_hardware_id(prl_dev_list *list, prl_dev_record *device, char *buffer,
                             uint32_t length)
{
    const script_entry *e = Entry(device->index);
    const char *data;
    uint32_t have;
    (void)list;
    vm.record.property_reads++;
    if (e != NULL && (e->flags & VM_IF_PROPERTY_FAILS))
        return 0;
    Property(device->index, &data, &have);
    // Copies min(length, have) bytes. A buffer shorter than the property gets a cut list with no
    // terminator added.
    memcpy(buffer, data, length < have ? length : have);
    return 1;
}

static void PathOf(uint32_t index, char *path, size_t size)
{
    // Scripted paths carry the script index, not the list position, so Resolve finds the entry
    // whatever is plugged.
    if (vm.scripted)
        snprintf(path, size, "vm:entry/%d", vm.present[index]);
    else if (ModuleAt(index) == 0)
        snprintf(path, size, "vm:module");
    else
        snprintf(path, size, "vm:other/%lu", (unsigned long)index);
}

uint32_t prl_dev_detail_size(prl_dev_list *list, prl_dev_interface *iface)
{
    const script_entry *e = Entry(iface->index);
    char path[64];
    (void)list;
    if (e != NULL && (e->flags & VM_IF_DETAIL_TINY))
        return 0;
    PathOf(iface->index, path, sizeof path);
    // Example: "vm:module" has 9 characters, so the size is 4 + 9 + 1 = 14.
    return (uint32_t)(DETAIL_HEADER + strlen(path) + 1);
}

const char *prl_dev_fetch_detail(prl_dev_list *list, prl_dev_interface *iface, void *block,
                                 uint32_t size)
{
    const script_entry *e = Entry(iface->index);
    char *bytes = (char *)block;
    (void)list;
    vm.record.detail_fetches++;
    // The smallest block taken is the header, one path character and its NUL.
    if ((e != NULL && (e->flags & VM_IF_DETAIL_FAILS)) || size < DETAIL_HEADER + 2)
        return NULL;
    memcpy(bytes, &size, DETAIL_HEADER);
    PathOf(iface->index, bytes + DETAIL_HEADER, size - DETAIL_HEADER);
    // snprintf cuts the path to fit the room after the header; the last byte is set to NUL
    // whatever it wrote.
    bytes[size - 1] = '\0';
    return bytes + DETAIL_HEADER;
}

void prl_dev_destroy_list(prl_dev_list *list)
{
    (void)list;
    vm.record.list_releases++;
}

/* ---- opening and I/O ---------------------------------------------------- */

/* The module behind @p path and whether it may be opened; -1 for none. */
static int Resolve(const char *path, unsigned *flags)
{
    int entry;
    *flags = 0;
    // This path means module 0 with no flags, in scripted mode too.
    if (strcmp(path, "vm:module") == 0)
        return 0;
    // The parsed index is checked against the script. A matching entry for another device returns
    // -1, so it cannot be opened.
    if (vm.scripted && sscanf(path, "vm:entry/%d", &entry) == 1 && entry >= 0 &&
        (unsigned)entry < vm.script_count) {
        *flags = vm.script[entry].flags;
        return vm.script[entry].module;
    }
    return -1;
}

prl_channel prl_dev_open(const char *path, prl_access access)
{
    unsigned flags, slot;
    int module;
    vm_fault fault;

    Load();
    // Every attempt is counted, the failed ones too. Any access other than write counts as a read
    // open.
    if (access == PRL_ACCESS_WRITE)
        vm.record.write_opens++;
    else
        vm.record.read_opens++;
    module = Resolve(path, &flags);
    if (module < 0 || !vm.modules[module].plugged || (flags & VM_IF_OPEN_FAILS))
        return NULL;
    fault = vm.modules[module].fault;
    if ((fault == VM_FAULT_FAIL_OPEN_WRITE && access == PRL_ACCESS_WRITE) ||
        (fault == VM_FAULT_FAIL_OPEN_READ && access == PRL_ACCESS_READ))
        return NULL;
    for (slot = 0; slot < MAX_CHANNELS; slot++) {
        channel *c = &vm.channels[slot];
        if (!c->in_use) {
            // reuse is saved across the memset so it keeps climbing with each opening of the slot.
            unsigned reuse = c->reuse + 1;
            memset(c, 0, sizeof *c);
            c->in_use = 1;
            c->reuse = reuse;
            c->module = module;
            c->access = access;
            c->generation = vm.modules[module].generation;
            vm.record.open_channels++;
            vm.record.last_open_module = module;
            return ToHandle(slot);
        }
    }
    return NULL; /* out of handles, like a platform would be */
}

prl_io_result prl_dev_write(prl_channel h, const unsigned char *report)
{
    channel *c;
    vm_module *m;
    unsigned char reply[VM_REPORT_SIZE];

    Load();
    // Counted before the handle check, so writes on bad handles count as well.
    vm.record.writes++;
    c = FromHandle(h);
    if (c == NULL || !Alive(c))
        return PRL_IO_FAILED;
    // Recorded before the fault and report-id checks, so a refused write still leaves its request
    // here.
    memcpy(vm.record.last_request, report, VM_REPORT_SIZE);
    m = &vm.modules[c->module];
    if (m->fault == VM_FAULT_FAIL_WRITE)
        return PRL_IO_FAILED;
    if (report[0] != 0) /* a module without numbered reports takes report 0 only */
        return PRL_IO_FAILED;
    // A request the module gives no answer to still succeeds, with nothing queued.
    if (vm_module_answer(m, report, reply)) {
        if (m->fault == VM_FAULT_LATE) {
            memcpy(vm.late[c->module], reply, VM_REPORT_SIZE);
            vm.late_pending[c->module] = 1;
        } else {
            Deliver(c->module, reply);
        }
    }
    // Only successful writes save the module back to the file.
    Save();
    return PRL_IO_OK;
}

prl_io_result prl_dev_read(prl_channel h, unsigned char *report)
{
    channel *c;

    Load();
    vm.record.reads++;
    c = FromHandle(h);
    if (c == NULL || !Alive(c))
        return PRL_IO_FAILED;
    if (vm.modules[c->module].fault == VM_FAULT_FAIL_READ) {
        // Under VM_FAULT_FAIL_READ each read drops the oldest queued report, if there is one.
        if (c->count) { /* the report is lost with the failed read */
            c->head = (c->head + 1) % QUEUE_DEPTH;
            c->count--;
        }
        return PRL_IO_FAILED;
    }
    if (c->count == 0) {
        /* Nothing came within the bound. A late answer arrives just after. */
        if (vm.late_pending[c->module]) {
            vm.late_pending[c->module] = 0;
            Deliver(c->module, vm.late[c->module]);
        }
        return PRL_IO_TIMEOUT;
    }
    memcpy(report, c->queue[c->head], VM_REPORT_SIZE);
    c->head = (c->head + 1) % QUEUE_DEPTH;
    c->count--;
    return PRL_IO_OK;
}

void prl_dev_discard_input(prl_channel h)
{
    channel *c;
    vm.record.discards++;
    c = FromHandle(h);
    if (c == NULL)
        return;
    // The queue is emptied even on a channel whose module has gone.
    vm.record.discarded_reports += c->count;
    c->head = c->count = 0;
}

void prl_dev_close(prl_channel h)
{
    channel *c;
    vm.record.closes++;
    c = FromHandle(h);
    if (c == NULL)
        return;
    // reuse is left as it is, so this handle, and a second close with it, is refused and counted
    // afterwards.
    c->in_use = 0;
    vm.record.open_channels--;
}
