// The connection state: the four states, what each call does in each, and
// the guard that keeps every call without a usable connection off the device.
#include "fixture.h"

namespace {

// What each connection state allows: whether commands exchange with the device, what
// PRL_Disconnect returns, and the state it leaves.
struct StateRow {
    State state;
    bool commandsExchange;     // the four command functions reach the device
    unsigned char disconnect;  // PRL_Disconnect's result
    State afterDisconnect;
};

// Prints a row by its state's name in gtest output.
void PrintTo(const StateRow &r, std::ostream *os) { *os << Name(r.state); }

class StateTable : public Library, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StateTable, CommandsAndDisconnect)
{
    const StateRow row = GetParam();
    Reach(row.state);
    unsigned char serial[PRL_SERIAL_MAX] = {};

    struct Call {
        const char *name;
        // The buffer is passed through so GetSerialNumber has a destination; the other calls
        // ignore it.
        unsigned char (*run)(unsigned char *);
        // The result each call gives against the fixture's default module: version 1, a serial
        // count of 7, relay 1 off and a confirmed switch.
        unsigned char success;
    } calls[] = {
        {"GetVersion", [](unsigned char *) { return PRL_GetVersion(); }, 1},
        {"GetSerialNumber", [](unsigned char *d) { return PRL_GetSerialNumber(d); }, 7},
        {"ReadRele", [](unsigned char *) { return PRL_ReadRele(1); }, RELAY_OFF},
        {"WriteRele", [](unsigned char *) { return PRL_WriteRele(2, 1); }, 1},
    };
    // The counters are taken per call, so each call is checked for exactly one write and one read,
    // or none.
    for (const Call &c : calls) {
        unsigned writes = record().writes, reads = record().reads;
        unsigned char result = c.run(serial);
        SCOPED_TRACE(c.name);
        if (row.commandsExchange) {
            EXPECT_EQ(result, c.success);
            EXPECT_EQ(record().writes, writes + 1);
            EXPECT_EQ(record().reads, reads + 1);
        } else {
            // Without a usable connection every call returns 0 and touches no channel.
            EXPECT_EQ(result, 0);
            EXPECT_EQ(record().writes, writes);
            EXPECT_EQ(record().reads, reads);
        }
    }

    unsigned closes = record().closes;
    EXPECT_EQ(PRL_Disconnect(), row.disconnect);
    EXPECT_EQ(CurrentState(), row.afterDisconnect);
    // A successful disconnect closes two channels, the write and the read; a refused one closes
    // none.
    EXPECT_EQ(record().closes, closes + (row.disconnect ? 2u : 0u));
    EXPECT_EQ(PRL_Disconnect(), 0) << "a second disconnect finds nothing to close";
}

// Ready and Unconfirmed exchange, and disconnect to Idle. Idle and Incomplete refuse both, and
// Incomplete stays Incomplete after a disconnect.
INSTANTIATE_TEST_SUITE_P(
    EachState, StateTable,
    ::testing::Values(StateRow{State::Idle, false, 0, State::Idle},
                      StateRow{State::Ready, true, 1, State::Idle},
                      StateRow{State::Unconfirmed, true, 1, State::Idle},
                      StateRow{State::Incomplete, false, 0, State::Incomplete}),
    [](const auto &info) { return std::string(Name(info.param.state)); });

// PRL_Connect leads from every state through Idle: whatever is open is closed
// before the search, also a single channel left by a failed connect.
TEST_P(StateTable, ConnectClosesEverythingFirst)
{
    Reach(GetParam().state);
    // Counts the handles the state holds now: 0 in Idle, 2 when both are open, and 1 for a connect
    // that opened only one channel.
    unsigned held = (WriteHandle() != nullptr) + (ReadHandle() != nullptr);
    unsigned closes = record().closes;
    // With the module unplugged the search fails, so each close counted comes from the old
    // handles.
    module().plugged = 0;
    EXPECT_EQ(PRL_Connect(), 0);
    EXPECT_EQ(record().closes, closes + held);
    EXPECT_EQ(CurrentState(), State::Idle);
}

TEST_F(Library, ConnectWhileReadyOpensNewChannels)
{
    Reach(State::Ready);
    prl_channel oldWrite = WriteHandle(), oldRead = ReadHandle();
    EXPECT_EQ(PRL_Connect(), 1);
    // Only the old pair is closed, and each channel kind has been opened twice: once by Reach and
    // once now.
    EXPECT_EQ(record().closes, 2u);
    EXPECT_EQ(record().write_opens, 2u);
    EXPECT_EQ(record().read_opens, 2u);
    EXPECT_NE(WriteHandle(), oldWrite);
    EXPECT_NE(ReadHandle(), oldRead);
    EXPECT_EQ(PRL_GetVersion(), 1);
}

TEST_F(Library, ModulePulledOutWhileReady)
{
    Reach(State::Ready);
    // The handles stay open but no longer reach a module.
    module().plugged = 0;
    unsigned char serial[PRL_SERIAL_MAX];
    EXPECT_EQ(PRL_GetVersion(), 0);
    EXPECT_EQ(PRL_GetSerialNumber(serial), 0);
    EXPECT_EQ(PRL_ReadRele(1), RELAY_ERROR);
    EXPECT_EQ(PRL_WriteRele(1, 1), 0);
    EXPECT_EQ(CurrentState(), State::Ready) << "a failing exchange changes no state";
    // Disconnect goes by the state, not by the device, so it still succeeds from Ready.
    EXPECT_EQ(PRL_Disconnect(), 1);
    EXPECT_EQ(CurrentState(), State::Idle);
}

// Every (relay, state) pair: exactly (1,0), (1,1), (2,0), (2,1) reach the module.
TEST_F(Library, WriteReleArgumentGuard)
{
    Reach(State::Ready);
    int reached = 0;
    // All 65536 pairs are tried; ASSERT stops at the first mismatch instead of reporting
    // thousands.
    for (int relay = 0; relay < 256; relay++) {
        for (int state = 0; state < 256; state++) {
            unsigned writes = record().writes;
            unsigned char result = PRL_WriteRele((unsigned char)relay, (unsigned char)state);
            bool valid = (relay == 1 || relay == 2) && state <= 1;
            ASSERT_EQ(result, valid ? 1 : 0) << relay << "," << state;
            ASSERT_EQ(record().writes - writes, valid ? 1u : 0u) << relay << "," << state;
            reached += valid;
        }
    }
    EXPECT_EQ(reached, 4);
    // The valid pairs run in order, so (1,1) comes after (1,0) and (2,1) after (2,0), leaving both
    // relays on.
    EXPECT_EQ(module().relay[0], 1);
    EXPECT_EQ(module().relay[1], 1);
}

TEST_F(Library, ReadReleAndSerialArgumentGuard)
{
    Reach(State::Ready);
    for (int relay = 0; relay < 256; relay++) {
        unsigned reads = record().reads;
        bool valid = relay == 1 || relay == 2;
        // A fresh fixture's relays are off, so each valid read gives RELAY_OFF after exactly one
        // read.
        ASSERT_EQ(PRL_ReadRele((unsigned char)relay), valid ? RELAY_OFF : RELAY_ERROR) << relay;
        ASSERT_EQ(record().reads - reads, valid ? 1u : 0u) << relay;
    }
    unsigned writes = record().writes;
    // A null destination is refused before any request is written.
    EXPECT_EQ(PRL_GetSerialNumber(nullptr), 0);
    EXPECT_EQ(record().writes, writes);
}

TEST_F(Library, LoadStateIsIdleWithoutIo)
{
    unsigned char serial[PRL_SERIAL_MAX];
    EXPECT_EQ(PRL_Disconnect(), 0);
    EXPECT_EQ(PRL_GetVersion(), 0);
    EXPECT_EQ(PRL_GetSerialNumber(serial), 0);
    EXPECT_EQ(PRL_ReadRele(1), RELAY_ERROR);
    EXPECT_EQ(PRL_WriteRele(1, 1), 0);
    // Before any PRL_Connect the library is Idle: no writes, no reads and no device lists.
    EXPECT_EQ(record().writes + record().reads + record().lists, 0u);
}

TEST_F(Library, ConnectSwitchReadDisconnectRoundTrip)
{
    ASSERT_EQ(PRL_Connect(), 1);
    EXPECT_EQ(PRL_WriteRele(2, 1), 1);
    EXPECT_EQ(PRL_ReadRele(2), RELAY_ON);
    EXPECT_EQ(PRL_ReadRele(1), RELAY_OFF);
    EXPECT_EQ(PRL_WriteRele(2, 0), 1);
    EXPECT_EQ(PRL_ReadRele(2), RELAY_OFF);
    EXPECT_EQ(PRL_Disconnect(), 1);
    // After the disconnect, reads are refused again.
    EXPECT_EQ(PRL_ReadRele(2), RELAY_ERROR);
}

} // namespace
