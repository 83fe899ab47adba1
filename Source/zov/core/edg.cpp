// Control-flow edges.
#include "core.h"
#include "core_check.h"
#include "core_glue.h"

namespace LEVEL_CORE {

// Detaches and releases control-flow edges. EDG_Unlink takes a linked edge off its destination's
// predecessor list and its source's successor list. EDG_Free then requires an unlinked edge with
// no valid endpoint blocks.
void EDG_Unlink(EDG edg) {
    ZOV_CHECK(EDG_allocated(edg));
    ZOV_CHECK(EDG_linked(edg));
    BitSet(EdgRec(edg).flags, 10, false);
    SinglyLinkedUnlink<GLUE_BBL_EDG_PRED>(edg, EdgRec(edg).bbl_dst);
    SinglyLinkedUnlink<GLUE_BBL_EDG_SUCC>(edg, EdgRec(edg).bbl_src);
}

void EDG_Free(EDG edg) {
    ZOV_CHECK(EDG_allocated(edg));
    ZOV_CHECK(!EDG_linked(edg));
    ZOV_CHECK(!BBL_valid(EDG_bbl_src(edg)));
    ZOV_CHECK(!BBL_valid(EDG_bbl_dst(edg)));
    BitSet(EdgRec(edg).flags, 9, false);
    EdgArrayBase.Free(edg);
}

}  // namespace LEVEL_CORE
