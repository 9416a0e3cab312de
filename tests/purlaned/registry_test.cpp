// Naming modules and following them as they come, go and come back.
#include <gtest/gtest.h>

#include "names.hpp"
#include "registry.hpp"

using namespace purlaned;

namespace {

purlane::ModuleInfo Mod(std::string path, std::string serial, int status = PRL_OK, unsigned version = 1)
{
    purlane::ModuleInfo m;
    m.path = std::move(path);
    m.serial.assign(serial.begin(), serial.end());
    m.version = version;
    m.identified = status == PRL_OK;
    m.status = purlane::ToErrorCode(status);
    m.kind = PRL_KIND_PURLANE;
    m.relays = 2;
    return m;
}

// A HID relay board of @p relays.
purlane::ModuleInfo Hid(std::string path, std::string serial, unsigned relays)
{
    purlane::ModuleInfo m = Mod(std::move(path), std::move(serial), PRL_OK, 0);
    m.kind = PRL_KIND_HID_RELAY;
    m.relays = relays;
    return m;
}

// The changes as short lines, in order.
std::vector<std::string> Lines(const std::vector<Change> &changes)
{
    std::vector<std::string> out;
    for (const Change &c : changes) {
        switch (c.kind) {
        case Change::Kind::Added:
            out.push_back("added " + c.name + " at " + c.path);
            break;
        case Change::Kind::Returned:
            out.push_back("returned " + c.name + " at " + c.path);
            break;
        case Change::Kind::Gone:
            out.push_back("gone " + c.name);
            break;
        case Change::Kind::Unusable:
            out.push_back("unusable " + c.path);
            break;
        case Change::Kind::Forgotten:
            out.push_back("forgotten " + c.name);
            break;
        }
    }
    return out;
}

using Lst = std::vector<std::string>;

} // namespace

TEST(Registry, NamesBySerialWhenUsableElseByPath)
{
    Registry r;
    auto lines = Lines(r.Update({
        Mod("p1", "VM-1"),
        Mod("p2", "DUP"), Mod("p3", "DUP"),     // not unique among the present
        Mod("p4", ""),                          // empty
        Mod("p5", "A\x01"),                     // not printable
        Mod("p6", "bridge"),                    // the service's own level
        Mod("p7", "A B"), Mod("p8", "A_B"),     // unique, but not once made safe
        Mod("p9", "x/y"),                       // made safe
        Mod("p10", "path-vm_module_8"),         // cannot take the path name ...
        Mod("vm:module/8", ""),                 // ... of the module without a serial
    }));
    EXPECT_EQ(lines, (Lst{"added VM-1 at p1", "added path-p2 at p2", "added path-p3 at p3", "added path-p4 at p4",
                          "added path-p5 at p5", "added path-p6 at p6", "added path-p7 at p7",
                          "added path-p8 at p8", "added x_y at p9", "added serial-path-vm_module_8 at p10",
                          "added path-vm_module_8 at vm:module/8"}));
    ASSERT_TRUE(r.Find("x_y"));
    EXPECT_TRUE(r.Find("x_y")->serial_named);
    EXPECT_FALSE(r.Find("path-p2")->serial_named);
    EXPECT_EQ(r.Update({}).size(), 11u); // all gone
}

TEST(Registry, ModulesComeBackUnderTheirNames)
{
    Registry r;
    r.Update({Mod("p1", "S1"), Mod("p2", "")});
    EXPECT_EQ(Lines(r.Update({Mod("p2", "")})), (Lst{"gone S1"}));
    EXPECT_FALSE(r.Find("S1")->present);
    EXPECT_EQ(Lines(r.Update({Mod("p2", "")})), Lst{}); // nothing changed

    // Named after its serial number: back at any path.
    EXPECT_EQ(Lines(r.Update({Mod("p2", ""), Mod("p9", "S1", PRL_OK, 4)})), (Lst{"returned S1 at p9"}));
    EXPECT_EQ(r.Find("S1")->path, "p9");
    EXPECT_EQ(r.Find("S1")->version, 4u);

    // Named after its path: back only there; elsewhere it is another module.
    EXPECT_EQ(Lines(r.Update({Mod("p9", "S1")})), (Lst{"gone path-p2"}));
    EXPECT_EQ(Lines(r.Update({Mod("p9", "S1"), Mod("p3", "")})), (Lst{"added path-p3 at p3"}));
    EXPECT_EQ(Lines(r.Update({Mod("p9", "S1"), Mod("p3", ""), Mod("p2", "")})), (Lst{"returned path-p2 at p2"}));
}

TEST(Registry, NamesStayWhenADuplicateArrives)
{
    Registry r;
    r.Update({Mod("p1", "S")});
    EXPECT_EQ(Lines(r.Update({Mod("p1", "S"), Mod("p2", "S")})), (Lst{"added path-p2 at p2"}));
    EXPECT_TRUE(r.Find("S")->present);

    // A path name already in use gets a number.
    Registry q;
    q.Update({Mod("/a", ""), Mod("a", "")});
    EXPECT_TRUE(q.Find("path-a"));
    EXPECT_TRUE(q.Find("path-a-2"));
}

TEST(Registry, AnotherModuleAtTheSamePathReplacesTheFirst)
{
    Registry r;
    r.Update({Mod("p1", "S1")});
    EXPECT_EQ(Lines(r.Update({Mod("p1", "S2")})), (Lst{"gone S1", "added S2 at p1"}));
}

TEST(Registry, DevicesThatCannotBeAsked)
{
    Registry r;
    // Told once per reason, again when the reason changes or it comes back.
    EXPECT_EQ(Lines(r.Update({Mod("p1", "", PRL_E_PERMISSION)})), (Lst{"unusable p1"}));
    EXPECT_EQ(Lines(r.Update({Mod("p1", "", PRL_E_PERMISSION)})), Lst{});
    EXPECT_EQ(Lines(r.Update({Mod("p1", "", PRL_E_NOT_IDENTIFIED)})), (Lst{"unusable p1"}));
    EXPECT_EQ(Lines(r.Update({})), Lst{});
    EXPECT_EQ(Lines(r.Update({Mod("p1", "", PRL_E_NOT_IDENTIFIED)})), (Lst{"unusable p1"}));
    // Once it can be asked, it is bridged.
    EXPECT_EQ(Lines(r.Update({Mod("p1", "S1")})), (Lst{"added S1 at p1"}));

    // A known module that is busy at the moment of the listing stays.
    EXPECT_EQ(Lines(r.Update({Mod("p1", "", PRL_E_BUSY)})), Lst{});
    EXPECT_TRUE(r.Find("S1")->present);
}

TEST(Registry, KnowsABoundedNumberOfModules)
{
    Registry r;
    std::vector<purlane::ModuleInfo> many;
    for (std::size_t i = 0; i <= Registry::kMaxModules; ++i)
        many.push_back(Mod("p" + std::to_string(i), "S" + std::to_string(i)));
    auto lines = Lines(r.Update(many));
    EXPECT_EQ(r.Modules().size(), Registry::kMaxModules);
    EXPECT_EQ(lines.back(), "unusable p" + std::to_string(Registry::kMaxModules));
    EXPECT_EQ(Lines(r.Update(many)), Lst{}); // told once
}

TEST(Registry, ASerialChangingModuleTakesABoundedNumberOfNames)
{
    Registry r;
    r.Update({Mod("p0", "KEEP")});
    // One device at p1 with a new serial number at every listing.
    std::vector<std::string> forgotten;
    for (int i = 0; i < 100; ++i) {
        for (const Change &c : r.Update({Mod("p0", "KEEP"), Mod("p1", "S" + std::to_string(i))})) {
            EXPECT_NE(c.kind, Change::Kind::Unusable) << i;
            if (c.kind == Change::Kind::Forgotten)
                forgotten.push_back(c.name);
        }
    }
    std::size_t at_p1 = 0;
    for (const auto &[name, known] : r.Modules())
        at_p1 += known.path == "p1";
    EXPECT_EQ(at_p1, Registry::kMaxNamesPerPath);
    // The oldest went first; the present ones stay.
    ASSERT_EQ(forgotten.size(), 100 - Registry::kMaxNamesPerPath);
    EXPECT_EQ(forgotten.front(), "S0");
    EXPECT_TRUE(r.Find("S99") && r.Find("S99")->present);
    EXPECT_TRUE(r.Find("KEEP"));
    // A new module elsewhere is bridged.
    EXPECT_EQ(Lines(r.Update({Mod("p0", "KEEP"), Mod("p1", "S99"), Mod("p2", "NEW")})), (Lst{"added NEW at p2"}));
}

TEST(Registry, ForgetsOnlyWhatMayBeForgotten)
{
    Registry r;
    for (int i = 0; i < 4; ++i)
        r.Update({Mod("p1", "S" + std::to_string(i))});
    // S0 still has a relay to switch off: the next oldest goes instead.
    auto keep_s0 = [](const std::string &name) { return name != "S0"; };
    EXPECT_EQ(Lines(r.Update({Mod("p1", "S4")}, keep_s0)), (Lst{"gone S3", "forgotten S1", "added S4 at p1"}));
    // Nothing may go: the device is not bridged, and the names stay.
    auto keep_all = [](const std::string &) { return false; };
    EXPECT_EQ(Lines(r.Update({Mod("p1", "S5")}, keep_all)), (Lst{"gone S4", "unusable p1"}));
    EXPECT_TRUE(r.Find("S0"));
    EXPECT_FALSE(r.Find("S5"));
}

// A name keeps its kind and relay count: a board of another kind or count
// that carries a known serial number (or sits at a known path with it) is
// another module, so topics never change their relays under a subscriber.
TEST(Registry, ABoardOfAnotherKindWithTheSameSerialIsAnotherModule)
{
    Registry r;
    EXPECT_EQ(Lines(r.Update({Mod("p1", "ABCDE"), Hid("p2", "HR001", 8)})),
              (Lst{"added ABCDE at p1", "added HR001 at p2"}));
    EXPECT_EQ(r.Find("HR001")->kind, PRL_KIND_HID_RELAY);
    EXPECT_EQ(r.Find("HR001")->relays, 8u);
    EXPECT_EQ(r.Find("ABCDE")->relays, 2u);
    // The same path and serial number with another relay count: the old
    // one is gone, the new one gets a name of its own.
    auto lines = Lines(r.Update({Mod("p1", "ABCDE"), Hid("p2", "HR001", 4)}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "gone HR001");
    EXPECT_EQ(lines[1].rfind("added path-", 0), 0u) << lines[1];
    // Unplugged, and a HID board with the module's serial number arrives.
    r.Update({});
    lines = Lines(r.Update({Hid("p3", "ABCDE", 1)}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("added path-", 0), 0u) << lines[0];
    EXPECT_EQ(r.Find("ABCDE")->relays, 2u);
    // The module itself comes back under its name, wherever it is.
    EXPECT_EQ(Lines(r.Update({Hid("p3", "ABCDE", 1), Mod("p4", "ABCDE")})), (Lst{"returned ABCDE at p4"}));
    EXPECT_EQ(Lines(r.Update({Hid("p3", "ABCDE", 1), Mod("p4", "ABCDE"), Hid("p5", "HR001", 8)})),
              (Lst{"returned HR001 at p5"}));
    // A relay count no topic or array has room for: not bridged.
    Registry odd;
    EXPECT_EQ(Lines(odd.Update({Hid("p1", "NONE0", 0), Hid("p2", "NINE9", 9)})), (Lst{"unusable p1", "unusable p2"}));
    EXPECT_TRUE(odd.Modules().empty());
}
