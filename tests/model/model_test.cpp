// Random sequences of library calls and device faults, checked step by step
// against a reference model.
//
// Each sequence starts from a library in its load state and a fresh virtual
// machine, then takes random steps: PRL_Connect, PRL_Disconnect, the four
// commands with arbitrary arguments (invalid relays and states, a null serial
// destination), and changes of the machine (module faults, unplug, replug,
// another version or serial number, other interfaces listed before the
// module, failing property reads, opens and detail requests), silent spells
// of any length followed by the module's return, and holders in another
// program killed between their request and its reply. The model knows
// the four states (Idle, Ready, Unconfirmed, Incomplete), which channels are
// open, whether they still reach the module, and the module's relays; from
// that and the current fault it writes the result each call must give. After
// every step it also checks that no channel was closed twice or used after
// closing, that a call whose guard fails does no I/O, and that the open
// channels are exactly those the state holds.
//
// Repeatable: std::mt19937 with a fixed seed, or the one in the environment
// variable PURLANE_MODEL_SEED; a failure prints the seed, sequence and step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "library_state.h"
#include "internal.h"
#include "purlane.h"
#include "virtual_backend.h"

namespace {

const uint32_t kDefaultSeed = 20240917;
const int kSequences = 200;
const int kSteps = 300;


using Reply = std::vector<unsigned char>; // 65 bytes; empty: no reply came

// Interfaces listed before the module in a scripted list.
enum class Other { Plain, LongMatching, NoProperty, PropertyFails, EnumFails, Count };

uint32_t SeedFromEnvironment()
{
    const char *text = std::getenv("PURLANE_MODEL_SEED");
    if (text == nullptr || *text == '\0')
        return kDefaultSeed;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

// What a sequence reached, summed over the run, so the test can tell that
// the random walk did not miss whole regions.
struct Coverage {
    unsigned stateCalls[4] = {};
    unsigned faultExchanges[VM_FAULT_COUNT] = {};
    unsigned successes[6] = {}; // connect, disconnect, serial, version, read, write
    unsigned catchUps = 0, spells = 0, kills = 0, recoveries = 0;
};

class Sequence {
public:
    Sequence(uint32_t seed, Coverage &coverage) : random_(seed), coverage_(coverage)
    {
        FreshLibrary();
    }

    // Run one random step; false with a message on the first mismatch.
    bool Step(std::string &what, std::string &failure)
    {
        failure_.clear();
        what_.str("");
        const unsigned k = Pick(100);
        if (Pick(40) == 0) SilentSpell();
        else if (Pick(40) == 0) KilledPeer();
        else if (k < 12) Connect();
        else if (k < 20) Disconnect();
        else if (k < 32) Serial();
        else if (k < 44) Version();
        else if (k < 56) Read();
        else if (k < 70) Write();
        else if (k < 78) SetFault(static_cast<vm_fault>(Pick(VM_FAULT_COUNT)));
        else if (k < 84) SetFault(VM_FAULT_NONE);
        else if (k < 87) Unplug();
        else if (k < 91) Replug();
        else if (k < 94) ChangeModule();
        else ScriptList();
        CheckCommon();
        what = what_.str();
        failure = failure_;
        return failure_.empty();
    }

private:
    // ---- randomness ------------------------------------------------------
    // Plain modulo, not the distributions: the same sequence everywhere.
    unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
    unsigned char Byte() { return static_cast<unsigned char>(random_()); }

    // ---- checks ----------------------------------------------------------
    template <typename T> void Expect(const char *what, T got, T want)
    {
        if (failure_.empty() && got != want) {
            std::ostringstream s;
            s << what << ": got " << +got << ", want " << +want << " (model " << Name(state_)
              << ", fault " << vm_fault_name(vm_device(0)->fault) << ")";
            failure_ = s.str();
        }
    }

    unsigned ModelOpenChannels() const { return write_ + read_; }

    // The library's variables and the machine's record against the model.
    void CheckCommon()
    {
        const vm_record &r = *vm_get_record();
        Expect("uses of a channel that is not open", r.bad_channel_uses, 0u);
        Expect("open channels", r.open_channels, ModelOpenChannels());
        Expect("device lists not released", r.lists - r.list_releases, 0u);
        Expect("Connected", Connected() != 0, state_ != State::Idle);
        Expect("write channel open", WriteHandle() != nullptr, write_);
        Expect("read channel open", ReadHandle() != nullptr, read_);
    }

    bool Usable() const { return state_ == State::Ready || state_ == State::Unconfirmed; }
    bool Alive() const { return plugged_ && openedGeneration_ == generation_; }

    // ---- the module as the model sees it ---------------------------------
    // The reply that reaches the library for @p request, or none. Applies
    // what the request does to the module (a relay switch).
    // @p noise is a copy of the module that stands for its noise generator
    // through one call, which may send the module two requests.
    Reply Answer(const unsigned char *request, vm_module &noise)
    {
        const vm_fault fault = vm_device(0)->fault;
        coverage_.faultExchanges[fault]++;
        if (!Alive())
            return {};
        if (fault == VM_FAULT_FAIL_WRITE || fault == VM_FAULT_SILENT)
            return {}; // the module never hears it, or never answers
        if (fault == VM_FAULT_GARBAGE) {
            // Noise, from the module's own generator.
            Reply reply(REPORT_SIZE);
            vm_module_answer(&noise, request, reply.data());
            return reply;
        }
        Reply reply(REPORT_SIZE, 0);
        const unsigned char code = request[1];
        reply[1] = code;
        switch (code) {
        case 0x82:
            reply[2] = static_cast<unsigned char>(serialCount_ >= 0 ? serialCount_ : serial_.size());
            std::copy(serial_.begin(), serial_.end(), reply.begin() + 3);
            break;
        case 0x84:
            relay_[request[2]] = request[3];
            reply[2] = 1;
            break;
        case 0x85:
            reply[2] = request[2];
            reply[3] = relay_[request[2]];
            break;
        case 0x88:
            reply[2] = fault == VM_FAULT_BAD_SIGNATURE ? 0x52 : 0x53;
            break;
        case 0x89:
            reply[2] = version_;
            break;
        }
        if (fault == VM_FAULT_OTHER_CODE)
            reply[1] ^= 1;
        // The module has acted; the reply is lost (a failed read) or comes
        // after the read gave up (late, and then thrown away).
        if (fault == VM_FAULT_LATE || fault == VM_FAULT_FAIL_READ)
            return {};
        return reply;
    }

    // The kind of a request or reply: its code and, for a relay reading,
    // the relay's index; 0 for none of the module's.
    static unsigned char KindOf(const Reply &r)
    {
        switch (r[1]) {
        case 0x82: return 1;
        case 0x84: return 2;
        case 0x85: return r[2] == 0 ? 3 : r[2] == 1 ? 4 : 0;
        case 0x88: return 5;
        case 0x89: return 6;
        default: return 0;
        }
    }

    // Replies still to come, by kind, oldest first: at most four are kept.
    void Mark(unsigned char kind)
    {
        if (record_.size() == 4)
            record_.pop_front();
        record_.push_back(kind);
    }

    // What one exchange of the library does: the reply it reads (all zero
    // when none), with the writes and reads it makes. Anything outstanding
    // is caught up first: a request that changes nothing, of a kind not
    // outstanding (version, identify, serial, relay 1, relay 2 in that
    // order), read until a reply of its kind comes. If none comes, its kind
    // is outstanding too and the call sends nothing more. A request's kind
    // is outstanding from before it is sent until a reply is read.
    struct Traffic {
        Reply seen = Reply(REPORT_SIZE, 0);
        unsigned writes = 0, reads = 0;
        bool sent = false; // the request itself went out
    };
    Traffic Exchange(const Reply &request)
    {
        Traffic t;
        vm_module noise = *vm_device(0);
        const vm_fault fault = vm_device(0)->fault;
        if (!record_.empty()) {
            static const unsigned char kProbes[][2] = {{0x89, 0}, {0x88, 0}, {0x82, 0}, {0x85, 0}, {0x85, 1}};
            Reply probe;
            for (const auto &p : kProbes) {
                probe = Request(p[0], p[1]);
                if (std::find(record_.begin(), record_.end(), KindOf(probe)) == record_.end())
                    break;
            }
            Mark(KindOf(probe));
            coverage_.catchUps++;
            t.writes++;
            if (!Alive() || fault == VM_FAULT_FAIL_WRITE)
                return t;
            const Reply answer = Answer(probe.data(), noise);
            t.reads++;
            if (fault == VM_FAULT_FAIL_READ)
                return t; // the answer is lost with the failed read
            if (answer.empty() || KindOf(answer) != KindOf(probe)) {
                if (!answer.empty())
                    t.reads++; // read on, and time out
                return t;
            }
            record_.clear();
        }
        t.writes++;
        t.reads++;
        t.sent = true;
        Mark(KindOf(request));
        const Reply reply = Answer(request.data(), noise);
        if (!reply.empty()) {
            t.seen = reply;
            record_.clear();
        }
        return t;
    }

    static Reply Request(unsigned char code, unsigned char p2 = 0, unsigned char p3 = 0)
    {
        Reply request(REPORT_SIZE, 0);
        request[1] = code;
        request[2] = p2;
        request[3] = p3;
        return request;
    }

    // One command against the model: the guard decides whether there is an
    // exchange; @p decode turns the expected reply (all zero when none came)
    // into the expected result.
    template <typename Call, typename Decode>
    void Command(int index, bool argumentsValid, const Reply &request, Call call, Decode decode)
    {
        coverage_.stateCalls[static_cast<int>(state_)]++;
        const vm_record before = *vm_get_record();
        const bool exchange = Usable() && argumentsValid;
        unsigned char want = 0;
        Traffic traffic;
        if (exchange) {
            traffic = Exchange(request);
            want = decode(traffic.seen);
        }
        const unsigned char got = call();
        const vm_record &after = *vm_get_record();
        Expect("result", got, want);
        if (got != 0)
            coverage_.successes[index]++;
        if (exchange) {
            Expect("writes of one exchange", after.writes - before.writes, traffic.writes);
            Expect("reads of one exchange", after.reads - before.reads, traffic.reads);
            if (Alive() && traffic.sent)
                Expect("request sent", std::memcmp(after.last_request, request.data(), REPORT_SIZE), 0);
        } else {
            Expect("writes without a usable connection", after.writes - before.writes, 0u);
            Expect("reads without a usable connection", after.reads - before.reads, 0u);
            Expect("discards without a usable connection", after.discards - before.discards, 0u);
        }
        what_ << " in " << Name(state_) << " -> " << +got;
    }

    // ---- calls -----------------------------------------------------------
    void Connect()
    {
        what_ << "PRL_Connect()";
        coverage_.stateCalls[static_cast<int>(state_)]++;
        // Everything open is closed first, whatever the state.
        state_ = State::Idle;
        write_ = read_ = false;
        unsigned char want = 0;
        if (Found()) {
            state_ = State::Incomplete;
            if (!(moduleFlags_ & (VM_IF_DETAIL_TINY | VM_IF_DETAIL_FAILS | VM_IF_OPEN_FAILS))) {
                const vm_fault fault = vm_device(0)->fault;
                write_ = fault != VM_FAULT_FAIL_OPEN_WRITE;
                read_ = fault != VM_FAULT_FAIL_OPEN_READ;
                openedGeneration_ = generation_;
            }
            if (write_ && read_) {
                const Reply reply = Exchange(Request(0x88)).seen;
                const bool identified = reply[1] == 0x88 && reply[2] == 0x53;
                state_ = identified ? State::Ready : State::Unconfirmed;
                want = identified;
            }
        }
        const unsigned char got = PRL_Connect();
        Expect("PRL_Connect", got, want);
        if (got)
            coverage_.successes[0]++;
        what_ << " -> " << +got << ", now " << Name(state_);
    }

    // The walk of the present list: does it reach the module?
    bool Found() const
    {
        if (noList_)
            return false;
        for (Other o : others_)
            if (o == Other::PropertyFails || o == Other::EnumFails)
                return false; // either ends the whole search
        return plugged_;
    }

    void Disconnect()
    {
        what_ << "PRL_Disconnect() in " << Name(state_);
        coverage_.stateCalls[static_cast<int>(state_)]++;
        const vm_record before = *vm_get_record();
        const bool usable = Usable();
        const unsigned char got = PRL_Disconnect();
        Expect("PRL_Disconnect", got, static_cast<unsigned char>(usable));
        if (usable) {
            state_ = State::Idle;
            write_ = read_ = false;
            coverage_.successes[1]++;
        } else {
            Expect("closes of a disconnect that failed", vm_get_record()->closes - before.closes, 0u);
        }
        Expect("I/O of a disconnect", vm_get_record()->writes - before.writes, 0u);
        what_ << " -> " << +got;
    }

    void Serial()
    {
        const bool null = Pick(10) == 0;
        what_ << "PRL_GetSerialNumber(" << (null ? "null" : "buffer") << ")";
        // The promised 62 bytes, then a guard band that must stay as it is.
        unsigned char buffer[PRL_SERIAL_MAX + 8];
        for (size_t i = 0; i < sizeof buffer; i++)
            buffer[i] = static_cast<unsigned char>(0x5A + i);
        unsigned char before[sizeof buffer];
        std::memcpy(before, buffer, sizeof buffer);
        Reply seen;
        Command(2, !null, Request(0x82), [&] { return PRL_GetSerialNumber(null ? nullptr : buffer); },
                [&](const Reply &reply) -> unsigned char {
                    seen = reply;
                    if (reply[1] != 0x82)
                        return 0;
                    return reply[2] > PRL_SERIAL_MAX ? PRL_SERIAL_MAX : reply[2];
                });
        const size_t n = seen.empty() || seen[1] != 0x82 ? 0 : std::min<size_t>(seen[2], PRL_SERIAL_MAX);
        for (size_t i = 0; i < sizeof buffer; i++) {
            const unsigned char want = i < n ? seen[3 + i] : before[i];
            if (buffer[i] != want) {
                Expect("serial destination byte", static_cast<int>(i), -1);
                break;
            }
        }
    }

    void Version()
    {
        what_ << "PRL_GetVersion()";
        Command(3, true, Request(0x89), [] { return PRL_GetVersion(); },
                [](const Reply &reply) -> unsigned char { return reply[1] == 0x89 ? reply[2] : 0; });
    }

    unsigned char RelayArgument() { return Pick(5) ? static_cast<unsigned char>(1 + Pick(2)) : Byte(); }

    void Read()
    {
        const unsigned char relay = RelayArgument();
        what_ << "PRL_ReadRele(" << +relay << ")";
        const unsigned char index = static_cast<unsigned char>(relay - 1);
        Command(4, relay == 1 || relay == 2, Request(0x85, index), [&] { return PRL_ReadRele(relay); },
                [&](const Reply &reply) -> unsigned char {
                    if (reply[1] != 0x85 || reply[2] != index || reply[3] > 1)
                        return RELAY_ERROR;
                    return reply[3] ? RELAY_ON : RELAY_OFF;
                });
    }

    void Write()
    {
        const unsigned char relay = RelayArgument();
        const unsigned char state = Pick(5) ? static_cast<unsigned char>(Pick(2)) : Byte();
        what_ << "PRL_WriteRele(" << +relay << "," << +state << ")";
        Command(5, (relay == 1 || relay == 2) && state <= 1,
                Request(0x84, static_cast<unsigned char>(relay - 1), state),
                [&] { return PRL_WriteRele(relay, state); },
                [](const Reply &reply) -> unsigned char { return reply[1] == 0x84 && reply[2] == 1; });
    }

    // ---- the machine -----------------------------------------------------
    void SetFault(vm_fault fault)
    {
        vm_device(0)->fault = fault;
        what_ << "fault " << vm_fault_name(fault);
    }

    void Unplug()
    {
        vm_device(0)->plugged = 0;
        plugged_ = false;
        what_ << "unplug";
    }

    // A replug is a new device: channels opened before it stay dead.
    void Replug()
    {
        vm_device(0)->plugged = 1;
        vm_device(0)->generation = ++generation_;
        plugged_ = true;
        record_.clear(); // a module plugged in anew owes no replies
        what_ << "replug";
    }

    // The module goes quiet for several calls, then answers again: the first
    // call after that must work, however long the spell was.
    void SilentSpell()
    {
        const unsigned calls = 2 + Pick(10);
        what_ << "silent spell of " << calls << " calls:";
        const vm_fault before = vm_device(0)->fault;
        vm_device(0)->fault = VM_FAULT_SILENT;
        for (unsigned i = 0; i < calls && failure_.empty(); i++)
            Pick(2) ? Version() : Read();
        vm_device(0)->fault = VM_FAULT_NONE;
        what_ << "; answers again:";
        const bool answering = Usable() && Alive();
        Version();
        coverage_.spells++;
        if (answering) {
            Expect("outstanding after the first call the module answered", record_.size(), std::size_t{0});
            coverage_.recoveries++;
        }
        vm_device(0)->fault = before;
    }

    // Another program's holder is killed between its request and its reply:
    // the module acts on the request and its reply reaches every read
    // channel, the lock is free again, and the kind is left outstanding.
    void KilledPeer()
    {
        what_ << "a holder elsewhere killed mid-exchange";
        if (!record_.empty() || !Alive())
            return; // a holder would have caught up first; nothing to kill
        const vm_fault fault = vm_device(0)->fault;
        if (fault == VM_FAULT_FAIL_OPEN_WRITE || fault == VM_FAULT_FAIL_OPEN_READ)
            return; // the peer could not have opened it either
        const char *path = vm_device_path(0);
        prl_channel write = prl_dev_open(path, PRL_ACCESS_WRITE);
        prl_lock lock = prl_dev_lock_open(path);
        if (write == nullptr || lock == nullptr || prl_dev_lock_take(lock, 0) != PRL_IO_OK) {
            Expect("peer could open and lock the module", 0, 1);
            prl_dev_lock_close(lock);
            prl_dev_close(write);
            return;
        }
        const Reply request = Pick(2) ? Request(0x84, static_cast<unsigned char>(Pick(2)),
                                                static_cast<unsigned char>(Pick(2)))
                                      : Request(0x85, static_cast<unsigned char>(Pick(2)));
        prl_lock_shared *shared = prl_dev_lock_shared(lock);
        shared->exchanges++;
        shared->outstanding = KindOf(request); // the record was empty
        prl_dev_lock_publish(lock);
        vm_module noise = *vm_device(0);
        (void)Answer(request.data(), noise); // the module acts on it
        prl_dev_write(write, request.data());
        prl_dev_lock_close(lock); // death gives the lock back and closes
        prl_dev_close(write);
        Mark(KindOf(request));
        coverage_.kills++;
    }

    void ChangeModule()
    {
        vm_module &m = *vm_device(0);
        version_ = Pick(4) ? Byte() : 0;
        serial_.assign(Pick(PRL_SERIAL_MAX + 1), 0);
        for (unsigned char &c : serial_)
            c = Pick(8) ? static_cast<unsigned char>(0x21 + Pick(94)) : Byte();
        serialCount_ = Pick(3) ? -1 : static_cast<int>(Byte());
        m.version = version_;
        std::memset(m.serial, 0, sizeof m.serial);
        std::memcpy(m.serial, serial_.data(), serial_.size());
        m.serial_length = static_cast<unsigned char>(serial_.size());
        m.serial_count = serialCount_;
        what_ << "module version " << +version_ << ", serial of " << serial_.size()
              << " bytes, count " << serialCount_;
    }

    // A new list: other interfaces before the module, which may end the walk
    // early, and flags of the module's own entry; rarely no list at all.
    void ScriptList()
    {
        static const char kPlain[] = "HID\\VID_045E&PID_07A5&REV_0100\0HID\\VID_04D8&PID_003F\0";
        std::string longMatching("HID\\VID_04D8&PID_003F", 22);
        longMatching.resize(2041, 'x');
        others_.clear();
        moduleFlags_ = 0;
        noList_ = Pick(20) == 0;
        if (noList_) {
            vm_script_no_list();
            what_ << "no device list";
            return;
        }
        vm_script_begin();
        const unsigned count = Pick(4);
        for (unsigned i = 0; i < count; i++) {
            // Failures that end the walk are rarer than devices passed over.
            Other o = static_cast<Other>(Pick(static_cast<unsigned>(Other::Count)));
            if (o == Other::PropertyFails || o == Other::EnumFails)
                o = Pick(3) ? Other::Plain : o;
            others_.push_back(o);
            switch (o) {
            case Other::Plain: vm_script_interface(kPlain, sizeof kPlain, 0); break;
            case Other::LongMatching:
                vm_script_interface(longMatching.data(), static_cast<uint32_t>(longMatching.size()), 0);
                break;
            case Other::NoProperty: vm_script_interface("", 0, 0); break;
            case Other::PropertyFails: vm_script_interface(kPlain, sizeof kPlain, VM_IF_PROPERTY_FAILS); break;
            case Other::EnumFails: vm_script_interface(kPlain, sizeof kPlain, VM_IF_ENUM_FAILS); break;
            case Other::Count: break;
            }
        }
        static const unsigned kModuleFlags[] = {VM_IF_OPEN_FAILS, VM_IF_DETAIL_FAILS, VM_IF_DETAIL_TINY};
        if (Pick(4) == 0)
            moduleFlags_ = kModuleFlags[Pick(3)];
        vm_script_module(0, moduleFlags_);
        what_ << "list of " << count << " other interfaces, module flags " << moduleFlags_;
    }

    std::mt19937 random_;
    Coverage &coverage_;
    std::ostringstream what_;
    std::string failure_;

    // The model.
    State state_ = State::Idle;
    bool write_ = false, read_ = false;
    uint32_t openedGeneration_ = 0;
    // The machine, as the test set it.
    bool plugged_ = true;
    uint32_t generation_ = 0;
    std::deque<unsigned char> record_; // replies still to come, by kind
    unsigned char relay_[2] = {0, 0};
    unsigned char version_ = 1;
    std::vector<unsigned char> serial_{'V', 'M', '-', '0', '0', '0', '1'};
    int serialCount_ = -1;
    std::vector<Other> others_;
    unsigned moduleFlags_ = 0;
    bool noList_ = false;
};

TEST(Model, RandomCallsAndFaults)
{
    const uint32_t seed = SeedFromEnvironment();
    std::printf("model seed %lu (set PURLANE_MODEL_SEED to change it)\n", static_cast<unsigned long>(seed));
    Coverage coverage;
    for (int s = 0; s < kSequences; s++) {
        Sequence sequence(seed + static_cast<uint32_t>(s), coverage);
        std::deque<std::string> history;
        for (int step = 1; step <= kSteps; step++) {
            std::string what, failure;
            const bool ok = sequence.Step(what, failure);
            history.push_back(std::to_string(step) + ": " + what);
            if (history.size() > 12)
                history.pop_front();
            if (!ok) {
                std::string steps;
                for (const std::string &h : history)
                    steps += "  " + h + "\n";
                FAIL() << "PURLANE_MODEL_SEED=" << seed << ", sequence " << s << ", step " << step
                       << ": " << failure << "\nlast steps:\n" << steps;
            }
        }
    }

    // The walk must have visited every state, met every fault in an
    // exchange and seen every call succeed; otherwise it tested less than
    // it claims.
    for (int st = 0; st < 4; st++)
        EXPECT_GT(coverage.stateCalls[st], 100u) << Name(static_cast<State>(st));
    for (int f = 0; f < VM_FAULT_COUNT; f++)
        EXPECT_GT(coverage.faultExchanges[f], 20u) << vm_fault_name(static_cast<vm_fault>(f));
    EXPECT_GT(coverage.catchUps, 1000u);
    EXPECT_GT(coverage.spells, 500u);
    EXPECT_GT(coverage.recoveries, 100u);
    EXPECT_GT(coverage.kills, 150u);
    const char *calls[] = {"connect", "disconnect", "serial", "version", "read", "write"};
    for (int c = 0; c < 6; c++)
        EXPECT_GT(coverage.successes[c], 100u) << calls[c];
}

} // namespace
