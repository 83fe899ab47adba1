// Data chunks.
#include <cstdlib>

#include "core.h"
#include "core_check.h"
#include "core_glue.h"
#include "core_text.h"

namespace LEVEL_CORE {

// The chunk must have no relocations left. Its register symbols are removed and flag bit 0 is
// cleared. The data buffer is released with std::free, so it must come from the malloc family, and
// the record goes back to the pool.
void CHUNK_Free(CHUNK chunk) {
    ZOV_CHECK(CHUNK_allocated(chunk));
    ZOV_CHECK(!REL_valid(CHUNK_rel_head(chunk)));
    CHUNK_RemoveRegsyms(chunk);
    CHUNK_STRIPE_BASE& r = ChunkRec(chunk);
    BitSet(r.flags, 0, false);
    std::free(r.data);
    ChunkArrayBase.Free(chunk);
}

void CHUNK_Unlink(CHUNK chunk) { DoublyLinkedUnlink<GLUE_SEC_CHUNK>(chunk); }

std::string CHUNK_StringId(CHUNK chunk) { return "chunk[" + LEVEL_BASE::StringFromInt64(chunk, 0, ' ') + "]"; }

}  // namespace LEVEL_CORE
