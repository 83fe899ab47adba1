// The accessor sets of the intrusive lists of the object model.
#ifndef ZOV_CORE_CORE_GLUE_H
#define ZOV_CORE_CORE_GLUE_H

#include "container.h"
#include "core_records.h"

namespace LEVEL_CORE {

// Builds an accessor struct for one parent/child list. Each member returns a reference to an int32
// index field inside a pool record, so generic list templates can read and rewrite the links in
// place. Index 0 stands for none throughout, as the code's checks of "> 0" show. A child carries
// its parent (up), prev and next, and a parent carries head and tail.
#define ZOV_DOUBLY_GLUE(NAME, PARENT_T, CHILD_T, PREC, CREC, HEAD, TAIL, UP, PREV, NEXT) \
    struct NAME {                                                                        \
        typedef PARENT_T PARENT;                                                         \
        typedef CHILD_T CHILD;                                                           \
        static int32_t& up(CHILD c) { return CREC(c).UP; }                               \
        static int32_t& prev(CHILD c) { return CREC(c).PREV; }                           \
        static int32_t& next(CHILD c) { return CREC(c).NEXT; }                           \
        static int32_t& head(PARENT p) { return PREC(p).HEAD; }                          \
        static int32_t& tail(PARENT p) { return PREC(p).TAIL; }                          \
    }

// There is one doubly linked list per ownership level, running from the application's images down
// to a block's instructions and a chunk's relocations. A symbol has two list kinds, regular and
// dynamic, which share the same prev, next and img fields.
ZOV_DOUBLY_GLUE(GLUE_APP_IMG, APP, IMG, AppRec, ImgRec, img_head, img_tail, app, prev, next);
ZOV_DOUBLY_GLUE(GLUE_IMG_SEC, IMG, SEC, ImgRec, SecRec, sec_head, sec_tail, img, prev, next);
ZOV_DOUBLY_GLUE(GLUE_IMG_REGSYM, IMG, SYM, ImgRec, SymRec, regsym_head, regsym_tail, img, prev, next);
ZOV_DOUBLY_GLUE(GLUE_IMG_DYNSYM, IMG, SYM, ImgRec, SymRec, dynsym_head, dynsym_tail, img, prev, next);
ZOV_DOUBLY_GLUE(GLUE_SEC_RTN, SEC, RTN, SecRec, RtnRec, rtn_head, rtn_tail, sec, prev, next);
ZOV_DOUBLY_GLUE(GLUE_SEC_CHUNK, SEC, CHUNK, SecRec, ChunkRec, chunk_head, chunk_tail, sec, prev, next);
ZOV_DOUBLY_GLUE(GLUE_RTN_BBL, RTN, BBL, RtnRec, BblRec, bbl_head, bbl_tail, rtn, prev, next);
ZOV_DOUBLY_GLUE(GLUE_BBL_INS, BBL, INS, BblRec, InsRec, ins_head, ins_tail, bbl, prev, next);
ZOV_DOUBLY_GLUE(GLUE_CHUNK_REL, CHUNK, REL, ChunkRec, RelRec, rel_head, rel_tail, chunk, prev, next);
#undef ZOV_DOUBLY_GLUE

// Attribute lists are singly linked from the parent's ext field. parent_nil is 0, and the linked
// state is flag bit 1 of the attribute record, which clear_linked resets.
#define ZOV_EXT_GLUE(NAME, PARENT_T, PREC)                                      \
    struct NAME {                                                               \
        typedef PARENT_T PARENT;                                                \
        typedef EXT CHILD;                                                      \
        static PARENT parent_nil() { return 0; }                                \
        static int32_t& head(PARENT p) { return PREC(p).ext; }                  \
        static int32_t& next(CHILD c) { return ExtRec(c).next; }                \
        static bool linked(CHILD c) { return EXT_linked(c); }                   \
        static void clear_linked(CHILD c) { BitSet(ExtRec(c).flags, 1, false); } \
    }

ZOV_EXT_GLUE(GLUE_INS_EXT, INS, InsRec);
ZOV_EXT_GLUE(GLUE_BBL_EXT, BBL, BblRec);
ZOV_EXT_GLUE(GLUE_RTN_EXT, RTN, RtnRec);
ZOV_EXT_GLUE(GLUE_CHUNK_EXT, CHUNK, ChunkRec);
#undef ZOV_EXT_GLUE

// Each edge sits in two singly linked lists: its destination block's predecessor list through
// pred_next, and its source block's successor list through succ_next. up returns the block at that
// end, bbl_dst for the predecessor list and bbl_src for the successor list.
struct GLUE_BBL_EDG_PRED {
    typedef BBL PARENT;
    typedef EDG CHILD;
    static PARENT parent_nil() { return 0; }
    static int32_t& head(PARENT p) { return BblRec(p).edg_pred; }
    static int32_t& next(CHILD c) { return EdgRec(c).pred_next; }
    static int32_t& up(CHILD c) { return EdgRec(c).bbl_dst; }
};
struct GLUE_BBL_EDG_SUCC {
    typedef BBL PARENT;
    typedef EDG CHILD;
    static PARENT parent_nil() { return 0; }
    static int32_t& head(PARENT p) { return BblRec(p).edg_succ; }
    static int32_t& next(CHILD c) { return EdgRec(c).succ_next; }
    static int32_t& up(CHILD c) { return EdgRec(c).bbl_src; }
};

}  // namespace LEVEL_CORE

#endif
