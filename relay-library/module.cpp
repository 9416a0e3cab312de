// module.cpp - one opened module: its channels, its turn among the module's
// users, and the exchange that never takes a reply meant for someone else.
//
// Every open read channel of a HID device receives every input report, in
// this process and in others, and the module answers its requests one by one
// in the order they came. A reply tells which request it answers only by its
// command code (and, for a relay reading, the relay's index): its "kind".
//
// Invariant: whenever anyone sends a request, the record of outstanding
// kinds (prl_lock_shared::outstanding, shared by every holder of the module's
// lock) already holds every kind whose reply may still be on its way, oldest
// first; a reply is taken as the answer to a request only when no earlier
// reply can still arrive ahead of it, or when its kind is one no earlier
// request still on its way can have. Hence no reply is ever taken for another
// request. It is kept by three rules:
//
//  - Mark before sending. A request's kind is added to the record, and the
//    record published, before the request is written; it is taken off only
//    when a reply has been read after it (published when the turn is given
//    back). A holder that is killed, or whose read times out or fails,
//    leaves its kind behind for the next holder, which then catches up once.
//
//  - Catch up before sending when anything is outstanding. The catch-up
//    throws away what is queued and sends a request that changes nothing,
//    of a kind that is not outstanding, and reads until a reply of that kind
//    comes back: the module answers in order, so everything outstanding has
//    arrived (or will never come) and been passed over. A reply of another
//    kind on the way is an earlier one still arriving, never an error. If the
//    probe's reply does not come either, its kind is outstanding too and the
//    call fails without sending its own request.
//
//  - The record is bounded, never exhausted. There are five kinds of probe
//    and the record keeps at most four kinds, oldest dropped first, so a free
//    probe kind always exists: a silent spell of any length ends with the
//    first catch-up after the module answers again. Dropping the oldest
//    relies on the module holding no more than one unanswered request (the
//    USB host sends it no next report until it took the last), far below four.
//
// When the backend cannot know the record (its store is damaged, or a
// program that cannot reach it uses the module), it is UNKNOWN: every
// exchange then catches up first, with two probes of different kinds. Without a lock (a single
// user of the module) the record is this handle's own. Others' replies that
// reached this handle's channel before its turn are thrown away at the take;
// a single user never throws anything away unless it is catching up.
#include <cstring>

#include "internal.h"

namespace purlane::core {

namespace {

// The kinds of reply, by command code and, for a relay reading, the relay's
// index; 0 is no known kind.
enum Kind : unsigned char {
    kNone = 0,
    kSerial = 1,
    kWrite = 2,
    kRead0 = 3,
    kRead1 = 4,
    kIdentify = 5,
    kVersion = 6,
};

Kind KindOf(const Report &r)
{
    switch (r[1]) {
    case CMD_GET_SERIAL: return kSerial;
    case CMD_WRITE_RELAY: return kWrite;
    case CMD_READ_RELAY: return r[2] == 0 ? kRead0 : r[2] == 1 ? kRead1 : kNone;
    case CMD_IDENTIFY: return kIdentify;
    case CMD_GET_VERSION: return kVersion;
    default: return kNone;
    }
}

// The requests a catch-up may send, in the order it prefers them: those that
// change nothing on the module.
constexpr Kind kProbes[] = {kVersion, kIdentify, kSerial, kRead0, kRead1};

Report ProbeRequest(Kind kind)
{
    switch (kind) {
    case kIdentify: return Request(CMD_IDENTIFY);
    case kSerial: return Request(CMD_GET_SERIAL);
    case kRead0: return Request(CMD_READ_RELAY, 0);
    case kRead1: return Request(CMD_READ_RELAY, 1);
    default: return Request(CMD_GET_VERSION);
    }
}

// The record of outstanding kinds: one byte per kind, oldest in the lowest
// byte, at most kRecordDepth of them.
constexpr int kRecordDepth = 4;

bool Outstanding(uint32_t record, Kind kind)
{
    if (record == PRL_OUTSTANDING_UNKNOWN)
        return false;
    for (int i = 0; i < kRecordDepth; ++i)
        if (((record >> (8 * i)) & 0xFFu) == kind)
            return true;
    return false;
}

// The record with @p kind added as the newest, the oldest dropped when full.
uint32_t Add(uint32_t record, Kind kind)
{
    if (record == PRL_OUTSTANDING_UNKNOWN)
        record = 0;
    int used = 0;
    while (used < kRecordDepth && ((record >> (8 * used)) & 0xFFu) != 0)
        ++used;
    if (used == kRecordDepth) {
        record >>= 8;
        --used;
    }
    return record | (static_cast<uint32_t>(kind) << (8 * used));
}

// Reports a catch-up reads at most: each outstanding reply, stray reports
// and the probe's own; each read waits at most its bound.
constexpr int kCatchUpReads = 16;

} // namespace

prl_open_error Module::Open(const char *path, bool process_wide)
{
    prl_open_error write_error = PRL_OPEN_OK, read_error = PRL_OPEN_OK;
    write_.reset(prl_dev_open_reason(path, PRL_ACCESS_WRITE, &write_error));
    read_.reset(prl_dev_open_reason(path, PRL_ACCESS_READ, &read_error));
    if (!write_)
        return write_error != PRL_OPEN_OK ? write_error : PRL_OPEN_FAILED;
    if (!read_)
        return read_error != PRL_OPEN_OK ? read_error : PRL_OPEN_FAILED;
    lock_.reset(process_wide ? prl_dev_lock_open_process(path) : prl_dev_lock_open(path));
    local_ = {};
    seen_ = 0;
    return PRL_OPEN_OK;
}

void Module::Close()
{
    write_.reset();
    read_.reset();
    lock_.reset();
    local_ = {};
    seen_ = 0;
}

void Module::Forget()
{
    write_.release();
    read_.release();
    lock_.release();
    local_ = {};
    seen_ = 0;
}

void Module::Adopt(prl_channel write, prl_channel read)
{
    Forget();
    write_.reset(write);
    read_.reset(read);
}

prl_lock_shared &Module::Shared()
{
    prl_lock_shared *shared = lock_ ? prl_dev_lock_shared(lock_.get()) : nullptr;
    return shared != nullptr ? *shared : local_;
}

void Module::Publish()
{
    if (lock_)
        prl_dev_lock_publish(lock_.get());
}

int Module::Exchange(const Report &request, Report &reply)
{
    const int taken = TakeTurn(lock_);
    if (taken != PRL_OK)
        return taken;
    Turn turn(lock_.get());
    prl_lock_shared &shared = Shared();
    if (shared.exchanges != seen_)
        prl_dev_discard_input(read_.get()); // others' replies
    seen_ = ++shared.exchanges;
    if (shared.outstanding != 0) {
        const int caught = CatchUp(shared);
        if (caught != PRL_OK)
            return caught;
    }
    return Transfer(request, reply, shared);
}

int Module::Transfer(const Report &request, Report &reply, prl_lock_shared &shared)
{
    // Nothing is outstanding here: the first reply read is this request's.
    shared.outstanding = Add(0, KindOf(request));
    Publish();
    // The read is made even when the write failed: the reply decides.
    const prl_io_result wrote = prl_dev_write(write_.get(), request.data());
    const prl_io_result read = prl_dev_read(read_.get(), reply.data());
    if (read == PRL_IO_OK)
        shared.outstanding = 0; // reaches the others when the turn is given back
    if (wrote == PRL_IO_GONE || read == PRL_IO_GONE)
        return PRL_E_UNPLUGGED;
    if (read == PRL_IO_OK)
        return PRL_OK;
    return wrote != PRL_IO_OK ? FromIo(wrote) : FromIo(read);
}

int Module::CatchUp(prl_lock_shared &shared)
{
    // With the record unknown, a reply still on its way may be of any kind,
    // also of the first probe's: a second probe of another kind follows, and
    // the first's own reply, if it was passed for a late one, is passed over
    // on the way to the second's. One unknown reply on its way is covered so.
    const bool unknown = shared.outstanding == PRL_OUTSTANDING_UNKNOWN;
    const int first = CatchUpOnce(shared, kNone);
    if (first != PRL_OK || !unknown)
        return first;
    return CatchUpOnce(shared, kProbes[0]);
}

int Module::CatchUpOnce(prl_lock_shared &shared, unsigned char avoid)
{
    Kind kind = kNone;
    for (Kind k : kProbes)
        if (k != avoid && !Outstanding(shared.outstanding, k)) {
            kind = k;
            break;
        }
    // The record holds at most four kinds: one of the five probes is free.
    prl_dev_discard_input(read_.get());
    shared.outstanding = Add(shared.outstanding, kind);
    Publish();
    const Report probe = ProbeRequest(kind);
    const prl_io_result wrote = prl_dev_write(write_.get(), probe.data());
    if (wrote != PRL_IO_OK)
        return FromIo(wrote); // the probe's kind stays: it may have gone out
    for (int n = 0; n < kCatchUpReads; ++n) {
        Report answer{};
        const prl_io_result read = prl_dev_read(read_.get(), answer.data());
        if (read == PRL_IO_OK) {
            if (KindOf(answer) == kind) {
                shared.outstanding = 0;
                return PRL_OK;
            }
            continue; // an earlier reply still arriving, passed over
        }
        return FromIo(read);
    }
    return PRL_E_TIMEOUT;
}

} // namespace purlane::core
