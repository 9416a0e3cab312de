// The exchanges: the bytes each command sends, the replies each accepts, and
// what happens when the read fails, times out or finds a report waiting.
#include <cstring>

#include "fixture.h"

namespace {

// Pairs a name, printed with each failure, with a function that runs one library command on fixed
// arguments and returns its raw result, so the failure tests can loop over every command alike.
struct Command {
    const char *name;
    unsigned char (*run)();
};

// Gives PRL_GetSerialNumber the argument-free shape Command needs by lending it a local buffer of
// PRL_SERIAL_MAX bytes; only the returned count is kept.
unsigned char Serial()
{
    unsigned char d[PRL_SERIAL_MAX];
    return PRL_GetSerialNumber(d);
}

// Every failure test below expects 0 from each of these entries, the relay reads included.
const Command kCommands[] = {
    {"GetVersion", [] { return PRL_GetVersion(); }},
    {"GetSerialNumber", Serial},
    {"ReadRele1", [] { return PRL_ReadRele(1); }},
    {"ReadRele2", [] { return PRL_ReadRele(2); }},
    {"WriteRele1On", [] { return PRL_WriteRele(1, 1); }},
    {"WriteRele2Off", [] { return PRL_WriteRele(2, 0); }},
    {"Identify", [] { return IdentifyModule(); }},
};

// A request puts 0 in byte 0, the command code in byte 1, the zero-based relay index in byte 2
// (relay 1 sends 0, relay 2 sends 1) and the wanted state in byte 3.
TEST_F(Library, RequestBytes)
{
    struct Row {
        unsigned char (*run)();
        Report request;
    } rows[] = {
        {[] { return PRL_WriteRele(1, 1); }, MakeReport({0, 0x84, 0, 1})},
        {[] { return PRL_WriteRele(1, 0); }, MakeReport({0, 0x84, 0, 0})},
        {[] { return PRL_WriteRele(2, 1); }, MakeReport({0, 0x84, 1, 1})},
        {[] { return PRL_ReadRele(1); }, MakeReport({0, 0x85, 0})},
        {[] { return PRL_ReadRele(2); }, MakeReport({0, 0x85, 1})},
        {[] { return PRL_GetVersion(); }, MakeReport({0, 0x89})},
        {Serial, MakeReport({0, 0x82})},
        {[] { return IdentifyModule(); }, MakeReport({0, 0x88})},
    };
    // The commands reach the device only over a usable connection, so the fixture connects first.
    Reach(State::Ready);
    for (const Row &row : rows) {
        row.run();
        // The whole REPORT_SIZE-byte request is compared, so stray trailing bytes would fail the
        // check too.
        Report sent(record().last_request, record().last_request + REPORT_SIZE);
        EXPECT_EQ(sent, row.request);
    }
}

// One reply fed to one command, and the result that command must decode from it; what names the
// case in output and in the generated test name.
struct Acceptance {
    const char *what;
    unsigned char (*run)();
    Report reply;
    unsigned char expected;
};

// Makes gtest print a parameter by its description rather than as raw bytes.
void PrintTo(const Acceptance &a, std::ostream *os) { *os << a.what; }

class Replies : public Library, public ::testing::WithParamInterface<Acceptance> {};

TEST_P(Replies, Decoded)
{
    Reach(State::Ready);
    // The command's read gets this report as its reply.
    ReplyWith(GetParam().reply);
    EXPECT_EQ(GetParam().run(), GetParam().expected);
    // The counter runs from the fixture's start, so the read that Reach made while connecting is
    // counted too.
    EXPECT_EQ(record().reads, 2u) << "one read for the identification, one for the command";
}

unsigned char Version() { return PRL_GetVersion(); }
unsigned char Relay1() { return PRL_ReadRele(1); }
unsigned char Relay2() { return PRL_ReadRele(2); }
unsigned char Switch1On() { return PRL_WriteRele(1, 1); }
unsigned char Switch2Off() { return PRL_WriteRele(2, 0); }
unsigned char Identify() { return IdentifyModule(); }

// The cases pin down the decoding. Byte 1 must echo the request code, and byte 0 is never checked.
// A version is byte 2 as it stands, so version 0 cannot be told from a failure. A switch succeeds
// only when byte 2 is exactly 1, whatever the relay. A reading needs byte 2 to equal the requested
// index and byte 3 to be 0 or 1. Identify needs 0x53 exactly.
INSTANTIATE_TEST_SUITE_P(
    EachCommand, Replies,
    ::testing::Values(
        Acceptance{"version 7", Version, MakeReport({0, 0x89, 7}), 7},
        Acceptance{"version 0", Version, MakeReport({0, 0x89, 0}), 0},
        Acceptance{"version 255", Version, MakeReport({0, 0x89, 255}), 255},
        Acceptance{"version, other code", Version, MakeReport({0, 0x88, 7}), 0},
        Acceptance{"version, report id ignored", Version, MakeReport({9, 0x89, 3}), 3},
        Acceptance{"switch, confirmed, rest ignored", Switch1On, MakeReport({0, 0x84, 1, 0xEE, 0xFF}), 1},
        Acceptance{"switch, index not compared", Switch2Off, MakeReport({0, 0x84, 1, 0}), 1},
        Acceptance{"switch, byte 2 is 0", Switch1On, MakeReport({0, 0x84, 0, 1}), 0},
        Acceptance{"switch, byte 2 is 2", Switch1On, MakeReport({0, 0x84, 2}), 0},
        Acceptance{"switch, other code", Switch1On, MakeReport({0, 0x85, 1}), 0},
        Acceptance{"relay 2 on", Relay2, MakeReport({0, 0x85, 1, 1}), RELAY_ON},
        Acceptance{"relay 2 off", Relay2, MakeReport({0, 0x85, 1, 0}), RELAY_OFF},
        Acceptance{"relay 2, other relay's index", Relay2, MakeReport({0, 0x85, 0, 1}), RELAY_ERROR},
        Acceptance{"relay 2, state 2", Relay2, MakeReport({0, 0x85, 1, 2}), RELAY_ERROR},
        Acceptance{"relay 2, state 255", Relay2, MakeReport({0, 0x85, 1, 255}), RELAY_ERROR},
        Acceptance{"relay 1 on", Relay1, MakeReport({0, 0x85, 0, 1}), RELAY_ON},
        Acceptance{"relay 1, other code", Relay1, MakeReport({0, 0x84, 0, 1}), RELAY_ERROR},
        Acceptance{"identify", Identify, MakeReport({0, 0x88, 0x53}), 1},
        Acceptance{"identify 0x52", Identify, MakeReport({0, 0x88, 0x52}), 0},
        Acceptance{"identify 0x54", Identify, MakeReport({0, 0x88, 0x54}), 0},
        Acceptance{"identify 0x00", Identify, MakeReport({0, 0x88, 0x00}), 0},
        Acceptance{"identify, other code", Identify, MakeReport({0, 0x89, 0x53}), 0}),
    [](const auto &info) {
        // Parameter names may hold only letters, digits and underscores, so "version, other code"
        // becomes "version__other_code".
        std::string n = info.param.what;
        for (char &c : n)
            if (!isalnum((unsigned char)c))
                c = '_';
        return n;
    });

// The count byte may claim more than the 62 bytes a reply holds: the copy
// stops at 62 and the result says what was copied.
TEST_F(Library, SerialNumberCounts)
{
    Reach(State::Ready);
    // The counts cover empty, inside the limit, exactly 62, one past it and the largest byte.
    for (int count : {0, 8, 31, 62, 63, 255}) {
        SCOPED_TRACE(count);
        Report reply = MakeReport({0, 0x82, count});
        // Each byte gets a distinct value, 0xA0 plus its position, so a copy from the wrong offset
        // shows: reply[3], which is 0xA3, must land in dest[0].
        for (int i = 3; i < REPORT_SIZE; i++)
            reply[i] = (unsigned char)(0xA0 + i);
        ReplyWith(reply);
        // Exactly 62 bytes, so AddressSanitizer sees any write past them.
        std::vector<unsigned char> dest(PRL_SERIAL_MAX, 0x11);
        unsigned char n = PRL_GetSerialNumber(dest.data());
        // The count clamps to 62: 255 gives 62 and 31 gives 31.
        unsigned expected = count < 62 ? count : 62;
        ASSERT_EQ(n, expected);
        // Bytes past the copied count must still hold the 0x11 filler.
        for (unsigned i = 0; i < PRL_SERIAL_MAX; i++)
            ASSERT_EQ(dest[i], i < expected ? reply[3 + i] : 0x11) << "byte " << i;
    }
}

TEST_F(Library, SerialNumberWithOtherCodeWritesNothing)
{
    Reach(State::Ready);
    // The reply carries a count and data, but its code is 0x89, not 0x82, so nothing may be
    // copied.
    ReplyWith(MakeReport({0, 0x89, 8, 1, 2, 3}));
    unsigned char dest[PRL_SERIAL_MAX];
    memset(dest, 0x11, sizeof dest);
    EXPECT_EQ(PRL_GetSerialNumber(dest), 0);
    for (unsigned char b : dest)
        ASSERT_EQ(b, 0x11);
}

// A failed read leaves the reply all zero: every command fails, once.
TEST_F(Library, FailedReadFailsEveryCommandWithoutRetry)
{
    Reach(State::Ready);
    module().fault = VM_FAULT_FAIL_READ;
    for (const Command &c : kCommands) {
        // Both counters are taken before each command, so each check covers one command alone.
        unsigned writes = record().writes, reads = record().reads;
        EXPECT_EQ(c.run(), 0) << c.name;
        // A failed read must not be retried: exactly one write and one read.
        EXPECT_EQ(record().writes, writes + 1) << c.name;
        EXPECT_EQ(record().reads, reads + 1) << c.name;
    }
    // Failed exchanges leave the connection state as it was.
    EXPECT_EQ(CurrentState(), State::Ready);
}

// A write that fails is not judged: the read is still made, and the reply
// (none comes) decides.
TEST_F(Library, FailedWriteStillReads)
{
    Reach(State::Ready);
    module().fault = VM_FAULT_FAIL_WRITE;
    EXPECT_EQ(PRL_GetVersion(), 0);
    // Two reads: one made while connecting and one by this command, although its write failed.
    EXPECT_EQ(record().reads, 2u);
}

TEST_F(Library, GarbageAndOtherCodesFailEveryCommand)
{
    Reach(State::Ready);
    for (vm_fault fault : {VM_FAULT_GARBAGE, VM_FAULT_OTHER_CODE}) {
        module().fault = fault;
        for (const Command &c : kCommands)
            EXPECT_EQ(c.run(), 0) << c.name << " with " << vm_fault_name(fault);
    }
}

// Without a timeout before it, an exchange discards nothing: a report that
// was already waiting is taken as the reply.
TEST_F(Library, WaitingReportIsTakenAsTheReply)
{
    Reach(State::Ready);
    // This report sits ahead of the module's own answer. The first call reads 42, and its own
    // answer, version 1, is left to be read by the second call.
    vm_queue_input(MakeReport({0, 0x89, 42}).data());
    EXPECT_EQ(PRL_GetVersion(), 42);
    EXPECT_EQ(PRL_GetVersion(), 1) << "the module's own answer to the first request";
    EXPECT_EQ(record().discards, 0u);
}

TEST_F(Library, SilentModuleFailsEveryCommand)
{
    Reach(State::Ready);
    module().fault = VM_FAULT_SILENT;
    for (const Command &c : kCommands)
        EXPECT_EQ(c.run(), 0) << c.name;
    EXPECT_EQ(CurrentState(), State::Ready);
}

// A reply that comes after its read gave up must not pass for the answer to
// the next request.
TEST_F(Library, LateReplyDoesNotShiftLaterExchanges)
{
    Reach(State::Ready);
    // With version 9, the late reply can be told apart from the relay reading that follows it.
    module().version = 9;
    module().fault = VM_FAULT_LATE;
    EXPECT_EQ(PRL_GetVersion(), 0) << "timed out";
    module().fault = VM_FAULT_NONE;
    // A stale 0x89 reply would fail the code check here and give no RELAY_OFF.
    EXPECT_EQ(PRL_ReadRele(2), RELAY_OFF) << "the late version reply was taken instead";
    EXPECT_EQ(PRL_GetVersion(), 9);
    EXPECT_EQ(PRL_WriteRele(1, 1), 1);
    EXPECT_EQ(PRL_ReadRele(1), RELAY_ON);
    // Exactly one leftover report is thrown away, in a single discard.
    EXPECT_EQ(record().discarded_reports, 1u);
    EXPECT_EQ(record().discards, 1u) << "only the exchange after the timeout discards";
}

} // namespace
