// The application object.
#include "core.h"
#include "core_check.h"

namespace LEVEL_CORE {

// The new record is cleared, and flag bit 0 is set. APP_Free requires APP_allocated and clears
// that bit before returning the record to the pool.
APP APP_Alloc() {
    APP app = AppArrayBase.New();
    AppArrayBase.Clear(app, 0);
    APP_STRIPE_BASE& r = AppRec(app);
    BitSet(r.flags, 0, true);
    r.zero_word_b = 0;
    r.zero_word_a = 0;
    r.img_head = 0;
    r.img_tail = 0;
    return app;
}

void APP_Free(APP app) {
    ZOV_CHECK(APP_allocated(app));
    BitSet(AppRec(app).flags, 0, false);
    AppArrayBase.Free(app);
}

}  // namespace LEVEL_CORE
