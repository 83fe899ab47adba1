// Intrusive lists threaded through the records of the core objects. A GLUE
// accessor set names where the links of one list live:
//   doubly linked: up(child), prev(child), next(child), head(parent), tail(parent)
//   singly linked: head(parent), next(child) and either linked(child) with
//                  clear_linked(child), or up(child)
// and each returns a reference to a 32-bit handle field. Nil is 0 for every
// kind. The tests go through the assertion facility; they guard the callers'
// own invariants.
#ifndef ZOV_INCLUDE_CONTAINER_H
#define ZOV_INCLUDE_CONTAINER_H

#include <cstdio>
#include <cstdlib>

#include "core_check.h"

namespace LEVEL_CORE {

// Ends the process at once, without any further output or exit processing.
[[noreturn]] void ContainerAbort();

template <typename GLUE>
void DoublyLinkedInsertBefore(typename GLUE::CHILD child, typename GLUE::CHILD before, typename GLUE::PARENT parent) {
    const typename GLUE::PARENT ParentNil = 0;
    const typename GLUE::CHILD ChildNil = 0;
    ZOV_CHECK(parent != ParentNil);
    if (GLUE::up(child) != ParentNil) {
        std::fputs("DEBUG: Assertion failure in DoublyLinkedInsertBefore()\n", stderr);
        std::fflush(stderr);
        ContainerAbort();
    }
    typename GLUE::CHILD p;
    if (before == ChildNil) {
        p = GLUE::tail(parent);
        GLUE::tail(parent) = child;
        if (p != ChildNil)
            GLUE::next(p) = child;
        else
            GLUE::head(parent) = child;
    } else {
        ZOV_CHECK(parent == GLUE::up(before));
        p = GLUE::prev(before);
        GLUE::prev(before) = child;
        if (p != ChildNil) {
            GLUE::next(p) = child;
        } else {
            ZOV_CHECK(before == GLUE::head(parent));
            GLUE::head(parent) = child;
        }
    }
    GLUE::prev(child) = p;
    GLUE::next(child) = before;
    GLUE::up(child) = parent;
}

template <typename GLUE>
void DoublyLinkedInsertAfter(typename GLUE::CHILD child, typename GLUE::CHILD after, typename GLUE::PARENT parent) {
    const typename GLUE::PARENT ParentNil = 0;
    const typename GLUE::CHILD ChildNil = 0;
    ZOV_CHECK(parent != ParentNil);
    ZOV_CHECK(GLUE::up(child) == ParentNil);
    typename GLUE::CHILD n;
    if (after == ChildNil) {
        n = GLUE::head(parent);
        GLUE::head(parent) = child;
        if (n != ChildNil)
            GLUE::prev(n) = child;
        else
            GLUE::tail(parent) = child;
    } else {
        ZOV_CHECK(parent == GLUE::up(after));
        n = GLUE::next(after);
        GLUE::next(after) = child;
        if (n != ChildNil) {
            GLUE::prev(n) = child;
        } else {
            ZOV_CHECK(after == GLUE::tail(parent));
            GLUE::tail(parent) = child;
        }
    }
    GLUE::prev(child) = after;
    GLUE::next(child) = n;
    GLUE::up(child) = parent;
}

template <typename GLUE>
void DoublyLinkedUnlink(typename GLUE::CHILD child) {
    const typename GLUE::PARENT ParentNil = 0;
    const typename GLUE::CHILD ChildNil = 0;
    const typename GLUE::PARENT parent = GLUE::up(child);
    const typename GLUE::CHILD n = GLUE::next(child);
    const typename GLUE::CHILD p = GLUE::prev(child);
    ZOV_CHECK_MSG(parent != ParentNil, "DoublyLinkedUnlink(): GLUE::up(child) != ParentNil fails\n");
    if (n != ChildNil) {
        GLUE::prev(n) = p;
    } else {
        ZOV_CHECK_MSG(child == GLUE::tail(parent), "DoublyLinkedUnlink(): child ==  GLUE::tail(parent) fails\n");
        GLUE::tail(parent) = p;
    }
    if (p != ChildNil) {
        GLUE::next(p) = n;
    } else {
        ZOV_CHECK_MSG(child == GLUE::head(parent), "DoublyLinkedUnlink(): child ==  GLUE::head(parent) fails\n");
        GLUE::head(parent) = n;
    }
    GLUE::up(child) = ParentNil;
}

template <typename GLUE>
void SinglyLinkedUnlinkMain(typename GLUE::CHILD child, typename GLUE::PARENT parent) {
    const typename GLUE::CHILD ChildNil = 0;
    ZOV_CHECK(parent != GLUE::parent_nil());
    if (GLUE::head(parent) == child) {
        GLUE::head(parent) = GLUE::next(child);
        return;
    }
    typename GLUE::CHILD prev = ChildNil;
    typename GLUE::CHILD curr = GLUE::head(parent);
    while (curr != child && curr != ChildNil) {
        prev = curr;
        curr = GLUE::next(curr);
    }
    ZOV_CHECK(prev != ChildNil);
    ZOV_CHECK(curr == child);
    // Never write through a nil predecessor (only reached with checks off).
    if (prev == ChildNil || curr != child) return;
    GLUE::next(prev) = GLUE::next(child);
}

template <typename GLUE>
void SinglyLinkedUnlinkNoParent(typename GLUE::CHILD child, typename GLUE::PARENT parent) {
    ZOV_CHECK(GLUE::linked(child));
    SinglyLinkedUnlinkMain<GLUE>(child, parent);
    GLUE::clear_linked(child);
}

template <typename GLUE>
void SinglyLinkedUnlink(typename GLUE::CHILD child, typename GLUE::PARENT parent) {
    ZOV_CHECK(GLUE::up(child) == parent);
    SinglyLinkedUnlinkMain<GLUE>(child, parent);
    GLUE::up(child) = 0;
}

}  // namespace LEVEL_CORE

#endif
