// Statistics: named numbers kept in one process-wide list (newest first) and
// rendered as one table, sorted by category, unit and name.
#ifndef ZOV_BASE_STAT_H
#define ZOV_BASE_STAT_H

#include <cstdint>
#include <string>

#include "knob.h"

namespace LEVEL_BASE {

class STAT {
  public:
    STAT(const std::string& category, const std::string& unit, const std::string& name, const std::string& extra);
    virtual std::string ValueString() const = 0;
    virtual ~STAT() {}
    virtual std::string Name() const { return _name; }
    virtual int32_t Kind() const = 0;

    const std::string& Category() const { return _category; }
    const std::string& Unit() const { return _unit; }
    const std::string& BaseName() const { return _name; }
    STAT* Next() const { return _next; }
    static STAT* List() { return _list; }

    // The table of all statistics (at most 1023 of them).
    static std::string StringLongAll();

  private:
    STAT* _next;
    std::string _category;
    std::string _unit;
    std::string _name;
    std::string _extra;
    static STAT* _list;
};

// Parts of a count kept apart from its counter and added in when the counter
// is read. A part is changed by one writer at a time (for instance only by
// the holder of a lock), so that it needs no locked instruction; readers may
// see it a little behind. The set is a plain structure, ready before any
// constructor runs, so that parts built before their counter link safely;
// nothing in it waits for another thread.
struct STAT_SHARES;
struct STAT_SHARE {
    volatile uint64_t value;
    STAT_SHARES* owner;
    bool slotted;  // false: no slot was free, counts go to the owner's rest
    // One count more; only the part's current writer may call it.
    void Bump();
};
struct STAT_SHARES {
    static const uint32_t Slots = 64;
    STAT_SHARE* volatile slots[Slots];
    volatile uint64_t rest;  // parts gone, and counts of parts that found no slot
    // Links the part (value 0); with every slot taken the part counts into
    // rest with a locked add instead.
    void Link(STAT_SHARE* share);
    // Unlinks the part and keeps its count.
    void Unlink(STAT_SHARE* share);
    uint64_t Sum() const;
};
inline void STAT_SHARE::Bump() {
    if (slotted)
        __atomic_store_n(&value, __atomic_load_n(&value, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    else
        __atomic_fetch_add(&owner->rest, uint64_t(1), __ATOMIC_SEQ_CST);
}

// Unsigned 64-bit count; "n:  " and the value grouped by ',' in 12 columns.
// With parts, the value is _value plus the sum of the parts.
class STAT_COUNTER : public STAT {
  public:
    STAT_COUNTER(const std::string& category, const std::string& unit, const std::string& name,
                 const std::string& extra = "", STAT_SHARES* shares = nullptr)
        : STAT(category, unit, name, extra), _value(0), _shares(shares) {}
    std::string ValueString() const override;
    int32_t Kind() const override { return 1; }
    uint64_t Value() const { return _value + (_shares != nullptr ? _shares->Sum() : 0); }
    volatile uint64_t _value;

  private:
    STAT_SHARES* _shares;
};

// Unsigned 32-bit value; "n:  " and the value in 12 columns, no grouping.
class STAT_INTEGER : public STAT {
  public:
    STAT_INTEGER(const std::string& category, const std::string& unit, const std::string& name,
                 const std::string& extra = "")
        : STAT(category, unit, name, extra), _value(0) {}
    std::string ValueString() const override;
    int32_t Kind() const override { return 1; }
    volatile uint32_t _value;
};

// Signed 64-bit value shown as a share of its parent; a remainder statistic
// shows the parent's value minus its siblings'.
class STAT_NORM : public STAT {
  public:
    STAT_NORM(const std::string& category, const std::string& unit, const std::string& name,
              const std::string& extra, STAT_NORM* parent, bool remainder = false)
        : STAT(category, unit, name, extra), _value(0), _parent(parent), _remainder(remainder) {}
    std::string ValueString() const override;
    std::string Name() const override;
    int32_t Kind() const override { return 4; }
    STAT_NORM* Parent() const { return _parent; }
    volatile int64_t _value;

  private:
    STAT_NORM* _parent;
    bool _remainder;
};

// A pair of statistics recording how many extra attempts compare-and-swap
// loops needed: the sum and the largest sample.
class BACKOFF_STATS {
  public:
    BACKOFF_STATS(const std::string& category, const std::string& unit)
        : backoff_cnt(category, unit, "backoff_cnt", ""), backoff_max(category, unit, "backoff_max", "") {}
    void Add(uint32_t n);

    STAT_COUNTER backoff_cnt;
    STAT_INTEGER backoff_max;
};

// Atomic statistic updates (counter back-off, no sample recorded).
void StatAdd(STAT_COUNTER& stat, uint64_t n);
void StatMax(STAT_COUNTER& stat, uint64_t n);

extern KNOB<bool> KnobStatistic;

// Time statistics of category "zov", unit "time".
extern STAT_NORM StatTotalTime;
extern STAT_NORM StatVmTime;

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_STAT_H
