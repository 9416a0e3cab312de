#include "fixture.h"

Report MakeReport(std::initializer_list<int> bytes)
{
    Report r(REPORT_SIZE, 0);
    size_t i = 0;
    for (int b : bytes)
        r[i++] = static_cast<unsigned char>(b);
    return r;
}

State CurrentState()
{
    if (!Connected()) {
        EXPECT_TRUE(WriteHandle() == nullptr && ReadHandle() == nullptr) << "channels open while not connected";
        return State::Idle;
    }
    if (WriteHandle() == nullptr || ReadHandle() == nullptr)
        return State::Incomplete;
    // Ready and Unconfirmed differ only in what PRL_Connect returned; the
    // tests that need the difference compare that result.
    return State::Ready;
}

void Library::SetUp()
{
    FreshLibrary();
}

void Library::TearDown()
{
    // No channel was closed twice or used after it was closed, and the open
    // channels are exactly those the state holds.
    EXPECT_EQ(record().bad_channel_uses, 0u);
    unsigned held = (WriteHandle() != nullptr) + (ReadHandle() != nullptr);
    EXPECT_EQ(record().open_channels, held);
    EXPECT_EQ(record().lists, record().list_releases) << "a device list outlived its call";
}

void Library::ReplyWith(const Report &reply)
{
    module().fault = VM_FAULT_SILENT;
    vm_queue_input(reply.data());
}

void Library::Reach(State s)
{
    switch (s) {
    case State::Idle:
        break;
    case State::Ready:
        ASSERT_EQ(PRL_Connect(), 1);
        break;
    case State::Unconfirmed:
        module().fault = VM_FAULT_BAD_SIGNATURE;
        ASSERT_EQ(PRL_Connect(), 0);
        module().fault = VM_FAULT_NONE;
        ASSERT_TRUE(WriteHandle() && ReadHandle() && Connected());
        break;
    case State::Incomplete:
        module().fault = VM_FAULT_FAIL_OPEN_READ;
        ASSERT_EQ(PRL_Connect(), 0);
        module().fault = VM_FAULT_NONE;
        ASSERT_EQ(CurrentState(), State::Incomplete);
        break;
    }
}
