// The call-stack trie. Nodes are numbered from 1 in order of creation; the
// root is 0. Children are found through one open-addressing table keyed by
// (parent id, frame address), so a node costs no per-node container.
#include "ss_tree.h"

#include <cstdlib>
#include <new>

CTWKTrieHooks g_trieHooks;

namespace {

// Without a depth hook the depth is 7. A depth of 0 or less becomes 0, and then compact rebuilds
// nothing and swaps in an empty trie.
int32_t currentDepth() { return g_trieHooks.getStackDepth ? g_trieHooks.getStackDepth() : 7; }

// findChild and addChild mask this value by the table size, so both the parent id and the address
// must reach the low bits; the last shift folds the high bits down for that.
inline uint64_t hashEdge(StackId parent, uint64_t address) {
    uint64_t h = address * 0x9E3779B97F4A7C15ull ^ (uint64_t(parent) * 0xC2B2AE3D27D4EB4Full);
    return h ^ (h >> 29);
}

}  // namespace

CTWKShadowStackMap::CTWKShadowStackMap()
    : m_root{TWKSSEntry{0, 0, 0}, 0, nullptr, kRootStackId}, m_firstUnresolved(kFirstId), m_edgeCount(0) {}

CTWKShadowStackMap::~CTWKShadowStackMap() { clear(); }

// The node is raw storage: insert assigns all four fields. If the hook is missing, returns null or
// throws, the node comes from the general heap.
CTWKSSTreeNode* CTWKShadowStackMap::allocateNode() {
    if (g_trieHooks.allocate != nullptr) {
        try {
            void* p = g_trieHooks.allocate(sizeof(CTWKSSTreeNode));
            if (p != nullptr) return static_cast<CTWKSSTreeNode*>(p);
        } catch (...) {
        }
    }
    return static_cast<CTWKSSTreeNode*>(::operator new(sizeof(CTWKSSTreeNode)));
}

// The release hook answering false or throwing means the node came from operator new, so this must
// pair with allocateNode.
void CTWKShadowStackMap::freeNode(CTWKSSTreeNode* node) {
    if (g_trieHooks.release != nullptr) {
        try {
            if (g_trieHooks.release(node)) return;
        } catch (...) {
        }
    }
    ::operator delete(node);
}

// Id k sits at index k - kFirstId (id 1 at index 0). The root and ids not yet made give null.
const CTWKSSTreeNode* CTWKShadowStackMap::node(StackId id) const {
    if (id < kFirstId) return nullptr;
    uint64_t i = uint64_t(id) - kFirstId;
    return i < m_nodes.size() ? m_nodes[i] : nullptr;
}

CTWKSSTreeNode* CTWKShadowStackMap::findChild(const CTWKSSTreeNode* parent, uint64_t address) const {
    if (m_edges.empty()) return nullptr;
    size_t mask = m_edges.size() - 1;
    // Linear probing stops at the first empty slot. Edges are never removed one by one, and the
    // load stays at or below 3/4, so an empty slot always ends the loop.
    for (size_t i = hashEdge(parent->id, address) & mask;; i = (i + 1) & mask) {
        const Edge& e = m_edges[i];
        if (e.child == 0) return nullptr;
        if (e.parent == parent->id && e.address == address) return m_nodes[e.child - kFirstId];
    }
}

void CTWKShadowStackMap::growEdges() {
    std::vector<Edge> old;
    old.swap(m_edges);
    // The table starts at 64 slots and doubles, so its size stays a power of two and masking
    // works. Each used slot is placed again because its position depends on the mask.
    m_edges.assign(old.empty() ? 64 : old.size() * 2, Edge{0, 0, 0});
    size_t mask = m_edges.size() - 1;
    for (const Edge& e : old) {
        if (e.child == 0) continue;
        size_t i = hashEdge(e.parent, e.address) & mask;
        while (m_edges[i].child != 0) i = (i + 1) & mask;
        m_edges[i] = e;
    }
}

void CTWKShadowStackMap::addChild(CTWKSSTreeNode* child) {
    // With 64 slots the 48th edge still fits ((47+1)*4 = 192, not over 192), and the 49th doubles
    // the table to 128. An empty table grows to 64 at the first edge.
    if ((m_edgeCount + 1) * 4 > m_edges.size() * 3) growEdges();
    size_t mask = m_edges.size() - 1;
    size_t i = hashEdge(child->parent->id, child->entry.address) & mask;
    while (m_edges[i].child != 0) i = (i + 1) & mask;
    m_edges[i] = Edge{child->entry.address, child->parent->id, child->id};
    ++m_edgeCount;
}

StackId CTWKShadowStackMap::insert(const CTWKShadowStack& frames, StackId base, uint32_t climb) {
    CTWKSSTreeNode* current = &m_root;
    if (base != kRootStackId) {
        const CTWKSSTreeNode* start = node(base);
        if (start != nullptr) {
            // A climb that would pass the root (climb 5 from depth 3) starts at the root instead
            // of following the root's null parent.
            if (climb >= start->depth) {
                current = &m_root;
            } else {
                current = const_cast<CTWKSSTreeNode*>(start);
                for (uint32_t i = 0; i < climb; ++i) current = current->parent;
            }
        }
    }
    size_t k = 0;
    for (; k < frames.size(); ++k) {
        CTWKSSTreeNode* child = findChild(current, frames[k].address);
        if (child == nullptr) break;
        current = child;
    }
    // The frames past the shared prefix become new nodes. Their ids run on in creation order,
    // matching their m_nodes index. With no frames, the id of the start node is returned.
    for (; k < frames.size(); ++k) {
        CTWKSSTreeNode* n = allocateNode();
        n->entry = TWKSSEntry{frames[k].address, 0, 0};
        n->depth = current->depth + 1;
        n->parent = current;
        n->id = nextId();
        m_nodes.push_back(n);
        addChild(n);
        current = n;
    }
    return current->id;
}

bool CTWKShadowStackMap::getStack(StackId id, CTWKShadowStack& out, uint64_t maxDepth) const {
    out.clear();
    const CTWKSSTreeNode* n = node(id);
    if (n == nullptr) return false;
    uint64_t count = n->depth;
    if (maxDepth != 0 && maxDepth < count) count = maxDepth;
    out.resize(count);
    // Filling back to front gives outermost first. At depth 5 with maxDepth 2, only the frames of
    // depths 4 and 5 are returned.
    for (uint64_t i = count; i > 0; --i) {
        out[i - 1] = n->entry;
        n = n->parent;
    }
    return true;
}

void CTWKShadowStackMap::resolveNewStacks() {
    for (StackId id = m_firstUnresolved; id < nextId(); ++id) {
        CTWKSSTreeNode* n = m_nodes[id - kFirstId];
        uint32_t offset = 0, module = 0;
        if (g_trieHooks.getModuleOffset != nullptr &&
            g_trieHooks.getModuleOffset(n->entry.address, offset, module)) {
            n->entry.offset = offset;
            n->entry.moduleId = module;
        }
        // The offset stays 0 when the hook is missing or the frame lies in no module, and such a
        // frame gets no symbol.
        if (n->entry.offset != 0 && g_trieHooks.resolveSymbol != nullptr)
            g_trieHooks.resolveSymbol(n->entry.address, n->entry.offset, n->entry.moduleId);
    }
    m_firstUnresolved = nextId();
}

void CTWKShadowStackMap::clear() {
    for (CTWKSSTreeNode* n : m_nodes) freeNode(n);
    m_nodes.clear();
    m_nodes.shrink_to_fit();
    m_edges.clear();
    m_edges.shrink_to_fit();
    m_edgeCount = 0;
    m_firstUnresolved = kFirstId;
}

void CTWKShadowStackMap::swapContents(CTWKShadowStackMap& other) {
    m_nodes.swap(other.m_nodes);
    m_edges.swap(other.m_edges);
    std::swap(m_edgeCount, other.m_edgeCount);
    // The root is a member and is not swapped, so children of the other root are re-pointed to
    // this one.
    for (CTWKSSTreeNode* n : m_nodes)
        if (n->parent == &other.m_root) n->parent = &m_root;
    for (CTWKSSTreeNode* n : other.m_nodes)
        if (n->parent == &m_root) n->parent = &other.m_root;
}

void CTWKShadowStackMap::compact(std::map<StackId, StackId>& remap, bool deep) {
    CTWKShadowStackMap fresh;
    int32_t depth = currentDepth();
    uint32_t b = depth > 0 ? uint32_t(depth) : 0;
    CTWKShadowStack frames;
    // A deep pass repeats with half the depth until the old trie has at least twice the new one's
    // nodes. With 1000 old nodes: depth 8 gives 600 (1000 < 1200, retry), depth 4 gives 450, stop.
    // A pass that is not deep runs once.
    while ((fresh.nodeCount() == 0 || nodeCount() < 2ull * fresh.nodeCount()) && b != 0) {
        fresh.clear();
        for (auto& kv : remap) {
            const CTWKSSTreeNode* n = node(kv.first);
            if (n == nullptr) continue;
            getStack(kv.first, frames, b);
            kv.second = fresh.insert(frames, kRootStackId, 0);
        }
        b = deep ? b / 2 : 0;
    }
    // b is already halved past the last pass, so a last pass at 4 sets depth 2. A depth of 0
    // becomes 1.
    if (deep && g_trieHooks.setStackDepth != nullptr) g_trieHooks.setStackDepth(b == 0 ? 1 : int32_t(b));
    clear();
    swapContents(fresh);
    // insert made every new node with offset 0, so all of them must be resolved again.
    m_firstUnresolved = kFirstId;
}
