// Binding the client's pools, stripes and attributes to the VM's masters.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "knob.h"
#include "util.h"

using namespace LEVEL_CORE;
using LEVEL_BASE::ARRAYBASE;
using LEVEL_BASE::ARRAYSTRIPE;
using VM_MASTER::Read;

namespace {

// Lists pool names in the order of the static pool registry.
std::vector<std::string> PoolNames() {
    std::vector<std::string> names;
    for (ARRAYBASE* p = ARRAYBASE::_list; p; p = p->_next) names.push_back(p->_name.Str());
    return names;
}

// Checks the state after static construction. Eleven pools and the ins pool's five stripes appear
// in registration order, newest first. The bbl map stripe's name keeps its trailing blank, giving
// length 15. Every pool starts with counter 1 and total equal to index_max, and every stripe is
// inactive. The thirteen library attributes are numbered 1 to 13, so the count is 14.
TEST(Load, PoolsStripesAndAttributesInTheirFixedOrder) {
    EXPECT_EQ(PoolNames(), (std::vector<std::string>{"rel pool", "chunk pool", "edg pool", "sym pool", "img pool",
                                                     "sec pool", "app pool", "ext pool", "ins pool", "rtn pool",
                                                     "bbl pool"}));
    std::vector<std::string> ins;
    for (ARRAYSTRIPE* s = InsArrayBase._stripes; s; s = s->_next) ins.push_back(s->_name.Str());
    EXPECT_EQ(ins, (std::vector<std::string>{"ins stripe vuq za32 encoded", "ins stripe vuq za32 decoded",
                                             "ins stripe sparse", "ins stripe map", "ins stripe base"}));
    EXPECT_EQ(BblArrayBase._stripes, &BblStripeMap);
    EXPECT_EQ(BblStripeMap._name.Length(), 15u);  // "bbl stripe map " keeps its blank
    for (ARRAYBASE* p = ARRAYBASE::_list; p; p = p->_next) {
        EXPECT_EQ(p->_index_curr, 1) << p->_name.Str();
        EXPECT_EQ(p->_marker, 666);
        EXPECT_EQ(p->_total, p->_index_max);
        for (ARRAYSTRIPE* s = p->_stripes; s; s = s->_next) EXPECT_FALSE(s->_active) << s->_name.Str();
    }
    EXPECT_EQ(ImgArrayBase._total, 1024);
    EXPECT_EQ(EdgArrayBase._total, 2097152);
    const ATTRIBUTE* attrs[] = {&ATTR_entry_point, &ATTR_bbl_chunk, &ATTR_ins_delete, &ATTR_bbl_regsym,
                                &ATTR_bbl_dynsym,  &ATTR_chunk_regsym, &ATTR_chunk_dynsym, &ATTR_comment,
                                &ATTR_bbl_rel,     &ATTR_ins_rel,   &ATTR_chunk_rel,  &ATTR_gotchunk,
                                &ATTR_gotbbl};
    for (uint32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(attrs[i]->_number, i + 1);
        EXPECT_EQ(ATTRIBUTE::_registry[i + 1], attrs[i]);
    }
    EXPECT_EQ(ATTRIBUTE::_count, 14u);
    EXPECT_EQ(RtnDefaultName.Str(), "*noname*");
    EXPECT_TRUE(rtnAddressReplayMap.empty());
}

// Every listed knob is write-once. Enabling the family "supported" also lets ParseSwitches accept
// the "supported:debug" knob max_ins. argv[0] is the tool name and is not parsed as a switch.
TEST(Load, KnobsAreRegisteredAndAccepted) {
    struct Row {
        const char* name;
        const char* family;
        const char* type;
        const char* deflt;
    } rows[] = {
        {"max_ins", "supported:debug", "UINT32", "16384"}, {"max_rtn", "supported:debug", "UINT32", "16384"},
        {"max_sym", "supported:debug", "UINT32", "16384"}, {"max_sec", "supported:debug", "UINT32", "16384"},
        {"recycle", "supported:debug", "BOOL", "1"},       {"recycle_rtn", "supported:debug", "BOOL", "1"},
        {"use_sahf", "supported:regalloc", "BOOL", "1"},   {"flags_split", "supported:regalloc", "BOOL", "1"},
        {"comment", "supported", "BOOL", "0"},
    };
    for (const Row& r : rows) {
        LEVEL_BASE::KNOB_BASE* k = LEVEL_BASE::KNOB_BASE::FindKnob(r.name);
        ASSERT_NE(k, nullptr) << r.name;
        EXPECT_EQ(k->Family(), r.family);
        EXPECT_EQ(k->Type(), r.type);
        EXPECT_EQ(k->DefaultText(), r.deflt);
        EXPECT_EQ(k->Mode(), LEVEL_BASE::KNOB_MODE_WRITEONCE);
    }
    LEVEL_BASE::KNOB_BASE::EnableFamily("supported");
    char tool[] = "tool.dll", a0[] = "-max_ins", a1[] = "5";
    char* argv[] = {tool, a0, a1};
    std::string error;
    int32_t code = 0;
    EXPECT_TRUE(LEVEL_BASE::KNOB_BASE::ParseSwitches(3, argv, &error, &code, false)) << error;
    EXPECT_EQ(LEVEL_BASE::KNOB_BASE::FindKnob("max_ins")->ValueString(0), "5");
}

// Creating 300 more attributes goes past the registry's capacity, and the report ends the process.
TEST(Load, TooManyAttributesEndTheProcess) {
    EXPECT_DEATH(
        {
            CORE_TEST::RouteAssertionsToStderr();
            for (int i = 0; i < 300; ++i)
                new ATTRIBUTE("extra", "x", "", "x", 1, VAL_TYPE_NONE, false, false);
        },
        "too many attributes\n");
}

using Binding = CORE_TEST::BoundCore;

// Each client pool's _master is the VM's raw pool of the same name. Offset 104 of that raw pool
// points back at the client as its mirror, and each stripe's base equals the pointer at offset 120
// of the VM's stripe. Binding alone activates nothing.
TEST_F(Binding, EveryPoolAndStripeBindsByNameAndFamily) {
    int pools = 0, stripes = 0;
    for (ARRAYBASE* p = ARRAYBASE::_list; p; p = p->_next, ++pools) {
        uint8_t* m = vm_->Pool(p->_name.Str());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(p->_master, reinterpret_cast<ARRAYBASE*>(m));
        EXPECT_EQ(Read<ARRAYBASE*>(m, 104), p);  // the master's _mirror
        for (ARRAYSTRIPE* s = p->_stripes; s; s = s->_next, ++stripes) {
            EXPECT_EQ(s->_baseaddr, Read<void*>(vm_->Stripe(s->_name.Str()), 120)) << s->_name.Str();
            EXPECT_FALSE(s->_active);
        }
    }
    EXPECT_EQ(pools, 11);
    EXPECT_EQ(stripes, 16);
}

// Calling MirrorFromMaster again while info is enabled announces the master's address in hex.
TEST_F(Binding, MirroringIsAnnouncedOnTheInfoType) {
    CORE_TEST::SetInfoEnabled(true);
    testing::internal::CaptureStdout();
    ARRAYBASE::MirrorFromMaster(static_cast<ARRAYBASE*>(vm_->pools()));
    std::string out = testing::internal::GetCapturedStdout();
    CORE_TEST::SetInfoEnabled(false);
    EXPECT_EQ(out, "I:mirroring from master " +
                       LEVEL_BASE::HexStringFromUint64NoPad(reinterpret_cast<uintptr_t>(vm_->pools())) + "\n");
}

// Indices come from the master, whose counter at offset 76 reaches 3 while the client's stays 1.
// The all-ones value at offset 88 of the raw element shows that SEC_Alloc wrote straight into the
// VM's stripe memory. After SEC_Free, offset 88 of the master pool holds a, which SEC_Alloc then
// hands out again.
TEST_F(Binding, NewAndFreeGoThroughTheMaster) {
    uint8_t* m = vm_->Pool("sec pool");
    SEC a = SEC_Alloc();
    SEC b = SEC_Alloc();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(Read<int32_t>(m, 76), 3);  // master's _index_curr
    EXPECT_EQ(SecArrayBase._index_curr, 1);
    // The record is where the VM's raw stripe has it.
    EXPECT_EQ(Read<uint32_t>(vm_->Element("sec stripe base", b), 88), 0xffffffffu);
    SEC_Free(a);
    EXPECT_EQ(Read<int32_t>(m, 88), a);  // master's free list
    EXPECT_EQ(SEC_Alloc(), a);
}

// SEC_Free leaves flags, chunk head and name in the record, so this checks that SEC_Alloc's Clear
// zeroes them when the index is reused. The name is destroyed by the test first, because SEC_Free
// does not do it.
TEST_F(Binding, RecycledElementReadsAsZero) {
    SEC sec = SEC_Alloc();
    SEC_Init(sec, ".data", 1, 0x2000, 0x400, 0x100, 0, 4, false, true, true, nullptr);
    BitSet(SecRec(sec).flags, 2, true);  // read-only, as the section reader sets it
    SecRec(sec).chunk_head = 9;
    TEXT_OBJECT::Destroy(SecRec(sec).name);  // the section's name is not the client's to release
    SEC_Free(sec);
    SEC again = SEC_Alloc();
    ASSERT_EQ(again, sec);
    EXPECT_FALSE(SEC_readonly(again));
    EXPECT_FALSE(SEC_mapped(again));
    EXPECT_EQ(SecRec(again).chunk_head, 0);
    EXPECT_EQ(SecRec(again).name, nullptr);

    // The ins pool's first stripe (encoded) carries the free-list link; the
    // other stripes are cleared as well.
    INS ins = INS_Alloc();
    InsMapRec(ins).offset = 0x40;
    InsSparseRec(ins).branch_w = 3;
    INS_Free(ins);
    INS ins2 = INS_Alloc();
    ASSERT_EQ(ins2, ins);
    EXPECT_EQ(InsMapRec(ins2).offset, 0u);
    EXPECT_EQ(InsSparseRec(ins2).branch_w, 0);
}

// Twenty allocations from a master with total 8 grow it twice, 8 to 16 to 32, because index 20
// needs index_max above 20. The master's total, read at offset 40, is then 32, and the client's
// stripe base follows the new region.
TEST_F(Binding, GrowthRefreshesTheClientsStripeBases) {
    std::vector<RTN> rtns;
    for (int i = 0; i < 20; ++i) rtns.push_back(RTN_Alloc());  // master total 8: grows twice
    EXPECT_EQ(rtns.back(), 20);
    EXPECT_EQ(RtnStripeBase._baseaddr, Read<void*>(vm_->Stripe("rtn stripe base"), 120));
    EXPECT_EQ(Read<int32_t>(vm_->Pool("rtn pool"), 40), 32);
    for (RTN r : rtns) {
        EXPECT_TRUE(RTN_allocated(r));
        EXPECT_EQ(RTN_nameptr(r)->Str(), "*noname*");
        RTN_Free(r);
    }
}

// Mirroring renumbers the library's attributes to the VM's odd numbers 3 to 27. The registry then
// holds only those, plus the VM's own attribute at 1, so slot 4 is empty. Numbers from 28 upward
// are refused.
TEST_F(Binding, AttributesTakeOverTheVmNumbers) {
    // The raw set numbers the library's attributes 3, 5, 7, ... 27 and holds
    // an attribute of its own at 1.
    EXPECT_EQ(ATTR_entry_point._number, 3u);
    EXPECT_EQ(ATTR_bbl_chunk._number, 5u);
    EXPECT_EQ(ATTR_gotbbl._number, 27u);
    EXPECT_EQ(ATTRIBUTE::_count, 28u);
    EXPECT_EQ(ATTRIBUTE::AttributeByNumber(5), &ATTR_bbl_chunk);
    EXPECT_EQ(ATTRIBUTE::AttributeByNumber(1), vm_->attributes()[1]);
    EXPECT_EQ(ATTRIBUTE::_registry[4], nullptr);
    EXPECT_CHECK_FAILS(ATTRIBUTE::AttributeByNumber(28), "no = 28, current = 28\n");
}

// MasterSetCreate(4) builds masters that hold only the library's attributes, so the numbers 1 to
// 13 stay. Nine blocks grow the set twice, 4 to 8 to 16. After all nine are freed, the last one
// freed comes back first. The test clears the stripe bases and restores the registry itself, since
// it does not use the fixture.
TEST(MasterSet, TheLibrarysOwnMastersBindTheClient) {
    MASTER_SET set = MasterSetCreate(4);
    ATTRIBUTE* saved[ATTRIBUTE::MAX_ATTRIBUTES];
    std::copy(ATTRIBUTE::_registry, ATTRIBUTE::_registry + ATTRIBUTE::MAX_ATTRIBUTES, saved);
    const uint32_t saved_count = ATTRIBUTE::_count;
    ARRAYBASE::MirrorFromMaster(set.pools);
    ATTRIBUTE::Mirror(set.attributes);
    EXPECT_EQ(ATTR_gotbbl._number, 13u);
    EXPECT_EQ(ATTRIBUTE::_count, 14u);
    EXPECT_EQ(ATTRIBUTE::AttributeByNumber(13), &ATTR_gotbbl);
    for (ARRAYBASE* p = ARRAYBASE::_list; p; p = p->_next) {
        ASSERT_NE(p->_master, nullptr);
        EXPECT_TRUE(p->_master->_recycle);
        for (ARRAYSTRIPE* s = p->_stripes; s; s = s->_next) EXPECT_NE(s->_baseaddr, nullptr) << s->_name.Str();
    }
    std::vector<BBL> blocks;
    for (int i = 0; i < 9; ++i) blocks.push_back(BBL_Alloc());  // grows twice
    for (BBL b : blocks) EXPECT_EQ(BBL_type(b), BBL_TYPE_UNKN);
    for (BBL b : blocks) BBL_Free(b);
    EXPECT_EQ(BBL_Alloc(), blocks.back());
    MasterSetDestroy(set);
    for (ARRAYBASE* p = ARRAYBASE::_list; p; p = p->_next) {
        EXPECT_EQ(p->_master, nullptr);
        for (ARRAYSTRIPE* s = p->_stripes; s; s = s->_next) s->_baseaddr = nullptr;
    }
    std::copy(saved, saved + ATTRIBUTE::MAX_ATTRIBUTES, ATTRIBUTE::_registry);
    ATTRIBUTE::_count = saved_count;
}

// A missing pool or stripe is reported by name; for a stripe the report adds its family. The
// doubled blank comes from the map stripe's own trailing blank. A master named without that blank,
// or one with the right name but family "core", does not match either.
TEST(BindingFailures, UnboundPoolOrStripeIsReportedAtOnce) {
    struct Case {
        const char* omit;
        const char* report;
    } cases[] = {
        {"img pool", "no master pool for img pool\n"},
        {"bbl stripe map ", "no master stripe for bbl stripe map  of family map\n"},
        {"ins stripe vuq za32 decoded", "no master stripe for ins stripe vuq za32 decoded of family core\n"},
    };
    for (const Case& c : cases) {
        VM_MASTER::OPTIONS o;
        o.omit.push_back(c.omit);
        VM_MASTER::SET vm(o);
        EXPECT_CHECK_FAILS(ARRAYBASE::MirrorFromMaster(static_cast<ARRAYBASE*>(vm.pools())), c.report);
    }
    // Names and families match as whole texts, trailing blanks included.
    const VM_MASTER::OPTIONS::RENAME renames[] = {
        {"bbl stripe map ", "bbl stripe map", "map"},
        {"bbl stripe map ", "bbl stripe map ", "core"},
    };
    for (const VM_MASTER::OPTIONS::RENAME& r : renames) {
        VM_MASTER::OPTIONS o;
        o.rename.push_back(r);
        VM_MASTER::SET vm(o);
        EXPECT_CHECK_FAILS(ARRAYBASE::MirrorFromMaster(static_cast<ARRAYBASE*>(vm.pools())),
                           "no master stripe for bbl stripe map  of family map\n");
    }
}

// Mirror refuses a null table and an attribute with no match. It also refuses a match whose
// abbreviation differs; in the VM's raw attribute that text starts at offset 128.
TEST(BindingFailures, AttributeMirrorChecks) {
    EXPECT_CHECK_FAILS(ATTRIBUTE::Mirror(nullptr), "no master attribute table\n");
    VM_MASTER::OPTIONS o;
    o.omit.push_back("comment");
    VM_MASTER::SET vm(o);
    EXPECT_CHECK_FAILS(ATTRIBUTE::Mirror(reinterpret_cast<ATTRIBUTE**>(vm.attributes())),
                       "could not find match for attribute comment\n");
    VM_MASTER::SET vm2;
    uint8_t* abbrev = static_cast<uint8_t*>(vm2.attributes()[vm2.AttributeNumber("bbl_rel")]) + 128;
    VM_MASTER::SET::WriteText(abbrev, "rl");
    EXPECT_CHECK_FAILS(ATTRIBUTE::Mirror(reinterpret_cast<ATTRIBUTE**>(vm2.attributes())),
                       "assertion failed: a->_abbrev == b->_abbrev\n");
}

}  // namespace
