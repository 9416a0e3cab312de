// module.cpp - one opened module: its channels, its turn among the module's
// users, and the exchange that never takes a reply meant for someone else.
//
// Every open read channel of a HID device receives every input report, in
// this process and in others. Two rules keep replies with their requests:
//
//  - Turns. Whoever exchanges holds the module's lock from writing the
//    request until its reply is read. The lock's shared count tells a taker
//    whether anyone else exchanged since its own last turn; if so, its read
//    channel holds their replies, and it throws them away first. A single
//    user never throws anything away: a report that was waiting before its
//    request is taken as the reply, as it always was.
//
//  - Replies still to come. A read that gives up leaves its reply on the way.
//    The request's code is noted, for every user, as outstanding. The next
//    exchange, by anyone, first catches up: it throws away what is queued,
//    sends a request that changes nothing, with a code that is not
//    outstanding, and reads until that code comes back. The module answers in order, so by then every
//    outstanding reply has arrived and been passed over. If that reply does
//    not come either, its code is outstanding too and the call fails without
//    sending its own request; with every such code outstanding the module
//    is left alone until it is plugged in anew.
#include <cstring>

#include "internal.h"

namespace purlane::core {

namespace {

constexpr unsigned char kCodes[] = {CMD_GET_SERIAL, CMD_WRITE_RELAY, CMD_READ_RELAY,
                                    CMD_IDENTIFY, CMD_GET_VERSION};

// The requests a catch-up may send, in the order it tries them: those that
// change nothing on the module (relay 1 is only read).
constexpr unsigned char kProbes[] = {CMD_GET_VERSION, CMD_IDENTIFY, CMD_GET_SERIAL,
                                     CMD_READ_RELAY};

uint32_t CodeBit(unsigned char code)
{
    for (unsigned i = 0; i < sizeof kCodes; ++i)
        if (kCodes[i] == code)
            return 1u << i;
    return 0;
}

// Reports a catch-up reads at most. At most one reply per code can be
// outstanding (no request is sent before the catch-up is done), so this
// leaves room for stray reports too; each read waits at most its bound.
constexpr int kCatchUpReads = 16;

int FromIo(prl_io_result r)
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

} // namespace

prl_open_error Module::Open(const char *path)
{
    prl_open_error write_error = PRL_OPEN_OK, read_error = PRL_OPEN_OK;
    write_.reset(prl_dev_open_reason(path, PRL_ACCESS_WRITE, &write_error));
    read_.reset(prl_dev_open_reason(path, PRL_ACCESS_READ, &read_error));
    if (!write_)
        return write_error != PRL_OPEN_OK ? write_error : PRL_OPEN_FAILED;
    if (!read_)
        return read_error != PRL_OPEN_OK ? read_error : PRL_OPEN_FAILED;
    lock_.reset(prl_dev_lock_open(path));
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

int Module::Exchange(const Report &request, Report &reply)
{
    prl_lock held = nullptr;
    if (lock_) {
        const prl_io_result taken = prl_dev_lock_take(lock_.get(), PRL_BUSY_TIMEOUT_MS);
        if (taken == PRL_IO_TIMEOUT)
            return PRL_E_BUSY;
        if (taken != PRL_IO_OK)
            return FromIo(taken);
        held = lock_.get();
    }
    Turn turn(held);
    prl_lock_shared &shared = Shared();
    if (shared.exchanges != seen_)
        prl_dev_discard_input(read_.get()); // others' replies
    seen_ = ++shared.exchanges;
    if (shared.outstanding != 0) {
        const int caught = Catch(shared);
        if (caught != PRL_OK)
            return caught;
    }
    return Transfer(request, reply, shared);
}

int Module::Transfer(const Report &request, Report &reply, prl_lock_shared &shared)
{
    // The read is made even when the write failed: the reply decides. A
    // write that ran out of time may still go out, so its reply may come.
    const prl_io_result wrote = prl_dev_write(write_.get(), request.data());
    const prl_io_result read = prl_dev_read(read_.get(), reply.data());
    if (read == PRL_IO_TIMEOUT && (wrote == PRL_IO_OK || wrote == PRL_IO_TIMEOUT))
        shared.outstanding |= CodeBit(request[1]);
    if (wrote == PRL_IO_GONE || read == PRL_IO_GONE)
        return PRL_E_UNPLUGGED;
    if (read == PRL_IO_OK)
        return PRL_OK;
    return wrote != PRL_IO_OK ? FromIo(wrote) : FromIo(read);
}

int Module::Catch(prl_lock_shared &shared)
{
    unsigned char code = 0;
    for (unsigned char c : kProbes)
        if ((shared.outstanding & CodeBit(c)) == 0) {
            code = c;
            break;
        }
    if (code == 0)
        return PRL_E_TIMEOUT; // every code is outstanding: the module is lost

    prl_dev_discard_input(read_.get());
    const Report probe = Request(code);
    const prl_io_result wrote = prl_dev_write(write_.get(), probe.data());
    if (wrote == PRL_IO_TIMEOUT)
        shared.outstanding |= CodeBit(code); // the probe may still go out
    if (wrote != PRL_IO_OK)
        return FromIo(wrote);
    for (int n = 0; n < kCatchUpReads; ++n) {
        Report answer{};
        const prl_io_result read = prl_dev_read(read_.get(), answer.data());
        if (read == PRL_IO_OK) {
            if (answer[1] == code) {
                shared.outstanding = 0;
                return PRL_OK;
            }
            continue; // an outstanding reply, passed over
        }
        if (read == PRL_IO_TIMEOUT)
            break;
        return FromIo(read);
    }
    shared.outstanding |= CodeBit(code);
    return PRL_E_TIMEOUT;
}

} // namespace purlane::core
