// The symbol-manager client as the image API reaches it: the symbol client
// of the base layer, with its records copied out of the server's view.
#include "zov_symbol_server.h"

#include <cstring>

#include "sm_client.h"

namespace LEVEL_ZOVCLIENT {

using LEVEL_ZOVSM::SM_CLIENT;

bool SymbolServerStart(bool local) { return SM_CLIENT::Instance().Start(local); }
bool SymbolServerStop() { return SM_CLIENT::Instance().Stop(); }

void SymbolServerNotifyModuleLoad(const std::string &path, uint64_t base) {
    SM_CLIENT::Instance().NotifyModuleLoad(path, base);
}

void SymbolServerNotifyModuleUnload(uint64_t base) { SM_CLIENT::Instance().NotifyModuleUnload(base); }

int32_t SymbolServerGetSymbolInfo(uint64_t moduleBase, SYMBOL_RECORDS *records) {
    LEVEL_ZOVSM::SM_SYMBOL_INFO *info = nullptr;
    int32_t status = SM_CLIENT::Instance().GetSymbolInfo(moduleBase, records != nullptr ? &info : nullptr);
    if (status == SYMBOL_STATUS_OK && info != nullptr) {
        for (const LEVEL_ZOVSM::SM_SYMBOL_RECORD *r = info->First(); r->address != 0; r = info->Next()) {
            records->push_back(SYMBOL_RECORD{r->address, r->flags, r->kind, std::string(r->name)});
        }
        delete info;
    }
    return status;
}

int32_t SymbolServerGetLineInfo(uint64_t address, uint64_t moduleBase, uint32_t *line, std::string *file) {
    uint32_t number = 0;
    return SM_CLIENT::Instance().GetLineInfoByAddress(address, moduleBase, line, &number, file);
}

}  // namespace LEVEL_ZOVCLIENT
