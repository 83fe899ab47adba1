// Records kept aside without a lock (on a thread that holds the loader's
// lock) and applied later by a holder of the client lock: pushed newest first
// with a compare-and-swap, taken whole and applied oldest first. A node has a
// member `next` of its own type.
#pragma once

#include <atomic>

template <class Node, class Slot>
inline void pushDeferredNode(std::atomic<Slot*>& head, Node* node) {
  Slot* h = head.load(std::memory_order_relaxed);
  do {
    node->next = static_cast<Node*>(h);
  } while (!head.compare_exchange_weak(h, node, std::memory_order_acq_rel, std::memory_order_relaxed));
}

// The whole list, oldest first; the head is left empty.
template <class Node, class Slot>
inline Node* takeDeferredOldestFirst(std::atomic<Slot*>& head) {
  Node* list = static_cast<Node*>(head.exchange(nullptr, std::memory_order_acq_rel));
  Node* ordered = nullptr;
  while (list != nullptr) {
    Node* next = list->next;
    list->next = ordered;
    ordered = list;
    list = next;
  }
  return ordered;
}
