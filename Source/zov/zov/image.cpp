// The image API: accessors of the core objects, the routine map and routine
// lookup, opening and closing routines, and the image registry with image
// loading and unloading.
#include <map>
#include <string>
#include <vector>

#include "client_base.h"
#include "client_messages.h"
#include "core.h"
#include "core_records.h"
#include "zov_client_internal.h"
#include "zov_image.h"
#include "zov_image_client.h"

namespace LEVEL_ZOVCLIENT {

using namespace LEVEL_CORE;

namespace {

const char *const kFile = "Source\\zov\\zov\\image";

void Check(bool ok, const char *function, int line, const char *text) {
    if (AssertEnabled() && !ok) AssertMessage(kFile, function, line, text);
}

// ------------------------------------------------------------ routine map
struct ADDRESS_RANGE_KEY {
    uint64_t start;
    uint64_t end;
    bool IsPoint() const { return start - end == 1; }
};

ADDRESS_RANGE_KEY PointKey(uint64_t a) { return ADDRESS_RANGE_KEY{a, a - 1}; }

struct RangeLess {
    bool operator()(const ADDRESS_RANGE_KEY &x, const ADDRESS_RANGE_KEY &y) const {
        if (!x.IsPoint() && y.IsPoint()) return x.end <= y.start;
        return x.start < y.start;
    }
};

typedef std::multimap<ADDRESS_RANGE_KEY, RTN, RangeLess> RTN_MAP;
RTN_MAP rtn_map;

RTN g_openRtn = 0;
IMG g_openImg = 0;
APP g_app = 0;

CALLBACK_LIST g_imageLoadList;
CALLBACK_LIST g_imageUnloadList;
CALLBACK_LIST g_rtnList;

struct IMG_IDENTIFIER {
    uint32_t lastId = 0;
    std::map<uint32_t, IMG> ids;
} g_imgIds;

RTN_MAP::iterator FindRtnEntry(uint64_t address) {
    ADDRESS_RANGE_KEY p = PointKey(address);
    RTN_MAP::iterator it = rtn_map.lower_bound(p);
    if (it != rtn_map.end() && !RangeLess()(p, it->first)) return it;
    return rtn_map.end();
}

uint64_t RtnStart(RTN rtn) {
    const RTN_STRIPE_BASE &r = RtnRec(rtn);
    return r.address + ImgRec(SecRec(r.sec).img).load_offset;
}

void EraseRtnEntry(RTN rtn, const char *function) {
    RTN_MAP::iterator si = FindRtnEntry(RtnStart(rtn));
    Check(si != rtn_map.end(), function, __LINE__, "assertion failed: si != rtn_map.end()\n");
    if (si != rtn_map.end()) rtn_map.erase(si);
}

void FreeImageSymbols(IMG img) {
    for (SYM s = ImgRec(img).regsym_head; s > 0;) {
        SYM next = SymRec(s).next;
        SYM_UnlinkRegsym(s);
        SYM_Free(s);
        s = next;
    }
    for (SYM s = ImgRec(img).dynsym_head; s > 0;) {
        SYM next = SymRec(s).next;
        SYM_UnlinkDynsym(s);
        SYM_Free(s);
        s = next;
    }
}

void RunImageList(const CALLBACK_LIST &list, IMG img) {
    for (size_t i = 0; i < list.size(); ++i) {
        reinterpret_cast<IMAGECALLBACK>(list[i].function)(img, list[i].value);
    }
}

void RegisterImageId(IMG img) {
    g_imgIds.lastId += 1;
    ImgRec(img).id = g_imgIds.lastId;
    g_imgIds.ids[g_imgIds.lastId] = img;
    if (AssertEnabled() && g_imgIds.lastId == 0xFFFFFFFFu) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::IMG_IDENTIFIER::Register", __LINE__,
                      "Max number of images has been reached");
    }
}

void RemoveImageId(IMG img) {
    uint32_t id = ImgRec(img).id;
    if (id == 0) return;
    auto it = g_imgIds.ids.find(id);
    if (it == g_imgIds.ids.end()) {
        if (AssertEnabled()) {
            AssertMessage(kFile, "LEVEL_ZOVCLIENT::IMG_IDENTIFIER::Remove", __LINE__, "The image map is inconsistent");
        }
    } else {
        g_imgIds.ids.erase(it);
    }
    ImgRec(img).id = 0;
}

}  // namespace

// ------------------------------------------------------------- accessors

#define IMG_CHECK_VALID(fn) Check(img > 0, "LEVEL_ZOVCLIENT::" fn, __LINE__, "assertion failed: IMG_valid(x)\n")
#define IMG_CHECK_STALE(fn)                                                   \
    Check(img > 0 && IMG_allocated(img), "LEVEL_ZOVCLIENT::" fn, __LINE__, \
          "The img passed to " fn "() is stale\n")

std::string IMG_Name(IMG img) {
    IMG_CHECK_VALID("IMG_Name");
    IMG_CHECK_STALE("IMG_Name");
    const TEXT_OBJECT *n = ImgRec(img).name;
    return n != nullptr ? n->Str() : std::string();
}

uint64_t IMG_LoadOffset(IMG img) {
    IMG_CHECK_STALE("IMG_LoadOffset");
    return ImgRec(img).load_offset;
}

uint64_t IMG_LowAddress(IMG img) {
    IMG_CHECK_VALID("IMG_LowAddress");
    IMG_CHECK_STALE("IMG_LowAddress");
    return ImgRec(img).low_address;
}

uint64_t IMG_HighAddress(IMG img) {
    IMG_CHECK_VALID("IMG_HighAddress");
    IMG_CHECK_STALE("IMG_HighAddress");
    return ImgRec(img).high_address;
}

uint64_t IMG_StartAddress(IMG img) {
    IMG_CHECK_STALE("IMG_StartAddress");
    return ImgRec(img).start_address;
}

uint32_t IMG_SizeMapped(IMG img) {
    IMG_CHECK_STALE("IMG_SizeMapped");
    return ImgRec(img).size_mapped;
}

SEC IMG_SecHead(IMG img) { return ImgRec(img).sec_head; }
uint64_t IMG_EntryAddress(IMG img) { return ImgRec(img).entry_address; }
IMG IMG_Next(IMG img) { return ImgRec(img).next; }
uint32_t IMG_Id(IMG img) { return ImgRec(img).id; }

RTN SEC_RtnHead(SEC sec) {
    Check(sec != 0, "LEVEL_ZOVCLIENT::SEC_RtnHead", __LINE__, "assertion failed: SEC_Valid(x)\n");
    return SecRec(sec).rtn_head;
}

int32_t SEC_Type(SEC sec) {
    Check(sec != 0, "LEVEL_ZOVCLIENT::SEC_Type", __LINE__, "assertion failed: SEC_Valid(x)\n");
    return LEVEL_CORE::SEC_type(sec);
}

BOOL SEC_Mapped(SEC sec) {
    Check(sec != 0, "LEVEL_ZOVCLIENT::SEC_Mapped", __LINE__, "assertion failed: SEC_Valid(sec)\n");
    return SecRec(sec).in_addr != 0;
}

SEC SEC_Next(SEC sec) { return SecRec(sec).next; }
uint64_t SEC_Address(SEC sec) { return SecRec(sec).in_addr + ImgRec(SecRec(sec).img).load_offset; }
uint32_t SEC_Size(SEC sec) { return SecRec(sec).in_size; }
std::string SEC_Name(SEC sec) { return SecRec(sec).name != nullptr ? SecRec(sec).name->Str() : std::string(); }
BOOL SEC_IsReadable(SEC) { return TRUE; }
BOOL SEC_IsWritable(SEC sec) { return LEVEL_CORE::SEC_readonly(sec) ? FALSE : TRUE; }
IMG SEC_Img(SEC sec) { return SecRec(sec).img; }

SEC RTN_Sec(RTN rtn) {
    Check(rtn != 0, "LEVEL_ZOVCLIENT::RTN_Sec", __LINE__, "assertion failed: RTN_Valid(x)\n");
    return RtnRec(rtn).sec;
}

RTN RTN_Next(RTN rtn) {
    Check(rtn != 0, "LEVEL_ZOVCLIENT::RTN_Next", __LINE__, "assertion failed: RTN_Valid(x)\n");
    return RtnRec(rtn).next;
}

BBL RTN_BblHead(RTN rtn) {
    Check(rtn != 0, "LEVEL_ZOVCLIENT::RTN_BblHead", __LINE__, "assertion failed: RTN_Valid(x)\n");
    return RtnRec(rtn).bbl_head;
}

std::string RTN_Name(RTN rtn) {
    Check(rtn != 0, "LEVEL_ZOVCLIENT::RTN_Name", __LINE__, "assertion failed: RTN_Valid(x)\n");
    const TEXT_OBJECT *n = RtnRec(rtn).nameptr;
    return n != nullptr ? n->Str() : std::string();
}

IADDR RTN_Address(RTN rtn) { return RtnStart(rtn); }
BOOL RTN_Valid(int32_t handle) { return handle != 0 ? TRUE : FALSE; }

INS BBL_InsHead(BBL bbl) { return BblRec(bbl).ins_head; }
BBL BBL_Next(BBL bbl) { return BblRec(bbl).next; }
INS INS_Next(INS ins) { return InsRec(ins).next; }
IADDR INS_Address(INS ins) { return InsRec(ins).original_address; }
IADDR CoreInsAddress(INS ins) { return LEVEL_CORE::INS_Address(ins); }

std::string SYM_Name(SYM sym) { return SymRec(sym).nameptr != nullptr ? SymRec(sym).nameptr->Str() : std::string(); }
uint64_t SYM_Value(SYM sym) { return SymRec(sym).addr; }

// -------------------------------------------------- application object

APP SaveApp() {
    g_app = APP_Alloc();
    return g_app;
}

void FreeApp() { APP_Free(g_app); }
APP App() { return g_app; }
IMG APP_ImgHead() { return g_app > 0 ? AppRec(g_app).img_head : 0; }

void UnloadAllImages(BOOL flag) {
    for (IMG img = APP_ImgHead(); img > 0; img = APP_ImgHead()) ProcessImageUnload(img, flag != FALSE);
}

void OnProcessImageUnload(uint64_t base) {
    EnterClientLock();
    for (IMG img = APP_ImgHead(); img > 0; img = IMG_Next(img)) {
        if (IMG_LowAddress(img) == base) {
            ProcessImageUnload(img, false);
            break;
        }
    }
    LeaveClientLock();
}

BOOL IsImageNameKnown(const std::string &name) {
    for (IMG img = APP_ImgHead(); img > 0; img = IMG_Next(img)) {
        if (IMG_Name(img) == name) return TRUE;
    }
    return FALSE;
}

uint64_t NewThreadReplacement(void *, void *b, void *c, void *d) {
    uint64_t cell = 0;
    RegisterNewThread(&cell, b, c, d);
    return cell;
}

// ------------------------------------------------------ routine lookup

RTN RTN_FindByAddress(ADDRINT address) {
    CheckClientLockHeld("LEVEL_ZOVCLIENT::RTN_FindByAddress");
    RTN_MAP::iterator it = FindRtnEntry(address);
    RTN result = it != rtn_map.end() ? it->second : 0;
    CheckClientLockHeld("LEVEL_ZOVCLIENT::RTN_FindByAddress");
    return result;
}

RTN RTN_FindByName(IMG img, const char *name) {
    CheckClientLockHeld("LEVEL_ZOVCLIENT::RTN_FindByName");
    const std::string wanted(name);
    if (LogImageEnabled()) LogImage("Image:  searching for " + wanted + "\n");
    RTN result = 0;
    for (SYM s = ImgRec(img).regsym_head; s > 0; s = SymRec(s).next) {
        if (SYM_type(s) != VAL_TYPE_RTN) continue;
        const TEXT_OBJECT *n = SymRec(s).nameptr;
        if (n == nullptr || n->Length() != wanted.size() || n->Str() != wanted) continue;
        uint64_t address = SymRec(s).addr + ImgRec(img).load_offset;
        RTN rtn = RTN_FindByAddress(address);
        if (LogImageEnabled()) {
            LogImage("Image:  found " + wanted + ", valid=" + (rtn > 0 ? "1" : "0"));
            LogImage("Image:   addr=" + HexText64(rtn > 0 ? RTN_Address(rtn) : 0) + "\n");
        }
        if (rtn > 0 && RTN_Address(rtn) == address) result = rtn;
        break;
    }
    CheckClientLockHeld("LEVEL_ZOVCLIENT::RTN_FindByName");
    return result;
}

uint32_t RTN_Size(RTN rtn) {
    const RTN_STRIPE_BASE &r = RtnRec(rtn);
    uint64_t end;
    if (r.next > 0) {
        end = RTN_Address(r.next);
    } else {
        const SEC_STRIPE_BASE &s = SecRec(r.sec);
        end = ImgRec(s.img).load_offset + s.in_addr + static_cast<uint64_t>(s.in_size);
    }
    Check(end > RTN_Address(rtn), "LEVEL_ZOVCLIENT::RTN_Size", __LINE__,
          "assertion failed: end > RTN_Address(rtn)\n");
    return static_cast<uint32_t>(end - RTN_Address(rtn));
}

RTN OpenRtn() { return g_openRtn; }
void SetOpenRtn(RTN rtn) { g_openRtn = rtn; }

namespace {

void FetchRtnInsRange(BBL bbl, uint64_t start, uint64_t end, uint64_t delta) {
    typedef BOOL (*DECODE)(INS, uint64_t *, void *);
    uint64_t address = start;
    while (address < end) {
        INS ins = INS_Alloc();
        uint64_t before = address;
        if (SlotFn<DECODE>(SLOT_DECODE_INS)(ins, &address, nullptr)) {
            InsRec(ins).original_address = before - delta;
            INS_Append(ins, bbl);
            // A decoder that does not advance would never end the walk.
            if (address <= before) address = before + 1;
        } else {
            INS_Free(ins);
            address = (before + 16) & ~static_cast<uint64_t>(15);
        }
    }
}

bool IsDataSym(SYM s) {
    const TEXT_OBJECT *n = SymRec(s).nameptr;
    if (n != nullptr && n->Length() >= 2 && n->Data()[0] == '$' && n->Data()[1] == 'd') return true;
    return SYM_type(s) == VAL_TYPE_DATA;
}

void FetchRtnIns(RTN rtn) {
    SEC sec = RTN_Sec(rtn);
    IMG img = SecRec(sec).img;
    uint64_t loadOffset = ImgRec(img).load_offset;
    uint64_t delta = BitGet(ImgRec(img).flags, 2) ? 0 : SecRec(sec).data - SecRec(sec).in_addr;
    BBL bbl = BBL_Alloc();
    BBL_Append(bbl, rtn);
    uint64_t cur = RTN_Address(rtn);
    uint64_t end = cur + RTN_Size(rtn);
    Check(end > cur, "LEVEL_ZOVCLIENT::FetchRtnIns", __LINE__, "assertion failed: end > chunkStart\n");
    auto decode = [&](uint64_t a, uint64_t b) {
        if (a < b) FetchRtnInsRange(bbl, a + delta, b + delta, delta);
    };
    for (SYM s = RtnRec(rtn).sym; s > 0;) {
        if (cur >= end) return;
        uint64_t addr = loadOffset + SymRec(s).addr;
        if (addr >= end) break;
        if (IsDataSym(s)) {
            decode(cur, addr);
            for (;;) {
                s = SymRec(s).next;
                if (s <= 0 || loadOffset + SymRec(s).addr >= end) return;
                if (!IsDataSym(s)) break;
            }
            cur = loadOffset + SymRec(s).addr;
            continue;
        }
        s = SymRec(s).next;
    }
    decode(cur, end);
}

}  // namespace

void RTN_Open(RTN rtn) {
    Check(rtn > 0, "LEVEL_ZOVCLIENT::RTN_Open", __LINE__, "assertion failed: RTN_valid(rtn)\n");
    Check(!(RtnRec(rtn).bbl_head > 0), "LEVEL_ZOVCLIENT::RTN_Open", __LINE__,
          "Call RTN_Open on rtn that is already open\n");
    Check(!(g_openRtn > 0), "LEVEL_ZOVCLIENT::RTN_Open", __LINE__,
          "Must use RTN_Close on previous rtn before opening a new rtn\n");
    g_openRtn = rtn;
    FetchRtnIns(rtn);
}

INS RTN_InsHead(RTN rtn) {
    BBL bbl = RtnRec(rtn).bbl_head;
    Check(bbl > 0, "LEVEL_ZOVCLIENT::RTN_InsHead", __LINE__,
          "Call RTN_Open(rtn) before inspecting the instructions of an RTN.\n");
    return bbl > 0 ? BblRec(bbl).ins_head : 0;
}

void RTN_Close(RTN rtn) {
    Check(rtn > 0, "LEVEL_ZOVCLIENT::RTN_Close", __LINE__, "assertion failed: RTN_valid(rtn)\n");
    Check(rtn == g_openRtn, "LEVEL_ZOVCLIENT::RTN_Close", __LINE__, "Calling RTN_Close on rtn that is not open\n");
    g_openRtn = 0;
    while (RtnRec(rtn).bbl_head > 0) {
        BBL bbl = RtnRec(rtn).bbl_head;
        while (BblRec(bbl).ins_head > 0) {
            INS ins = BblRec(bbl).ins_head;
            INS_Unlink(ins);
            INS_Free(ins);
        }
        BBL_Unlink(bbl);
        BBL_Free(bbl);
    }
}

void Open_Rtn(RTN rtn) {
    Check(rtn > 0, "LEVEL_ZOVCLIENT::Open_Rtn", __LINE__, "assertion failed: RTN_valid(rtn)\n");
    RTN_Open(rtn);
}

void Close_Rtn(RTN rtn) {
    Check(rtn > 0, "LEVEL_ZOVCLIENT::Close_Rtn", __LINE__, "assertion failed: RTN_valid(rtn)\n");
    RTN_Close(rtn);
}

namespace {

void CallRtnCallbacks(IMG img) {
    if (g_rtnList.empty()) return;
    for (SEC sec = IMG_SecHead(img); sec > 0; sec = SEC_Next(sec)) {
        for (RTN rtn = SEC_RtnHead(sec); rtn > 0; rtn = RTN_Next(rtn)) {
            for (size_t i = 0; i < g_rtnList.size(); ++i) {
                reinterpret_cast<RTNCALLBACK>(g_rtnList[i].function)(rtn, g_rtnList[i].value);
            }
        }
    }
}

void PreferShorterRtnName(RTN rtn, SYM sym) {
    std::string a = RTN_Name(rtn);
    std::string b = SYM_Name(sym);
    size_t baseA = a.find('@') == std::string::npos ? a.size() : a.find('@');
    size_t baseB = b.find('@') == std::string::npos ? b.size() : b.find('@');
    bool aHasAt = a.find('@') != std::string::npos;
    bool bHasAt = b.find('@') != std::string::npos;
    if (baseA > baseB || (baseA == baseB && !aHasAt && bHasAt)) {
        RTN_SetAddress(rtn, SymRec(sym).addr);
        RTN_SetName(rtn, b);
        RtnRec(rtn).sym = sym;
    }
}

void ChooseRtnSymbol(RTN rtn, SYM sym) {
    if (ShortNameKnob()) PreferShorterRtnName(rtn, sym);
}

RTN NewRtnAt(uint64_t address, const std::string &name) {
    RTN rtn = RTN_Alloc();
    RTN_SetAddress(rtn, address);
    RTN_SetName(rtn, name);
    return rtn;
}

const uint32_t kMaxRtnSize = 200000;

void BuildImageRtns(IMG img) {
    uint64_t loadOffset = ImgRec(img).load_offset;
    // Routines from routine symbols.
    for (SYM s = ImgRec(img).regsym_head; s > 0; s = SymRec(s).next) {
        if (SYM_type(s) != VAL_TYPE_RTN) continue;
        const TEXT_OBJECT *n = SymRec(s).nameptr;
        if (n != nullptr && n->Length() > 0 && n->Data()[0] == '$') continue;
        uint64_t value = SymRec(s).addr;
        SEC sec = IMG_FindSecByAddress(img, value);
        if (!(sec > 0) || LEVEL_CORE::SEC_type(sec) != SEC_TYPE_EXEC) continue;
        RTN last = SecRec(sec).rtn_tail;
        if (last > 0 && RtnRec(last).address == value) {
            ChooseRtnSymbol(last, s);
            continue;
        }
        RTN rtn = NewRtnAt(value, n != nullptr ? n->Str() : std::string());
        RtnRec(rtn).sym = s;
        RTN_Append(rtn, sec);
        RtnRec(rtn).runtime_address = value + loadOffset;
        RtnRec(rtn).img_value = loadOffset + ~static_cast<uint64_t>(0);
    }
    // A routine at the start of every code section.
    for (SEC sec = ImgRec(img).sec_head; sec > 0; sec = SecRec(sec).next) {
        const SEC_STRIPE_BASE &s = SecRec(sec);
        if (LEVEL_CORE::SEC_type(sec) != SEC_TYPE_EXEC || s.in_size == 0) continue;
        RTN first = s.rtn_head;
        if (first > 0 && RtnRec(first).address == s.in_addr) continue;
        RTN rtn = NewRtnAt(s.in_addr, SEC_Name(sec));
        RTN_InsertBefore(rtn, first > 0 ? first : 0, sec);
    }
    // Long stretches of code are cut into pieces.
    for (SEC sec = ImgRec(img).sec_head; sec > 0; sec = SecRec(sec).next) {
        for (RTN rtn = SecRec(sec).rtn_head; rtn > 0; rtn = RtnRec(rtn).next) {
            if (RTN_Size(rtn) > kMaxRtnSize) {
                RTN piece = NewRtnAt(RtnRec(rtn).address + kMaxRtnSize, SEC_Name(sec));
                RTN_InsertAfter(piece, rtn, sec);
            }
        }
    }
    // Into the routine map.
    for (SEC sec = ImgRec(img).sec_head; sec > 0; sec = SecRec(sec).next) {
        for (RTN rtn = SecRec(sec).rtn_head; rtn > 0; rtn = RtnRec(rtn).next) {
            BitSet(RtnRec(rtn).flags, 7, true);
            uint64_t start = RtnRec(rtn).address + loadOffset;
            uint64_t end = start + static_cast<uint64_t>(RTN_Size(rtn));
            rtn_map.insert(std::make_pair(ADDRESS_RANGE_KEY{start, end}, rtn));
        }
    }
}

}  // namespace

// ------------------------------------------------------- image registry

void IMG_AddInstrumentFunction(IMAGECALLBACK fun, uint64_t value) {
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IMG_AddInstrumentFunction");
    g_imageLoadList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(fun), value});
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IMG_AddInstrumentFunction");
}

void IMG_AddUnloadFunction(IMAGECALLBACK fun, uint64_t value) {
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IMG_AddUnloadFunction");
    g_imageUnloadList.push_back(CALLBACK_ENTRY{reinterpret_cast<void *>(fun), value});
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IMG_AddUnloadFunction");
}

void ClearImageCallbacks() {
    g_imageLoadList.clear();
    g_imageUnloadList.clear();
    g_rtnList.clear();
}

IMG ProcessImageLoad(const std::string &name, uint64_t base, bool isMain) {
    IMG img = IMG_Alloc();
    BitSet(ImgRec(img).flags, 2, true);
    BitSet(ImgRec(img).flags, 3, true);
    ImgRec(img).load_offset = base;
    if (!ReadImage(img, name)) {
        IMG_Free(img);
        img = 0;
    } else {
        RegisterImageId(img);
        LoadImageSymbols(img);
        BuildImageRtns(img);
        ImgRec(img).is_main = isMain ? 1 : 0;
        IMG_Append(img, g_app);
        CallRtnCallbacks(img);
        if (ZOV_IsProbeModeActive()) {
            RTN rtn = RTN_FindByName(img, "ZOV_NewThread");
            if (rtn > 0) RTN_ReplaceByMode(rtn, reinterpret_cast<AFUNPTR>(&NewThreadReplacement));
            rtn = RTN_FindByName(img, "ZOV_ExecuteInstrumented");
            if (rtn > 0) BeginInstrumentedExecution(rtn);
            InstallNtdllProbes(img);
        }
        RunImageList(g_imageLoadList, img);
    }
    if (ZOV_IsProbeModeActive()) {
        NotifyVmImageLoaded(img);
        CallImageProbedCallbacks(img);
    }
    return img;
}

void ProcessImageUnload(IMG img, bool flag) {
    RunImageList(g_imageUnloadList, img);
    SlotFn<void (*)(IMG, BOOL)>(SLOT_IMAGE_UNLOADING)(img, flag ? TRUE : FALSE);
    for (SEC sec = ImgRec(img).sec_head; sec > 0; sec = ImgRec(img).sec_head) {
        for (RTN rtn = SecRec(sec).rtn_head; rtn > 0; rtn = SecRec(sec).rtn_head) {
            EraseRtnEntry(rtn, "LEVEL_ZOVCLIENT::ProcessImageUnload");
            RTN_Unlink(rtn);
            RTN_Free(rtn);
        }
        SEC_Unlink(sec);
        SEC_Free(sec);
    }
    ResetProbeCheckHistory();
    FreeImageSymbols(img);
    IMG_FreeMapping(img);
    RemoveImageId(img);
    IMG_Unlink(img);
    IMG_Free(img);
}

void IMG_Close(IMG img) {
    Check(!ClientState().IsClientStarted(), "LEVEL_ZOVCLIENT::IMG_Close", __LINE__,
          "Cannot close an IMG after the program execution started\n");
    Check(img == g_openImg, "LEVEL_ZOVCLIENT::IMG_Close", __LINE__, "Calling IMG_Close on img that is not open\n");
    Check(!(g_openRtn > 0), "LEVEL_ZOVCLIENT::IMG_Close", __LINE__, "RTN cannot be open before closing an img\n");
    for (SEC sec = ImgRec(img).sec_head; sec > 0; sec = ImgRec(img).sec_head) {
        for (RTN rtn = SecRec(sec).rtn_head; rtn > 0; rtn = SecRec(sec).rtn_head) {
            while (RtnRec(rtn).bbl_head > 0) {
                BBL bbl = RtnRec(rtn).bbl_head;
                if (BBL_IsData(bbl)) {
                    BBL_UnlinkFreeData(bbl);
                } else {
                    BBL_UnlinkFreeCode(bbl);
                }
            }
            while (RtnRec(rtn).ext > 0) {
                EXT ext = RtnRec(rtn).ext;
                if (AssertEnabled() && EXT_IsCrosslink(ext)) {
                    AssertMessage(kFile, "LEVEL_ZOVCLIENT::IMG_Close", __LINE__, "Cannot remove crosslinked ext");
                }
                EXT_UnlinkRtn(ext, rtn);
                EXT_Free(ext);
            }
            EraseRtnEntry(rtn, "LEVEL_ZOVCLIENT::IMG_Close");
            RTN_Unlink(rtn);
            RTN_Free(rtn);
        }
        SEC_Unlink(sec);
        SEC_Free(sec);
    }
    FreeImageSymbols(img);
    IMG_FreeMapping(img);
    IMG_Free(img);
    g_openImg = 0;
}

void CloseOpenImage() {
    if (g_openImg > 0) IMG_Close(g_openImg);
    g_openImg = 0;
}

IMG IMG_FindByAddress(ADDRINT address) {
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IMG_FindByAddress");
    IMG result = 0;
    for (IMG img = APP_ImgHead(); img > 0; img = IMG_Next(img)) {
        if (IMG_LowAddress(img) <= address && address <= IMG_HighAddress(img)) {
            result = img;
            break;
        }
    }
    CheckClientLockHeld("LEVEL_ZOVCLIENT::IMG_FindByAddress");
    return result;
}

}  // namespace LEVEL_ZOVCLIENT
