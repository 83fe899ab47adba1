// The modules mapped while the tool ran, with their address ranges and ids.
// Records are never removed, so addresses in unloaded modules still resolve.
#ifndef HNX_MODULE_LIST_H
#define HNX_MODULE_LIST_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

const uint32_t kNoModule = 0xFFFFFFFFu;
extern const std::string kUnknownModule;  // "unknown_module"

struct ModuleRecord {
    std::string name;
    uint64_t low;
    uint64_t high;  // inclusive
    uint64_t loadStamp;
    bool unloaded;
};

struct ModuleRange {
    uint64_t low;
    uint64_t high;
};
struct ModuleRangeLess {
    bool operator()(const ModuleRange& a, const ModuleRange& b) const {
        return (a.high != 0 ? a.high : a.low) < b.low;
    }
};

class CHNModuleList {
  public:
    static CHNModuleList* instance();
    uint32_t addModule(uint64_t low, uint64_t high, const std::string& name);
    uint32_t getModuleId(uint64_t address) const;
    bool isUnloadedAddress(uint64_t address) const;
    bool getModuleOffset(uint64_t address, uint32_t& offset, uint32_t& moduleId) const;
    void markUnloaded(const std::string& name);
    std::string getModuleName(uint32_t id) const;
    const ModuleRecord* getModule(uint32_t id) const;
    // The module dump of trace mode (layout owned by the trace dumps).
    bool write(std::ostream& out) const;

    std::map<uint32_t, ModuleRecord> modules;
    std::map<ModuleRange, uint32_t, ModuleRangeLess> ranges;
};

// Creates the list once; a second call does nothing.
void createModuleList();

#endif
