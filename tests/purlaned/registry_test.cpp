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
    }));
    EXPECT_EQ(lines, (Lst{"added VM-1 at p1", "added path-p2 at p2", "added path-p3 at p3", "added path-p4 at p4",
                          "added path-p5 at p5", "added path-p6 at p6", "added path-p7 at p7",
                          "added path-p8 at p8", "added x_y at p9"}));
    ASSERT_TRUE(r.Find("x_y"));
    EXPECT_TRUE(r.Find("x_y")->serial_named);
    EXPECT_FALSE(r.Find("path-p2")->serial_named);
    EXPECT_EQ(r.Update({}).size(), 9u); // all gone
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
