// The call-stack trie: every recorded stack interned as a path from the root,
// named by the id of the node of its innermost frame.
#ifndef HNX_SS_TREE_H
#define HNX_SS_TREE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "shadow_stack.h"

// One node: one frame below its parent.
struct CTWKSSTreeNode {
    TWKSSEntry entry;   // frame of this node (the root's is never read)
    uint64_t depth;     // frames from the root to this node; the root has 0
    CTWKSSTreeNode* parent;
    StackId id;
};

// What the trie needs of the rest of the tool. The defaults serve the unit
// tests: depth 7, nothing resolved, nodes from the general heap.
struct CTWKTrieHooks {
    int32_t (*getStackDepth)() = nullptr;
    void (*setStackDepth)(int32_t depth) = nullptr;
    // Fills offset and module id of a frame; true when it lies in a module.
    bool (*getModuleOffset)(uint64_t address, uint32_t& offset, uint32_t& moduleId) = nullptr;
    // Caches the symbol of a resolved frame.
    void (*resolveSymbol)(uint64_t address, uint32_t offset, uint32_t moduleId) = nullptr;
    // Fixed-size node storage; null or throwing means the general heap.
    void* (*allocate)(uint64_t size) = nullptr;
    bool (*release)(void* node) = nullptr;  // false: not from this storage
};
extern CTWKTrieHooks g_trieHooks;

class CTWKShadowStackMap {
  public:
    static const StackId kFirstId = 1;

    CTWKShadowStackMap();
    ~CTWKShadowStackMap();
    CTWKShadowStackMap(const CTWKShadowStackMap&) = delete;
    CTWKShadowStackMap& operator=(const CTWKShadowStackMap&) = delete;

    // Interns frames (outermost first) below the node `base` names after
    // climbing `climb` parents; base 0 (or an unknown base) starts at the
    // root and ignores climb. Returns the id of the innermost node.
    StackId insert(const CTWKShadowStack& frames, StackId base, uint32_t climb);
    // The innermost maxDepth frames (all when 0) of a stack, outermost of
    // them first. False with an empty output for an unknown id.
    bool getStack(StackId id, CTWKShadowStack& out, uint64_t maxDepth) const;
    // Resolves module offsets and symbols of the nodes made since last time.
    void resolveNewStacks();
    // Rebuilds the trie from the stacks whose old ids are the keys of
    // `remap` and stores their new ids as values. Keys naming no stack keep
    // their value. Deep compaction halves the depth until the trie shrinks
    // to half, and lowers the stack depth of later stacks.
    void compact(std::map<StackId, StackId>& remap, bool deep);
    void clear();

    // Nodes below the root.
    uint32_t nodeCount() const { return static_cast<uint32_t>(m_nodes.size()); }
    // The id the next node receives.
    StackId nextId() const { return kFirstId + nodeCount(); }
    const CTWKSSTreeNode* node(StackId id) const;
    const CTWKSSTreeNode& root() const { return m_root; }

  private:
    struct Edge {
        uint64_t address;
        StackId parent;  // kRootStackId for the root
        StackId child;   // 0: empty slot
    };
    CTWKSSTreeNode* findChild(const CTWKSSTreeNode* parent, uint64_t address) const;
    void addChild(CTWKSSTreeNode* child);
    void growEdges();
    CTWKSSTreeNode* allocateNode();
    void freeNode(CTWKSSTreeNode* node);
    void swapContents(CTWKShadowStackMap& other);

    CTWKSSTreeNode m_root;
    StackId m_firstUnresolved;
    std::vector<CTWKSSTreeNode*> m_nodes;  // node of id kFirstId + i
    std::vector<Edge> m_edges;             // open addressing: (parent, address) -> child
    size_t m_edgeCount;
};

#endif
