/*
 * Reads the symbol records of a view mapped into this process and checks each record's bounds
 * before handing it out. MappedViewSize finds how far a view reaches by walking the committed
 * mapped regions of one allocation, and the reader uses it when it is given no size. Checked turns
 * any position whose record would leave the view into the shared end record, so First and Next
 * never return a pointer outside the view.
 */
#include "sm_dbginfo.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>

#include "message.h"

extern "C" NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE process, PVOID base);

namespace LEVEL_ZOVSM {

namespace {
// This record stands in for any record that does not fit. Its address of 0 makes callers stop, and
// Next stays on it.
const SM_SYMBOL_RECORD kEndRecord = {0, 0, 0, 0, {0, 0, 0, 0}};
}

size_t MappedViewSize(const void* base) {
    MEMORY_BASIC_INFORMATION info;
    const uint8_t* at = static_cast<const uint8_t*>(base);
    size_t total = 0;
    for (;;) {
        if (VirtualQuery(at, &info, sizeof info) != sizeof info) break;
        // The walk stops at the first region that belongs to another allocation, is free or
        // reserved, or is private or image memory. A base that is not the start of an allocation
        // gives 0 at once.
        if (info.AllocationBase != base || info.State != MEM_COMMIT || info.Type != MEM_MAPPED) break;
        total += info.RegionSize;
        at += info.RegionSize;
    }
    return total;
}

SM_SYMBOL_INFO::SM_SYMBOL_INFO(const void* firstRecord, size_t viewSize)
    : m_first(static_cast<const uint8_t*>(firstRecord)), m_current(nullptr), m_size(viewSize), m_unmap(true) {
    ZOV_ASSERT_MESSAGE(firstRecord != nullptr, "assertion failed: pSymRecord != 0\n");
    // A size of 0 asks the system. A view that query cannot see stays at size 0, and then even
    // First reads as the end.
    if (m_size == 0 && m_first != nullptr) m_size = MappedViewSize(m_first);
    m_current = Checked(m_first);
}

SM_SYMBOL_INFO::~SM_SYMBOL_INFO() {
    if (m_unmap && m_first != nullptr) NtUnmapViewOfSection(GetCurrentProcess(), const_cast<uint8_t*>(m_first));
}

const SM_SYMBOL_RECORD* SM_SYMBOL_INFO::Checked(const uint8_t* at) {
    if (m_first == nullptr || at < m_first) return &kEndRecord;
    size_t offset = static_cast<size_t>(at - m_first);
    // The 8-byte head must fit. For example, with a view of 30 bytes, a record at offset 24 leaves
    // 6 bytes and reads as the end.
    if (offset > m_size || m_size - offset < 8) return &kEndRecord;
    const SM_SYMBOL_RECORD* r = reinterpret_cast<const SM_SYMBOL_RECORD*>(at);
    // An end record needs only its head; its name is never read.
    if (r->address == 0) return r;
    size_t room = m_size - offset - 8;
    size_t length = strnlen(r->name, room);
    if (length == room) return &kEndRecord;  // no NUL inside the view
    return r;
}

const SM_SYMBOL_RECORD* SM_SYMBOL_INFO::First() {
    m_current = Checked(m_first);
    return m_current;
}

const SM_SYMBOL_RECORD* SM_SYMBOL_INFO::Next() {
    if (m_current->address != 0) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(m_current);
        // The step is the record's padded size: an empty name or "abc" gives 12 bytes, and "abcd"
        // gives 16.
        m_current = Checked(at + SmSymbolRecordSize(strlen(m_current->name)));
    }
    return m_current;
}

}  // namespace LEVEL_ZOVSM
