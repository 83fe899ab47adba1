// The symbol-manager client as the image API reaches it. The out-of-process
// symbol manager is not connected yet: the client works without a server,
// so symbols come from the export directories and no source line is known.
#include "zov_symbol_server.h"

namespace LEVEL_ZOVCLIENT {

bool SymbolServerStart(bool) { return true; }
bool SymbolServerStop() { return true; }
void SymbolServerNotifyModuleLoad(const std::string &, uint64_t) {}
void SymbolServerNotifyModuleUnload(uint64_t) {}

int32_t SymbolServerGetSymbolInfo(uint64_t, SYMBOL_RECORDS *) { return SYMBOL_STATUS_NO_INFO; }

int32_t SymbolServerGetLineInfo(uint64_t, uint64_t, uint32_t *, std::string *) { return SYMBOL_STATUS_NO_INFO; }

}  // namespace LEVEL_ZOVCLIENT
