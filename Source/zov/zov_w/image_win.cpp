// The Windows side of the image API: image initialisation and its undoing,
// the image tracker's entries in the slot table, reading a module's PE
// headers and sections where it is mapped, and the relocation test of the
// probe check.
#include <windows.h>

#include <cstring>
#include <string>

#include "client_base.h"
#include "client_messages.h"
#include "core.h"
#include "core_records.h"
#include "image_relocs.h"
#include "image_tracker.h"
#include "message.h"
#include "os_services_windows.h"
#include "util.h"
#include "util_windows.h"
#include "zov_client_internal.h"
#include "zov_image.h"
#include "zov_image_client.h"
#include "zov_symbol_server.h"

namespace LEVEL_ZOVCLIENT {

using namespace LEVEL_CORE;

namespace {

// The file name passed to AssertMessage.
const char *const kFile = "Source\\zov\\zov_w\\image_win";

// Set by ImageInitialize before the tracker starts. OnProcessImageLoad and ReadImage compare bases
// with it to single out the main image.
uint64_t g_mainImageBase = 0;
// Zero when no zovvm module is loaded; then only the companion, own-module and known-name tests
// apply.
uint64_t g_vmLibraryBase = 0;
// The VM library's folder, lower case, with its trailing backslash: the VM's
// other libraries (named "zovvm" and more) live there too.
std::string g_vmFolder;

// Only ASCII A–Z are changed, so the bytes of multi-byte UTF-8 characters pass through as they
// are.
std::string LowerAscii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A library of the VM other than zovvm.dll itself: a file "zovvm*.dll" in the
// VM library's folder (the VM loads them itself, they are none of the
// application's).
bool IsVmCompanion(const std::string &path) {
    // Empty when ImageInitialize found no VM library or no separator in its path.
    if (g_vmFolder.empty()) return false;
    std::string p = LowerAscii(path);
    for (char &c : p)
        if (c == '/') c = '\\';
    size_t slash = p.rfind('\\');
    if (slash == std::string::npos) return false;
    // Matches any name starting with "zovvm" in that folder. For example, "C:/X/zovvm_a.dll"
    // becomes "c:\x\zovvm_a.dll" and matches when g_vmFolder is "c:\x\".
    return p.compare(0, slash + 1, g_vmFolder) == 0 && p.compare(slash + 1, 5, "zovvm") == 0;
}

// An object of this library: the module that holds it is the tool itself.
const int g_ownModuleMarker = 0;

// Hex text of a 32-bit value, for the trace lines.
std::string Hex32(uint32_t v) { return LEVEL_BASE::HexStringFromUint32(v, 0, true); }

void TraceImage(const std::string &text) {
    if (LogImageEnabled()) LogImage("Image:  " + text);
}

// Runs as the tracker's load callback with the client lock held. Modules of the VM, of the tool or
// already known are skipped.
void OnProcessImageLoad(const std::string &path, uint64_t base, uint64_t size) {
    EnterClientLock();
    if (!IsVmOrToolModule(path, base, size)) {
        TraceImage("Process load " + path + "\n");
        ProcessImageLoad(path, base, base == g_mainImageBase);
    }
    LeaveClientLock();
}

// The BOOL wrappers give the tracker the signatures the slot table is called with from
// ntdll_probes.cpp; the path is taken by value there too.
BOOL TrackerAddImage(uint64_t base, uint64_t size, std::string path) {
    return IMAGE_TRACKER::Instance().AddImage(base, size, std::move(path)) ? TRUE : FALSE;
}
BOOL TrackerDeliverLoad(uint64_t address) { return IMAGE_TRACKER::Instance().DeliverLoad(address) ? TRUE : FALSE; }
BOOL TrackerRemoveImage(uint64_t base) { return IMAGE_TRACKER::Instance().RemoveImage(base) ? TRUE : FALSE; }

// Null when no PE headers are found inside the image's mapped range; is64 tells which optional
// header follows.
const IMAGE_NT_HEADERS64 *Headers(IMG img, bool *is64) {
    MAPPED_RANGE r = IMG_MappedRange(img);
    return static_cast<const IMAGE_NT_HEADERS64 *>(
        LEVEL_BASE::GetPeHeaders(LEVEL_BASE::ADDRESS_RANGE(r.base, r.size), is64));
}

void ReadImageSections(IMG img, uint64_t base) {
    bool is64 = false;
    const IMAGE_NT_HEADERS64 *nt = Headers(img, &is64);
    if (nt == nullptr) {
        TraceImage("Could not find NT headers\n");
        return;
    }
    uint32_t count = nt->FileHeader.NumberOfSections;
    TraceImage("nos=" + std::to_string(count) + "\n");
    // The section table starts after the 4-byte signature, the 20-byte file header and the
    // optional header; each header is 40 bytes.
    const uint8_t *table = reinterpret_cast<const uint8_t *>(nt) + 24 + nt->FileHeader.SizeOfOptionalHeader;
    MAPPED_RANGE r = IMG_MappedRange(img);
    for (uint32_t i = 0; i < count; ++i) {
        const IMAGE_SECTION_HEADER *h = reinterpret_cast<const IMAGE_SECTION_HEADER *>(table + 40 * i);
        // A section table that runs past the mapping ends the reading.
        if (reinterpret_cast<uint64_t>(h) + sizeof(*h) > r.base + r.size) break;
        // A name filling all 8 bytes has no terminator, so strnlen caps it.
        std::string name(reinterpret_cast<const char *>(h->Name), strnlen(reinterpret_cast<const char *>(h->Name), 8));
        if (LogImageEnabled()) {
            TraceImage("section " + name + " pSec=" + Hex32(static_cast<uint32_t>(reinterpret_cast<uint64_t>(h))) +
                       " VSize=" + Hex32(h->Misc.VirtualSize) + " VA=" + Hex32(h->VirtualAddress) +
                       " szRaw=" + Hex32(h->SizeOfRawData) + " pRaw=" + Hex32(h->PointerToRawData) + "\n");
        }
        // A section with no raw data counts as unmapped: its address is 0 and its type is BSS.
        bool mapped = h->SizeOfRawData != 0;
        SEC sec = SEC_Alloc();
        SEC_Init(sec, name, static_cast<int32_t>(i), h->VirtualAddress, h->PointerToRawData, h->Misc.VirtualSize,
                 mapped ? base + h->VirtualAddress : 0, 4, false, h->VirtualAddress != 0, mapped,
                 const_cast<IMAGE_SECTION_HEADER *>(h));
        SEC_STRIPE_BASE &s = SecRec(sec);
        // Flag bit 2 is set for sections without write permission.
        BitSet(s.flags, 2, (h->Characteristics & IMAGE_SCN_MEM_WRITE) == 0);
        int32_t type, segment;
        // The type is chosen in order: no raw data gives BSS; execute plus code gives text;
        // anything else gives data.
        if (!mapped) {
            type = SEC_TYPE_BSS;
            segment = SEGMENT_TYPE_BSS;
        } else if ((h->Characteristics & IMAGE_SCN_MEM_EXECUTE) && (h->Characteristics & IMAGE_SCN_CNT_CODE)) {
            type = SEC_TYPE_EXEC;
            segment = SEGMENT_TYPE_TEXT;
        } else {
            type = SEC_TYPE_DATA;
            segment = SEGMENT_TYPE_DATA;
        }
        FieldSet(s.flags, 13, 8, static_cast<uint32_t>(type));
        FieldSet(s.flags, 21, 4, static_cast<uint32_t>(segment));
        SEC_Append(sec, img);
        // Only the first appended section becomes first_sec.
        if (!(ImgRec(img).first_sec > 0)) ImgRec(img).first_sec = sec;
        if (LogImageEnabled()) TraceImage(SEC_StringLong(sec));
    }
}

}  // namespace

BOOL IsVmOrToolModule(const std::string &name, uint64_t base, uint64_t size) {
    if (LogImageEnabled()) {
        TraceImage("module " + name + "\t\t" + HexText64(base) + ":" + HexText64(size) + "\n");
    }
    if (base == g_vmLibraryBase || IsVmCompanion(name)) {
        TraceImage("zov module found " + name + "\n");
        return TRUE;
    }
    // The tool is the module whose range holds this library's own marker object.
    uint64_t own = reinterpret_cast<uint64_t>(&g_ownModuleMarker);
    if (own >= base && own - base < size) {
        TraceImage("zovtool module found " + name + "\n");
        return TRUE;
    }
    if (IsImageNameKnown(name)) {
        TraceImage("already found " + name + "\n");
        return TRUE;
    }
    return FALSE;
}

MAPPED_RANGE IMG_MappedRange(IMG img) {
    if (img == 0) return MAPPED_RANGE{0, 0};
    return MAPPED_RANGE{ImgRec(img).low_address, ImgRec(img).size_mapped};
}

// Bit 2 marks an image already mapped by the system. Only images that ReadImage loaded itself are
// freed.
void IMG_FreeMapping(IMG img) {
    if (!BitGet(ImgRec(img).flags, 2)) FreeLibrary(reinterpret_cast<HMODULE>(ImgRec(img).low_address));
}

BOOL ReadImage(IMG img, const std::string &name) {
    uint64_t base;
    // An image already mapped is read where it lies. Any other is loaded without resolving
    // references, only so its headers and sections can be read.
    if (BitGet(ImgRec(img).flags, 2)) {
        base = ImgRec(img).load_offset;
    } else {
        base = reinterpret_cast<uint64_t>(LEVEL_BASE::LoadLibraryExUtf8(name.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
        if (base == 0) return FALSE;
    }
    uint64_t size = LEVEL_BASE::AllocationSizeAtBase(base);
    if (LogImageEnabled()) {
        TraceImage("read image for " + name + " at " + HexText64(base) + ":" + Hex32(static_cast<uint32_t>(size)) +
                   "\n");
    }
    IMG_Init(img, name, base, static_cast<uint32_t>(size));
    ImgRec(img).low_address = base;
    // high_address is inclusive: base 0x10000 with size 0x2000 gives 0x11FFF.
    ImgRec(img).high_address = base + size - 1;
    // 2 for the main image and 3 for any other.
    FieldSet(ImgRec(img).flags, 12, 8, base == g_mainImageBase ? 2 : 3);
    bool is64 = false;
    const IMAGE_NT_HEADERS64 *nt = Headers(img, &is64);
    if (nt == nullptr) {
        TraceImage("could not find pHeaders\n");
        return FALSE;
    }
    // Entry point and sections are read only for 64-bit images; others get no entry and no
    // sections.
    if (is64) {
        uint32_t entry = nt->OptionalHeader.AddressOfEntryPoint;
        ImgRec(img).entry_address = entry != 0 ? ImgRec(img).load_offset + entry : 0;
        ReadImageSections(img, base);
    } else {
        ImgRec(img).entry_address = 0;
        TraceImage("Processed image is not native\n");
    }
    return TRUE;
}

void ImageInitialize() {
    SetOpenRtn(0);
    CloseOpenImage();
    // A failed start only warns; initialisation goes on.
    if (SymbolsEnabled() && !SymbolServerStart(SymbolMode() == 1)) {
        if (LEVEL_BASE::MessageTypeWarning.on()) {
            LEVEL_BASE::MessageTypeWarning.Message("Can not start debug info manager", true, 0, 0);
        }
    }
    SaveApp();
    // The main image and the VM library are found before the tracker starts, because its first
    // scan runs OnProcessImageLoad, which compares with both.
    g_mainImageBase = reinterpret_cast<uint64_t>(LEVEL_BASE::GetModuleHandleUtf8(nullptr));
    TraceImage("application main image at " + HexText64(g_mainImageBase) + "\n");
    g_vmLibraryBase = reinterpret_cast<uint64_t>(LEVEL_BASE::GetModuleHandleUtf8("zovvm"));
    TraceImage("zov image at " + HexText64(g_vmLibraryBase) + "\n");
    g_vmFolder.clear();
    if (g_vmLibraryBase != 0) {
        char path[4 * MAX_PATH] = {};
        uint32_t n = LEVEL_BASE::GetModuleFileNameUtf8(reinterpret_cast<HMODULE>(g_vmLibraryBase), path, sizeof path);
        // Forces a terminator in case the name filled the buffer.
        path[sizeof path - 1] = 0;
        std::string p = LowerAscii(n != 0 ? std::string(path) : std::string());
        for (char &c : p)
            if (c == '/') c = '\\';
        size_t slash = p.rfind('\\');
        if (slash != std::string::npos) g_vmFolder = p.substr(0, slash + 1);
    }
    // The slots are filled before the scan, so the ntdll probes can reach the tracker through
    // them.
    ClientInt()->Slot(SLOT_TRACKER_ADD_IMAGE) = reinterpret_cast<void *>(&TrackerAddImage);
    ClientInt()->Slot(SLOT_TRACKER_DELIVER_LOAD) = reinterpret_cast<void *>(&TrackerDeliverLoad);
    ClientInt()->Slot(SLOT_TRACKER_REMOVE_IMAGE) = reinterpret_cast<void *>(&TrackerRemoveImage);
    // Delivers the program's image and every image already mapped, through OnProcessImageLoad.
    IMAGE_TRACKER::Instance().Initialize(&OnProcessImageLoad, &OnProcessImageUnload);
    TraceImage("end ImageInitialize\n");
}

void ImageUnInitialize() {
    // Images are unloaded while the tracker still holds them; Clear then drops its entries without
    // running unload callbacks.
    UnloadAllImages(TRUE);
    IMAGE_TRACKER::Instance().Clear();
    if (!SymbolServerStop() && LEVEL_BASE::MessageTypeWarning.on()) {
        LEVEL_BASE::MessageTypeWarning.Message("Can not stop debug info manager", true, 0, 0);
    }
    FreeApp();
    SetOpenRtn(0);
    CloseOpenImage();
    TraceImage("end ImageUnInitialize\n");
}

// Instructions at the routine's start are counted until their sizes reach at least this many
// bytes.
const uint32_t kProbeSizeInBytes = 7;

BOOL RTN_CheckFixups(RTN rtn) {
    IMG img = SecRec(RtnRec(rtn).sec).img;
    bool is64 = false;
    const IMAGE_NT_HEADERS64 *nt = Headers(img, &is64);
    if (nt == nullptr) {
        if (AssertEnabled()) {
            AssertMessage(kFile, "LEVEL_ZOVCLIENT::RTN_CheckFixups", __LINE__, "assertion failed: pHeader\n");
        }
        return FALSE;
    }
    uint64_t low = ImgRec(img).low_address;
    // An image at its preferred base had no relocation applied, so nothing is touched.
    if (low == nt->OptionalHeader.ImageBase) return FALSE;
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    // A directory of 8 bytes or less has no room for an entry after a block header.
    if (dir.VirtualAddress == 0 || dir.Size <= 8) return FALSE;
    uint32_t n = 0;
    for (INS ins = RTN_InsHead(rtn); ins > 0 && n < kProbeSizeInBytes; ins = INS_Next(ins)) {
        n += static_cast<uint32_t>(INS_Size(ins));
    }
    MAPPED_RANGE mapped = IMG_MappedRange(img);
    // The recorded mapping size is used only when it belongs to this base; otherwise SizeOfImage
    // from the headers is used.
    uint64_t mapSize = mapped.base == low ? mapped.size : nt->OptionalHeader.SizeOfImage;
    return RelocationsTouch(low, mapSize, dir.VirtualAddress, dir.Size, RtnRec(rtn).address, n);
}

BOOL RelocationsTouch(uint64_t low, uint64_t mapSize, uint32_t dirRva, uint32_t dirSize, uint64_t r, uint32_t n) {
    // The directory is read only where the image is mapped; one that runs
    // past the mapping is walked up to its end.
    if (dirRva >= mapSize) return TRUE;
    uint64_t block = low + dirRva;
    // The walk ends at the directory's end or the mapping's end, whichever comes first. For
    // example, with mapSize 0x10000, dirRva 0xF000 and dirSize 0x2000, it stops at low + 0x10000.
    uint64_t end = low + (dirSize < mapSize - dirRva ? uint64_t(dirRva) + dirSize : mapSize);
    while (block < end) {
        // A block whose header or entries would pass the end, or that is
        // shorter than its own header, cannot be walked: the routine is
        // treated as touched, so it is not probed.
        if (end - block < 8) return TRUE;
        const IMAGE_BASE_RELOCATION *b = reinterpret_cast<const IMAGE_BASE_RELOCATION *>(block);
        uint64_t page = b->VirtualAddress;
        uint32_t sizeOfBlock = b->SizeOfBlock;
        if (sizeOfBlock < 8 || sizeOfBlock > end - block) return TRUE;
        // Unsigned differences make each test one-sided: the routine lies in the block's 4 KiB
        // page, or the page begins fewer than n bytes after it.
        if (r - page < 4096 || page - r < n) {
            const uint16_t *e = reinterpret_cast<const uint16_t *>(block + 8);
            // Rounds the entry bytes down to whole 16-bit entries.
            const uint16_t *last = reinterpret_cast<const uint16_t *>(block + 8 + ((sizeOfBlock - 8) & ~1u));
            for (; e < last; ++e) {
                uint32_t type = *e >> 12;
                if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
                // The top four bits give the type and the low twelve give the page offset.
                uint64_t w = static_cast<uint32_t>(page + (*e & 0xFFF));
                uint64_t width = type == IMAGE_REL_BASED_HIGHLOW ? 4 : type == IMAGE_REL_BASED_DIR64 ? 8 : 0;
                // Width 4 or 8 covers a slot beginning before r. For example, with r 0x1FFE, n 7
                // and a HIGHLOW entry at 0x1FFC, r − w is 2, which is less than 4, so the result
                // is TRUE.
                if (w - r < n || r - w < width) return TRUE;
                // An entry past r that touches nothing ends the walk with FALSE; entries and
                // blocks are taken to rise in order.
                if (w > r) return FALSE;
            }
        } else if (page > r) {
            return FALSE;
        }
        block += sizeOfBlock;
    }
    return FALSE;
}

}  // namespace LEVEL_ZOVCLIENT
