// The symbol records that the symbol-manager server lays out in a view it
// maps into this process, and the reader over them.
#ifndef ZOV_ZOVSM_W_SM_DBGINFO_H
#define ZOV_ZOVSM_W_SM_DBGINFO_H

#include <cstddef>
#include <cstdint>

namespace LEVEL_ZOVSM {

// One record: an 8-byte head and the NUL-terminated name, padded to a
// multiple of 4 bytes. An address of 0 ends the list.
struct SM_SYMBOL_RECORD {
    uint32_t address;  // offset from the module's base
    uint8_t flags;     // bit 0 read by the image layer
    uint8_t reserved;
    uint16_t kind;     // the image layer takes kinds 1 and 6
    char name[4];
};

const uint32_t SM_SYMBOL_KIND_FUNCTION = 6;
const uint32_t SM_SYMBOL_KIND_EXPORT = 1;

// Bytes a record with a name of nameLength characters takes.
inline size_t SmSymbolRecordSize(size_t nameLength) { return 12 + (nameLength & ~size_t(3)); }

// A reader over one view; it owns the view and unmaps it when destroyed.
// Records are read only inside the view: a record that does not fit, or
// whose name has no NUL inside the view, reads as the end record.
class SM_SYMBOL_INFO {
  public:
    // The view's size is asked of the system when viewSize is 0.
    explicit SM_SYMBOL_INFO(const void* firstRecord, size_t viewSize = 0);
    ~SM_SYMBOL_INFO();
    SM_SYMBOL_INFO(const SM_SYMBOL_INFO&) = delete;
    SM_SYMBOL_INFO& operator=(const SM_SYMBOL_INFO&) = delete;

    const SM_SYMBOL_RECORD* First();
    const SM_SYMBOL_RECORD* Next();
    size_t ViewSize() const { return m_size; }
    // The view is not unmapped by the destructor (memory of the caller's).
    void KeepView() { m_unmap = false; }

  private:
    const SM_SYMBOL_RECORD* Checked(const uint8_t* at);

    const uint8_t* m_first;
    const SM_SYMBOL_RECORD* m_current;
    size_t m_size;
    bool m_unmap;
};

// The size of the mapped view that starts at base, 0 when none starts there.
size_t MappedViewSize(const void* base);

}  // namespace LEVEL_ZOVSM

#endif
