/*
 * Keeps every statistic in one process-wide linked list, newest first, and renders them as one
 * sorted table. STAT_SHARES splits a count into single-writer parts held in fixed slots. Parts
 * that find no slot, and parts that are unlinked, fold into a shared rest that Sum adds back. The
 * globals below are built in definition order, so parents defined here precede their children, and
 * the exit step is registered between them.
 */
#include "stat.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "atomic.h"
#include "message.h"
#include "os_services.h"
#include "util.h"

namespace LEVEL_BASE {

// Initialised to null as a constant before any constructor runs, so statistics built during other
// units' static initialisation can push in any order.
STAT* STAT::_list = nullptr;

// Pushes onto _list with a plain read and write, so two statistics must not be constructed at the
// same time.
STAT::STAT(const std::string& category, const std::string& unit, const std::string& name, const std::string& extra)
    : _next(_list), _category(category), _unit(unit), _name(name), _extra(extra) {
    _list = this;
}

std::string STAT_COUNTER::ValueString() const { return "n:  " + StringFromDouble(double(Value()), 0, 12); }

// Claims the first null slot with a compare-and-swap, so two parts linking at once never share
// one. With all 64 slots taken, slotted stays false and Bump counts into rest: a 65th part, for
// example.
void STAT_SHARES::Link(STAT_SHARE* share) {
    __atomic_store_n(&share->value, uint64_t(0), __ATOMIC_RELAXED);
    share->owner = this;
    share->slotted = false;
    for (uint32_t i = 0; i < Slots; ++i) {
        STAT_SHARE* expected = nullptr;
        if (__atomic_compare_exchange_n(&slots[i], &expected, share, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            share->slotted = true;
            return;
        }
    }
}

// An unslotted part has already counted into rest. Otherwise its slot is cleared and its count
// moves into rest, so Sum keeps it.
void STAT_SHARES::Unlink(STAT_SHARE* share) {
    if (!share->slotted) return;
    for (uint32_t i = 0; i < Slots; ++i) {
        STAT_SHARE* expected = share;
        if (__atomic_compare_exchange_n(&slots[i], &expected, static_cast<STAT_SHARE*>(nullptr), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    __atomic_fetch_add(&rest, __atomic_load_n(&share->value, __ATOMIC_RELAXED), __ATOMIC_SEQ_CST);
    __atomic_store_n(&share->value, uint64_t(0), __ATOMIC_RELAXED);
    share->slotted = false;
}

// The loads are separate, so a sum taken while writers run can lag behind them.
uint64_t STAT_SHARES::Sum() const {
    uint64_t sum = __atomic_load_n(&rest, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < Slots; ++i) {
        const STAT_SHARE* s = __atomic_load_n(&slots[i], __ATOMIC_ACQUIRE);
        if (s != nullptr) sum += __atomic_load_n(&s->value, __ATOMIC_RELAXED);
    }
    return sum;
}

std::string STAT_INTEGER::ValueString() const { return "n:  " + StringFromUint64(_value, 12, ' '); }

// Only one parent level is named: StatFetchRegion reads "MakeApplication/FetchRegion".
std::string STAT_NORM::Name() const {
    if (_parent != nullptr) return _parent->BaseName() + "/" + BaseName();
    return BaseName();
}

std::string STAT_NORM::ValueString() const {
    int64_t v = _value;
    // Kind 4 marks a STAT_NORM. The sum covers every sibling, this one included: with malloc 1000,
    // client 600, freeList 300 and other_malloc's own value 0, other_malloc shows 100.
    if (_remainder && _parent != nullptr) {
        int64_t sum = 0;
        for (STAT* s = List(); s != nullptr; s = s->Next()) {
            if (s->Kind() != 4) continue;
            const STAT_NORM* n = static_cast<const STAT_NORM*>(s);
            if (n->_parent == _parent) sum += n->_value;
        }
        v = _parent->_value - sum;
    }
    if (_parent == nullptr) return "n:  " + StringFromDouble(double(v), 0, 12);
    int64_t p = _parent->_value;
    // With v 600 and p 1000: "norm:", the ratio 0.60 in 10 columns, then 600/1000 in 12-column
    // fields.
    if (p != 0) {
        return "norm:  " + StringFromDouble(double(v) / double(p), 2, 10) + " " + StringFromDouble(double(v), 0, 12) +
               "/" + StringFromDouble(double(p), 0, 12);
    }
    // A zero parent shows 0.00 instead of dividing by zero.
    return "norm:  " + StringFromDouble(0, 2, 10) + StringFromDouble(double(v), 0, 12) + "/" +
           StringFromDouble(0, 0, 12);
}

// Copies at most 1023 entries and stable-sorts them by category, unit and full name, so entries
// with equal keys keep list order. Labels are padded to 50 columns but not cut. A blank line opens
// each category, the first included.
std::string STAT::StringLongAll() {
    const size_t kMax = 1023;
    size_t n = 0;
    for (STAT* s = _list; s != nullptr; s = s->_next) ++n;
    ASSERTX(n < 1024);
    std::vector<STAT*> all;
    all.reserve(std::min(n, kMax));
    for (STAT* s = _list; s != nullptr && all.size() < kMax; s = s->_next) all.push_back(s);
    std::stable_sort(all.begin(), all.end(), [](const STAT* a, const STAT* b) {
        if (a->_category != b->_category) return a->_category < b->_category;
        if (a->_unit != b->_unit) return a->_unit < b->_unit;
        return a->Name() < b->Name();
    });
    const std::string rule = "# " + std::string(74, '=') + "\n";
    std::string out = rule;
    out += "#        Statistic                                    ";
    out += "Type    ";
    out += "   Value(s)";
    out += "\n";
    out += rule;
    std::string previous;
    for (STAT* s : all) {
        if (s->_category != previous) out += "\n";
        std::string label = s->_category + "::" + s->_unit + "::" + s->Name();
        if (label.size() < 50) label.append(50 - label.size(), ' ');
        out += label + s->ValueString() + "\n";
        previous = s->_category;
    }
    out += "\n";
    return out;
}

void StatAdd(STAT_COUNTER& stat, uint64_t n) { AtomicAddU64(&stat._value, n); }

namespace {
// Raises *value to n unless it is at least n already (counter back-off).
template <typename T>
void AtomicMax(volatile T* value, T n) {
    // Loops only while the value is below n: with 5 and n 3 nothing is written. A failed
    // compare-and-swap records a back-off and rereads.
    COUNTER_BACKOFF b;
    T v = __atomic_load_n(value, __ATOMIC_ACQUIRE);
    while (v < n) {
        if (__atomic_compare_exchange_n(value, &v, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
        b.Failed();
        v = __atomic_load_n(value, __ATOMIC_ACQUIRE);
    }
}
}  // namespace

void StatMax(STAT_COUNTER& stat, uint64_t n) { AtomicMax(&stat._value, n); }

void BACKOFF_STATS::Add(uint32_t n) {
    AtomicAddU64(&backoff_cnt._value, n);
    AtomicMax(&backoff_max._value, n);
}

// --- Globals, in construction order.
STAT_NORM StatMalloc("mem", "bytes", "malloc", "", nullptr);
STAT_NORM StatMallocClient("mem", "bytes", "client", "", &StatMalloc);
STAT_NORM StatMallocFreeList("mem", "bytes", "freeList", "", &StatMalloc);
STAT_NORM StatMallocOther("mem", "bytes", "other_malloc", "", &StatMalloc, true);
STAT_NORM StatMallocOverhead("mem", "bytes", "malloc_overhead", "", &StatRawMmap);

KNOB_FAMILY KnobFamilySupportedStat("supported:stat", "Statistic switches");
KNOB<bool> KnobStatistic(KNOB_MODE_WRITEONCE, "supported:stat", "statistic", "0", "print general statistics");

STAT_NORM StatTotalTime("zov", "time", "total", "", nullptr);

namespace {
// The running-timer record: nothing in the library starts a timer, so the
// exit step finds it empty.
struct RUNNING_TIMER {
    STAT_NORM* stat;
    // A ReadTsc reading; at exit the ticks since then are added to stat.
    uint64_t start;
} g_running_timer = {nullptr, 0};

void StatExitStep() {
    if (KnobStatistic.Value() && g_running_timer.stat != nullptr)
        g_running_timer.stat->_value += int64_t(ReadTsc() - g_running_timer.start);
}

struct EXIT_STEP_REGISTRATION {
    // Registered after StatTotalTime is built and before StatCcTool. Since exit runs handlers and
    // destructors in reverse order, this step runs before StatTotalTime is destroyed and after the
    // statistics below are.
    EXIT_STEP_REGISTRATION() { atexit(StatExitStep); }
} g_exit_step_registration;
}  // namespace

STAT_NORM StatCcTool("zov", "time", "cc+tool", "", &StatTotalTime, true);
STAT_NORM StatVmTime("zov", "time", "vm", "", &StatTotalTime);
STAT_NORM StatCompile("zov", "time", "Compile", "", &StatVmTime);
STAT_NORM StatMakeRegion("zov", "time", "MakeRegion", "", &StatCompile);
STAT_NORM StatMakeApplication("zov", "time", "MakeApplication", "", &StatMakeRegion);
STAT_NORM StatFetchRegion("zov", "time", "FetchRegion", "", &StatMakeApplication);

}  // namespace LEVEL_BASE
