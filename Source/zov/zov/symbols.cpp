// Symbols of images: the symbol mode, symbols from the export directory (or
// the symbol manager's debug information), the entry-point symbol, data
// symbols, undecoration and source lines; and the trace types of the image API.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "itanium_names.h"
#include "client_base.h"
#include "client_messages.h"
#include "core.h"
#include "core_records.h"
#include "knob.h"
#include "message.h"
#include "util_windows.h"
#include "zov_client_internal.h"
#include "zov_image.h"
#include "zov_image_client.h"
#include "zov_symbol_server.h"

// UndecorateCppName calls this with a null buffer and length 0, passing malloc and free wrappers,
// and then releases the returned text with std::free.
extern "C" char *__unDName(char *buffer, const char *mangled, int length, void *(*allocate)(size_t),
                           void (*release)(void *), unsigned short flags);

namespace LEVEL_ZOVCLIENT {

using namespace LEVEL_CORE;

// The trace types of the image API: empty prefix, log file, off until mesgon.
LEVEL_BASE::MESSAGE_TYPE MessageTypeLogImage("log_image", "", false, false, false, false,
                                             LEVEL_BASE::MESSAGE_DESTINATION_LOGFILE, "zov log: image API");
LEVEL_BASE::MESSAGE_TYPE MessageTypeLogSym("log_sym", "", false, false, false, false,
                                           LEVEL_BASE::MESSAGE_DESTINATION_LOGFILE, "zov log: symbol API");
LEVEL_BASE::MESSAGE_TYPE MessageTypeLogProbe("log_probe", "", false, false, false, false,
                                             LEVEL_BASE::MESSAGE_DESTINATION_LOGFILE, "zov log: probe information");

// The Log* helpers write through their message type. Callers such as Explain and
// ReadPeExportSymbols test the matching *Enabled first.
bool LogImageEnabled() { return MessageTypeLogImage.on(); }
void LogImage(const std::string &text) { MessageTypeLogImage.Message(text, true, 0, 0); }
bool LogSymEnabled() { return MessageTypeLogSym.on(); }
void LogSym(const std::string &text) { MessageTypeLogSym.Message(text, true, 0, 0); }
bool LogProbeEnabled() { return MessageTypeLogProbe.on(); }
void LogProbe(const std::string &text) { MessageTypeLogProbe.Message(text, true, 0, 0); }
bool ShortNameKnob() { return LEVEL_BASE::KnobShortName.Value(); }

namespace {

// A bit set that only grows: SetSymbolMode and ZOV_EnableSymbols OR into it, and nothing in this
// file clears it.
uint32_t g_symbolMode = 0;

// Writes only while the base warning type is on.
void Warning(const std::string &text) {
    if (LEVEL_BASE::MessageTypeWarning.on()) LEVEL_BASE::MessageTypeWarning.Message(text, true, 0, 0);
}

// The kind of an image-relative address: routine, data, none or an address
// inside the export directory (a forwarder).
VAL_TYPE KindOf(IMG img, uint32_t a, uint32_t dirAddress, uint32_t dirSize) {
    // An address of 0 is reported as none. In the named-export pass this gets the symbol freed.
    if (a == 0) return VAL_TYPE_NONE;
    // The subtraction form avoids overflowing a + size. With a directory at 0x5000 of size 0x100,
    // address 0x50F0 is a forwarder, while 0x5100 goes on to the section lookup.
    if (a >= dirAddress && a - dirAddress < dirSize) return VAL_TYPE_STRING;
    SEC sec = IMG_FindSecByAddress(img, a);
    if (!(sec > 0)) return VAL_TYPE_NONE;
    // An executable section gives a routine; any other section gives data.
    return LEVEL_CORE::SEC_type(sec) == SEC_TYPE_EXEC ? VAL_TYPE_RTN : VAL_TYPE_DATA;
}

// The entry-point caller passes a directory of 0,0; then a - 0 < 0 never holds, so no forwarder is
// reported.
SYM NewImageSym(const std::string &name, uint32_t address, IMG img, uint32_t dirAddress, uint32_t dirSize) {
    SYM sym = SYM_Alloc();
    SYM_Init(sym, KindOf(img, address, dirAddress, dirSize), false, name, 0, address, 0, true, false, 0);
    return sym;
}

// The next link is read before unlinking. The symbols are then re-appended in ascending address
// order. std::sort is not stable, so symbols with equal addresses may change their relative order.
void SortImageSymbols(IMG img) {
    std::vector<SYM> syms;
    for (SYM s = ImgRec(img).regsym_head; s > 0;) {
        SYM next = SymRec(s).next;
        SYM_UnlinkRegsym(s);
        syms.push_back(s);
        s = next;
    }
    std::sort(syms.begin(), syms.end(), [](SYM a, SYM b) { return SymRec(a).addr < SymRec(b).addr; });
    for (SYM s : syms) SYM_Append(s, img);
}

// Data, forwarder and none symbols are freed here, so symbols read from the export table are
// routines only.
void AddSymbolIfRoutine(SYM sym, IMG img) {
    if (SYM_type(sym) == VAL_TYPE_RTN) {
        SYM_Append(sym, img);
    } else {
        SYM_Free(sym);
    }
}

struct EXPORT_DIRECTORY {
    uint32_t address = 0;
    uint32_t size = 0;
};

// Reads the first two 32-bit words of the export entry: its image-relative address and its size.
// With no entry both stay 0, which callers test as "no directory".
EXPORT_DIRECTORY ExportDirectory(IMG img) {
    EXPORT_DIRECTORY d;
    MAPPED_RANGE r = IMG_MappedRange(img);
    const uint32_t *entry = static_cast<const uint32_t *>(
        LEVEL_BASE::GetPeExportDirectory(LEVEL_BASE::ADDRESS_RANGE(r.base, r.size)));
    if (entry != nullptr) {
        d.address = entry[0];
        d.size = entry[1];
    }
    return d;
}

// Whether [offset, offset + length) lies inside the mapped image.
bool Inside(const MAPPED_RANGE &r, uint64_t offset, uint64_t length) {
    // Example: offset 0x100 with length 0x20 in an image of size 0x110 gives 0x20 <= 0x10, which
    // is false.
    return offset <= r.size && length <= r.size - offset;
}

}  // namespace

BOOL SetSymbolMode(uint32_t mode) {
    // Mode 2 is widened to 3. Example: SetSymbolMode(1) then SetSymbolMode(2) leaves 3.
    g_symbolMode |= (mode == 2 ? 3 : mode);
    return TRUE;
}

BOOL SymbolsEnabled() { return g_symbolMode != 0 ? TRUE : FALSE; }
uint32_t SymbolMode() { return g_symbolMode; }
void ZOV_EnableSymbols() { g_symbolMode |= 3; }

BOOL SYM_IsDataSymbol(SYM sym) {
    const TEXT_OBJECT *n = SymRec(sym).nameptr;
    // A name starting with "$d" counts as data whatever the symbol's type is.
    if (n != nullptr && n->Length() >= 2 && n->Data()[0] == '$' && n->Data()[1] == 'd') return TRUE;
    return SYM_type(sym) == VAL_TYPE_DATA ? TRUE : FALSE;
}

// Named exports come first, through the ordinal array. Then functions left without a name become
// Ordinal_<Base+i>. The list is sorted by address at the end.
void ReadPeExportSymbols(IMG img) {
    EXPORT_DIRECTORY dir = ExportDirectory(img);
    if (dir.address == 0) {
        if (LogSymEnabled()) LogSym("Symbols:  No export directory detected\n");
        return;
    }
    MAPPED_RANGE r = IMG_MappedRange(img);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(r.base);
    // The directory itself has to fit in the image before any of its fields are read.
    if (!Inside(r, dir.address, sizeof(IMAGE_EXPORT_DIRECTORY))) return;
    const IMAGE_EXPORT_DIRECTORY *ed = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(b + dir.address);
    uint32_t numFunctions = ed->NumberOfFunctions;
    uint32_t numNames = ed->NumberOfNames;
    // A malformed directory whose arrays leave the image gives no symbols.
    if (!Inside(r, ed->AddressOfFunctions, uint64_t(numFunctions) * 4) ||
        !Inside(r, ed->AddressOfNames, uint64_t(numNames) * 4) ||
        !Inside(r, ed->AddressOfNameOrdinals, uint64_t(numNames) * 2)) {
        return;
    }
    const uint32_t *functions = reinterpret_cast<const uint32_t *>(b + ed->AddressOfFunctions);
    const uint32_t *names = reinterpret_cast<const uint32_t *>(b + ed->AddressOfNames);
    const uint16_t *ordinals = reinterpret_cast<const uint16_t *>(b + ed->AddressOfNameOrdinals);
    // Marks function indices that got a name, so the ordinal pass skips them.
    std::vector<bool> named(numFunctions, false);
    uint32_t sizeMapped = IMG_SizeMapped(img);
    for (uint32_t i = 0; i < numNames; ++i) {
        uint16_t o = ordinals[i];
        // An ordinal past the function array, or a name address outside the image, skips the
        // entry.
        if (o >= numFunctions || names[i] >= r.size) continue;
        const char *name = reinterpret_cast<const char *>(b + names[i]);
        // strnlen is bounded by the bytes left in the mapped image.
        size_t len = strnlen(name, static_cast<size_t>(r.size - names[i]));
        if (len == r.size - names[i]) continue;  // no terminator inside the image
        named[o] = true;
        uint32_t a = functions[o];
        if (a > sizeMapped) continue;
        AddSymbolIfRoutine(NewImageSym(std::string(name, len), a, img, dir.address, dir.size), img);
    }
    for (uint32_t i = 0; i < numFunctions; ++i) {
        uint32_t a = functions[i];
        if (a > sizeMapped || named[i] || a == 0) continue;
        // Example: with Base 1 and i 4 the name is "Ordinal_5".
        std::string name = "Ordinal_" + std::to_string(static_cast<int32_t>(ed->Base + i));
        AddSymbolIfRoutine(NewImageSym(name, a, img, dir.address, dir.size), img);
    }
    SortImageSymbols(img);
}

// Runs only with symbols enabled and for a 64-bit PE. The symbol server's records come first.
// Inactive, no-info and timeout statuses fall back to the export table, while an error gives no
// symbols from this step. The entry-point symbol is considered in every case.
void LoadImageSymbols(IMG img) {
    if (!SymbolsEnabled()) return;
    MAPPED_RANGE r = IMG_MappedRange(img);
    bool is64 = false;
    if (LEVEL_BASE::GetPeHeaders(LEVEL_BASE::ADDRESS_RANGE(r.base, r.size), &is64) == nullptr || !is64) return;
    std::string name = IMG_Name(img);
    if (LogSymEnabled()) {
        LogSym("Symbols:  SymLoadModule for " + name + " at " + HexText64(IMG_LoadOffset(img)) + "\n");
    }
    SYMBOL_RECORDS records;
    int32_t status = SymbolServerGetSymbolInfo(IMG_LowAddress(img), &records);
    switch (status) {
        case SYMBOL_STATUS_OK: {
            EXPORT_DIRECTORY dir = ExportDirectory(img);
            int32_t k = 1;
            for (const SYMBOL_RECORD &rec : records) {
                // A record with address 0 ends the list.
                if (rec.address == 0) break;
                if (rec.address >= dir.address && rec.address - dir.address < dir.size) continue;
                // Kind 1 is kept only inside an executable section; kind 6 is kept without a
                // section test; every other kind is dropped.
                if (rec.kind == 1) {
                    SEC sec = IMG_FindSecByAddress(img, rec.address);
                    if (!(sec > 0) || LEVEL_CORE::SEC_type(sec) != SEC_TYPE_EXEC) continue;
                } else if (rec.kind != 6) {
                    continue;
                }
                SYM sym = SYM_Alloc();
                // k numbers the kept symbols from 1. The fourth-from-last argument is true when
                // bit 0 of the flags is clear.
                SYM_Init(sym, VAL_TYPE_RTN, false, rec.name, k, rec.address, 0, (rec.flags & 1) == 0, true, 0);
                SYM_Append(sym, img);
                ++k;
            }
            break;
        }
        case SYMBOL_STATUS_SERVER_INACTIVE:
        case SYMBOL_STATUS_NO_INFO:
            ReadPeExportSymbols(img);
            break;
        case SYMBOL_STATUS_TIMEOUT:
            Warning("No response to symbol info request for " + name);
            ReadPeExportSymbols(img);
            break;
        case SYMBOL_STATUS_ERR:
            Warning("Error in processing of symbol info request for " + name);
            break;
        default:
            Warning("Unknown status of symbol info request for " + name);
            break;
    }
    uint64_t e = IMG_EntryAddress(img);
    if (e != 0) {
        // The entry point as an image-relative address, checked against the mapped size before
        // use.
        uint32_t rva = static_cast<uint32_t>(e - IMG_LoadOffset(img));
        if (rva < IMG_SizeMapped(img)) {
            SYM at = 0;
            bool covered = false;
            // Stops at the first symbol past the entry, which is where to insert, or at a routine
            // exactly at the entry. Example: with symbols at 0x1000 and 0x2000 and the entry at
            // 0x1800, the new symbol goes before 0x2000; an entry past every symbol is appended.
            for (SYM s = ImgRec(img).regsym_head; s > 0; s = SymRec(s).next) {
                if (SymRec(s).addr > rva) {
                    at = s;
                    break;
                }
                if (SymRec(s).addr == rva && SYM_type(s) == VAL_TYPE_RTN) {
                    covered = true;
                    break;
                }
            }
            if (!covered) {
                SYM sym = NewImageSym("unnamedImageEntryPoint", rva, img, 0, 0);
                if (at > 0) {
                    SYM_InsertBefore(sym, at, img);
                } else {
                    SYM_Append(sym, img);
                }
            }
        }
    }
    if (LogSymEnabled()) LogSym("Symbols:  " + IMG_StringRegsyms(img));
}

namespace {

// Wrappers matching the allocator and deallocator signatures that __unDName takes.
void *UndecorateAllocate(size_t n) { return std::malloc(n); }
void UndecorateFree(void *p) { std::free(p); }

// A nonzero style passes flag 0x1000 and zero passes none. A null result leaves out as the input
// name.
void UndecorateCppName(std::string &out, const std::string &name, int style) {
    char *text = __unDName(nullptr, name.c_str(), 0, &UndecorateAllocate, &UndecorateFree,
                           static_cast<unsigned short>(style != 0 ? 0x1000 : 0));
    if (text == nullptr) {
        out = name;
        return;
    }
    out = text;
    std::free(text);
}

}  // namespace

std::string &ZOV_UndecorateName(std::string &out, const std::string &name, int style) {
    // Names starting with '?' go to the undecorator above. "_Z" names go to the Itanium reader,
    // and if it fails they fall to the copy below.
    if (!name.empty() && name[0] == '?') {
        UndecorateCppName(out, name, style);
    } else if (name.compare(0, 2, "_Z") == 0 && UndecorateItaniumName(name, &out)) {
        // The GNU toolchain's names: read to the qualified name in either style.
    } else {
        out = name;
    }
    return out;
}

void ZOV_GetSourceLine(ADDRINT address, int32_t *line, const char **file) {
    // Both outputs are cleared first, so a disabled or failed lookup leaves 0 and null.
    if (line != nullptr) *line = 0;
    if (file != nullptr) *file = nullptr;
    if (!SymbolsEnabled()) return;
    // The returned file pointer points into this one static string, so the next successful call
    // overwrites the text for every caller.
    static std::string fileName;
    uint64_t base = TrackerFindImageBase(address);
    uint32_t lineNumber = 0;
    if (SymbolServerGetLineInfo(address, base, &lineNumber, &fileName) == SYMBOL_STATUS_OK) {
        if (line != nullptr) *line = static_cast<int32_t>(lineNumber);
        if (file != nullptr) *file = fileName.c_str();
    }
}

}  // namespace LEVEL_ZOVCLIENT
