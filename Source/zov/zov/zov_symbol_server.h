// The image API's view of the symbol-manager client: start and stop, module
// notices, and the symbol and line questions with their reply status.
#ifndef ZOV_SYMBOL_SERVER_H
#define ZOV_SYMBOL_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

namespace LEVEL_ZOVCLIENT {

enum SYMBOL_STATUS : int32_t {
    SYMBOL_STATUS_OTHER = 0,
    SYMBOL_STATUS_OK = 1,
    SYMBOL_STATUS_SERVER_INACTIVE = 2,
    SYMBOL_STATUS_ERR = 3,
    SYMBOL_STATUS_NO_INFO = 4,
    SYMBOL_STATUS_TIMEOUT = 5,
};

struct SYMBOL_RECORD {
    uint32_t address;  // image-relative; 0 ends the list
    uint8_t flags;
    uint16_t kind;
    std::string name;
};
typedef std::vector<SYMBOL_RECORD> SYMBOL_RECORDS;

bool SymbolServerStart(bool local);
bool SymbolServerStop();
void SymbolServerNotifyModuleLoad(const std::string &path, uint64_t base);
void SymbolServerNotifyModuleUnload(uint64_t base);
int32_t SymbolServerGetSymbolInfo(uint64_t moduleBase, SYMBOL_RECORDS *records);
int32_t SymbolServerGetLineInfo(uint64_t address, uint64_t moduleBase, uint32_t *line, std::string *file);

// The image tracker's answer for an address: the base of the tracked image
// that holds it, all ones when none.
uint64_t TrackerFindImageBase(uint64_t address);

}  // namespace LEVEL_ZOVCLIENT

#endif
