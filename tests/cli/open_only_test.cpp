// The tool's choice without --serial or --path, against the virtual boards
// in this process: with one board present, only that board is opened (once),
// and a second board is never opened at all before the tool refuses to guess.
#include <string>

#include <gtest/gtest.h>

#include "choose.h"
#include "fixture.h"
#include "purlane_modules.h"

namespace {

unsigned Opens()
{
    const vm_record &r = *vm_get_record();
    return r.write_opens + r.read_opens + r.feature_opens;
}

TEST(ChooseTheOnlyBoard, OpensOnlyThatBoardOnce)
{
    for (const unsigned relays : {0u, 4u}) { // the module, then a HID relay board
        FreshLibrary();
        if (relays) {
            ASSERT_EQ(vm_module_set_kind(vm_device(0), VM_KIND_HID_RELAY, relays), 1);
        }
        // what opening that one board by its path costs
        prl_module *raw = nullptr;
        const unsigned before = Opens();
        ASSERT_EQ(prl_open_path(vm_device_path(0), &raw), PRL_OK);
        prl_close(raw);
        const unsigned one_open = Opens() - before;

        const unsigned start = Opens();
        purlane::cli::Report report(true);
        purlane::Module module;
        EXPECT_EQ(purlane::cli::OpenModule({}, report, module), purlane::cli::kExitDone) << relays;
        EXPECT_TRUE(module) << relays;
        EXPECT_EQ(Opens() - start, one_open) << "relays " << relays;
    }
}

} // namespace
