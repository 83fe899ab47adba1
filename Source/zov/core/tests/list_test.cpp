// The intrusive lists: routines of a section (all three doubly linked
// operations), attribute instances and edges (singly linked unlinks).
#include <vector>

#include "core_fixture.h"

using namespace LEVEL_CORE;

namespace {

// Each test gets one section and four detached routines. TearDown unlinks any routine still in a
// section before it frees it, so a test may end with routines still linked.
class Lists : public CORE_TEST::BoundCore {
  protected:
    void SetUp() override {
        BoundCore::SetUp();
        sec = SEC_Alloc();
        for (RTN& r : rtn) r = RTN_Alloc();
    }
    void TearDown() override {
        for (RTN r : rtn) {
            if (RTN_sec(r) > 0) RTN_Unlink(r);
            RTN_Free(r);
        }
        BoundCore::TearDown();
    }
    // Walks head to tail through next links. Backward walks tail to head through prev links and
    // prepends each routine, so both lists come out in head-to-tail order and are equal only when
    // the two link directions agree.
    std::vector<RTN> Forward() const {
        std::vector<RTN> v;
        for (RTN r = SecRec(sec).rtn_head; r > 0; r = RtnRec(r).next) v.push_back(r);
        return v;
    }
    std::vector<RTN> Backward() const {
        std::vector<RTN> v;
        for (RTN r = SecRec(sec).rtn_tail; r > 0; r = RtnRec(r).prev) v.insert(v.begin(), r);
        return v;
    }
    SEC sec = 0;
    RTN rtn[4] = {};
};

TEST_F(Lists, DoublyLinkedInsertAndUnlink) {
    RTN a = rtn[0], b = rtn[1], c = rtn[2], d = rtn[3];
    RTN_Append(a, sec);
    EXPECT_EQ(Forward(), (std::vector<RTN>{a}));
    EXPECT_EQ(RtnRec(a).prev, 0);
    EXPECT_EQ(RtnRec(a).next, 0);
    EXPECT_EQ(RTN_sec(a), sec);
    RTN_Append(b, sec);
    RTN_InsertAfter(c, 0, sec);  // after nil: the new head
    EXPECT_EQ(Forward(), (std::vector<RTN>{c, a, b}));
    RTN_InsertBefore(d, b, sec);  // before a middle child
    EXPECT_EQ(Forward(), (std::vector<RTN>{c, a, d, b}));
    EXPECT_EQ(Backward(), Forward());

    RTN_Unlink(d);  // middle: keeps its former neighbours
    EXPECT_EQ(RTN_sec(d), 0);
    EXPECT_EQ(RtnRec(d).prev, a);
    EXPECT_EQ(RtnRec(d).next, b);
    RTN_InsertAfter(d, b, sec);  // after the tail: the new tail
    EXPECT_EQ(Forward(), (std::vector<RTN>{c, a, b, d}));
    RTN_Unlink(c);  // head
    RTN_Unlink(d);  // tail
    EXPECT_EQ(Forward(), (std::vector<RTN>{a, b}));
    EXPECT_EQ(Backward(), Forward());
    RTN_InsertBefore(c, a, sec);  // before the head
    EXPECT_EQ(Forward(), (std::vector<RTN>{c, a, b}));
    RTN_Unlink(a);
    RTN_Unlink(b);
    RTN_Unlink(c);
    EXPECT_EQ(SecRec(sec).rtn_head, 0);
    EXPECT_EQ(SecRec(sec).rtn_tail, 0);
}

TEST_F(Lists, DoublyLinkedChecks) {
    RTN_Append(rtn[0], sec);
    SEC other = SEC_Alloc();
    // rtn[0] is already in sec, so its parent is not nil. rtn[1] was never linked, so unlinking it
    // fails the opposite check.
    EXPECT_CHECK_FAILS(RTN_InsertAfter(rtn[0], 0, sec), "assertion failed: GLUE::up\\(child\\) == ParentNil\n");
    EXPECT_CHECK_FAILS(RTN_Unlink(rtn[1]),
                       "Source.zov.include.container:LEVEL_CORE::DoublyLinkedUnlink:.*: DoublyLinkedUnlink\\(\\): "
                       "GLUE::up\\(child\\) != ParentNil fails\n");
    // The parent passed in must be the parent of the 'before' routine, and rtn[0] belongs to sec,
    // not to other.
    EXPECT_CHECK_FAILS(RTN_InsertBefore(rtn[1], rtn[0], other),
                       "LEVEL_CORE::DoublyLinkedInsertBefore:.*: assertion failed: parent == GLUE::up\\(before\\)\n");
    EXPECT_CHECK_FAILS(RTN_Append(rtn[1], 0), "assertion failed: parent != ParentNil\n");
    // A linked child stops the process whatever the message types say.
    CORE_TEST::SetAssertEnabled(false);
    // The pattern is anchored at both ends, so with asserts off the child prints this one line and
    // nothing else.
    EXPECT_DEATH(RTN_Append(rtn[0], sec), "^DEBUG: Assertion failure in DoublyLinkedInsertBefore\\(\\)\n$");
    CORE_TEST::SetAssertEnabled(true);
    SEC_Free(other);
}

TEST_F(Lists, SinglyLinkedUnlinkOfInstancesAndEdges) {
    BBL bbl = BBL_Alloc();
    // MakeExt pushes each instance onto the head, so making e3, then e2, then e1 gives the list
    // e1, e2, e3.
    int32_t& head = BblRec(bbl).ext;
    EXT e3 = CORE_TEST::MakeExt(ATTR_comment, 0, head);
    EXT e2 = CORE_TEST::MakeExt(ATTR_comment, 0, head);
    EXT e1 = CORE_TEST::MakeExt(ATTR_comment, 0, head);
    // After the unlink the flags hold bit 2 and these bits. The unlink clears only the link bit
    // (bit 1, which is set by hand below) and leaves every other bit alone.
    ExtRec(e2).flags |= 0x7ff8u;  // aux bits
    EXT_UnlinkBbl(e2, bbl);  // middle
    EXPECT_EQ(ExtRec(e1).next, e3);
    EXPECT_EQ(ExtRec(e2).next, e3);
    EXPECT_FALSE(EXT_linked(e2));
    EXPECT_EQ(ExtRec(e2).flags, (1u << 2) | 0x7ff8u);
    EXT_UnlinkBbl(e1, bbl);  // head
    EXPECT_EQ(head, e3);
    EXPECT_CHECK_FAILS(EXT_UnlinkBbl(e1, bbl), "assertion failed: GLUE::linked\\(child\\)\n");
    // Setting bit 1 makes e1 look linked again, so the unlink gets as far as the search and fails
    // there because e1 is not in the list.
    BitSet(ExtRec(e1).flags, 1, true);
    EXPECT_CHECK_FAILS(EXT_UnlinkBbl(e1, bbl), "assertion failed: curr == child\n");
    EXPECT_CHECK_FAILS(EXT_UnlinkBbl(e1, 0), "assertion failed: parent != GLUE::parent_nil\\(\\)\n");
    EXT_UnlinkBbl(e3, bbl);  // the only one
    EXPECT_EQ(head, 0);
    // With the list empty, the search finds no predecessor at all.
    EXPECT_CHECK_FAILS(EXT_UnlinkBbl(e1, bbl), "assertion failed: prev != ChildNil\n");
    // Bit 1 is cleared before each free because EXT_Free rejects an instance that is still marked
    // linked.
    for (EXT e : {e1, e2, e3}) {
        BitSet(ExtRec(e).flags, 1, false);
        EXT_Free(e);
    }

    BBL other = BBL_Alloc();
    EDG self = CORE_TEST::MakeEdge(bbl, bbl);
    EDG out = CORE_TEST::MakeEdge(bbl, other);
    EXPECT_CHECK_FAILS(EDG_Free(out), "assertion failed: !EDG_linked\\(edg\\)\n");
    EDG_Unlink(self);  // an edge to itself leaves both lists
    EXPECT_EQ(EDG_bbl_src(self), 0);
    EXPECT_EQ(EDG_bbl_dst(self), 0);
    EXPECT_EQ(BblRec(bbl).edg_pred, 0);
    EXPECT_EQ(BblRec(bbl).edg_succ, out);
    EXPECT_CHECK_FAILS(EDG_Unlink(self), "assertion failed: EDG_linked\\(edg\\)\n");
    EDG_Free(self);
    EXPECT_CHECK_FAILS(EDG_Free(self), "assertion failed: EDG_allocated\\(edg\\)\n");
    EdgRec(out).bbl_dst = bbl;  // names a block whose list lacks it
    EXPECT_CHECK_FAILS(EDG_Unlink(out), "assertion failed: prev != ChildNil\n");
    EdgRec(out).bbl_dst = other;
    EDG_Unlink(out);
    EDG_Free(out);
    BBL_Free(bbl);
    BBL_Free(other);
}

}  // namespace
