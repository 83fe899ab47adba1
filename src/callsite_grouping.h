// Call-site groups: live blocks filed under the call site that allocated
// them and, within it, under their stack, size and thread.
#ifndef HNX_CALLSITE_GROUPING_H
#define HNX_CALLSITE_GROUPING_H

#include <cstdint>
#include <map>

#include "allocated_objects.h"
#include "shadow_stack.h"

struct CTWKCallsiteStackKey {
    uint8_t kind;      // 1 for every entry the tool makes
    uint64_t size;     // bytes of one block; the total after aggregation
    StackId stackId;
    uint32_t threadId;
};
// Ordered by stack, then size, then kind, then thread.
bool operator<(const CTWKCallsiteStackKey& a, const CTWKCallsiteStackKey& b);
bool operator==(const CTWKCallsiteStackKey& a, const CTWKCallsiteStackKey& b);

struct CTWKCallsiteStack {
    uint32_t count;
    uint64_t timeStamp;
    std::map<uint32_t, uint32_t> entries;
};

typedef std::map<CTWKCallsiteStackKey, CTWKCallsiteStack> CTWKCallSiteEntries;

class CTWKCallSiteMap : public std::map<uint64_t, CTWKCallSiteEntries> {
  public:
    // Files one block under getCallSite(record.returnAddress).
    void addRecord(const AllocationRecord& record);
    // The same with the call site already decoded and the time stamp as kept.
    void addEntry(uint64_t callSite, const CTWKCallsiteStackKey& key, uint64_t timeStamp);
    // Merges, within every call site, the entries of one stack and thread.
    void aggregate();
};

// Whether entries carry time stamps (knob vsk-format above 1); the tool
// sets it at start-up, tests directly.
extern bool g_callSiteTimeStamps;

#endif
