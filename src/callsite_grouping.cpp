// Grouping of blocks by call site, stack, size and thread, and the merge of
// the entries of one stack and thread into one entry of their total size.
#include "callsite_grouping.h"

#include <tuple>
#include <vector>

#include "shadow_stack_unwind.h"

// Read by addEntry only when it makes a new entry; while it is false every new entry gets time
// stamp 0.
bool g_callSiteTimeStamps = false;

// std::tie compares the fields lexicographically, which gives std::map the strict weak order it
// needs; two keys are equivalent under it exactly when operator== holds.
bool operator<(const CTWKCallsiteStackKey& a, const CTWKCallsiteStackKey& b) {
    return std::tie(a.stackId, a.size, a.kind, a.threadId) < std::tie(b.stackId, b.size, b.kind, b.threadId);
}

bool operator==(const CTWKCallsiteStackKey& a, const CTWKCallsiteStackKey& b) {
    return a.kind == b.kind && a.size == b.size && a.stackId == b.stackId && a.threadId == b.threadId;
}

void CTWKCallSiteMap::addEntry(uint64_t callSite, const CTWKCallsiteStackKey& key, uint64_t timeStamp) {
    // operator[] makes an empty entry map for a call site not seen yet. A key already present only
    // has its count raised by one and keeps the time stamp it was made with.
    CTWKCallSiteEntries& entries = (*this)[callSite];
    auto it = entries.find(key);
    if (it != entries.end()) {
        ++it->second.count;
        return;
    }
    CTWKCallsiteStack value;
    value.count = 1;
    value.timeStamp = g_callSiteTimeStamps ? timeStamp : 0;
    entries.emplace(key, std::move(value));
}

void CTWKCallSiteMap::addRecord(const AllocationRecord& record) {
    CTWKCallsiteStackKey key{1, record.size, record.stackId, record.threadId};
    addEntry(getCallSite(record.returnAddress), key, record.timeStamp);
}

// Example: one call site holding stack S, thread 7, with size 16 (count 3) and size 32 (count 1)
// ends with a single entry {kind, 80, S, 7} of count 4; the old entries are zeroed and then
// erased.
void CTWKCallSiteMap::aggregate() {
    for (auto& site : *this) {
        CTWKCallSiteEntries& entries = site.second;
        // (stack, thread) -> keys in entry-map order.
        std::map<std::pair<StackId, uint32_t>, std::vector<CTWKCallsiteStackKey>> pairs;
        // The keys are gathered first, so the merge loop walks this map and not the entry map it
        // inserts into.
        for (const auto& e : entries) pairs[{e.first.stackId, e.first.threadId}].push_back(e.first);
        for (const auto& p : pairs) {
            // Block counts saturate at the field's limit rather than wrap.
            uint64_t blocks = 0, bytes = 0;
            uint64_t stamp = 0;
            for (const CTWKCallsiteStackKey& k : p.second) {
                CTWKCallsiteStack& v = entries[k];
                blocks += v.count;
                bytes += uint64_t(v.count) * k.size;
                // The kept time stamp is that of the last key in entry-map order; the block map
                // copied below is that of the first.
                stamp = v.timeStamp;
                v.count = 0;
            }
            const CTWKCallsiteStackKey& first = p.second.front();
            CTWKCallsiteStackKey merged{first.kind, bytes, p.first.first, p.first.second};
            CTWKCallsiteStack value;
            value.count = saturate32(blocks);
            value.timeStamp = stamp;
            value.entries = entries[first].entries;
            // A group of one key with count 1 merges into that same key, so this assignment
            // restores its count and it survives the erase pass.
            entries[merged] = std::move(value);
        }
        // Removes the entries zeroed above that no merged entry overwrote.
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.count == 0)
                it = entries.erase(it);
            else
                ++it;
        }
    }
}
