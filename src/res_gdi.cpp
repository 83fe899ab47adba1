// GDI objects, device contexts and windows of the application: their
// families and the two name tables. The body is the one of every handle
// family (res_common.h).
#include "res_gdi.h"

#include "cl_parser.h"
#include "res_common.h"
#include "res_probes.h"

using namespace LEVEL_ZOVCLIENT;
using namespace hnxres;

namespace {

// The source name stored in every family below and passed with each registration.
const char kFile[] = "res_gdi";

// Arguments in order: prototype name, return type code, parameter count, success test, effect, the
// argument the effect reads, kind, then one type code per parameter. The trailing codes fill
// params and the rest of it stays zero.
#define HNX_FAMILY(var, proto, ret, count, test, effect, arg, kind, ...) \
  constexpr Family var{proto, ret, count, {__VA_ARGS__}, Test::test, Effect::effect, arg, kind, kFile}

// Twelve parameters, one more than kDirectArgs, so the replacement takes eleven as values and
// readStackArgs fills args[11] from rsp + 8 + 8 × 11 = rsp + 96.
HNX_FAMILY(kCreateWindowEx, "protoCreateWindowEx", 1, 12, NotZero, RecordResult, 0, kHandleWindow, 11, 1, 1, 11, 8, 8,
           8, 8, 1, 1, 1, 1);
HNX_FAMILY(kCreateMDIWindow, "protoCreateMDIWindow", 1, 10, NotZero, RecordResult, 0, kHandleWindow, 1, 1, 11, 8, 8,
           8, 8, 1, 1, 1);
// Five parameters; the CreateDialogParam names are registered with this family too, at the same
// byte count of 20.
HNX_FAMILY(kCreateDialog, "protoCreateDialogIndirectParam", 1, 5, NotZero, RecordResult, 0, kHandleWindow, 1, 1, 1,
           1, 12);
// Two parameters, with the result recorded as kHandleMenu; the LoadBitmap names use this family as
// well.
HNX_FAMILY(kLoadMenu, "protoLoadMenu", 1, 2, NotZero, RecordResult, 0, kHandleMenu, 1, 1);
// The only family here with return code 8 and a release. When the result is not zero, argument 1
// (the second) is released with kHandleGdiObject as hint.
HNX_FAMILY(kSetWindowRgn, "protoSetWindowRgn", 8, 3, NotZero, ReleaseArg, 1, kHandleGdiObject, 1, 1, 8);
// One parameter, with the result recorded as a device context; GetDC, NtUserGetDC and
// CreateCompatibleDC are all registered with it.
HNX_FAMILY(kGetDc, "protoGetDc", 1, 1, NotZero, RecordResult, 0, kHandleDeviceContext, 1);
// Success needs a non-zero result and also a last error of 0 after the call.
HNX_FAMILY(kGetDCEx, "protoGetDCEx", 1, 3, NotZeroNoError, RecordResult, 0, kHandleDeviceContext, 1, 1, 11);
HNX_FAMILY(kCreateDC, "protoCreateDC", 1, 4, NotZero, RecordResult, 0, kHandleDeviceContext, 1, 1, 1, 1);
HNX_FAMILY(kCreatePen, "protoCreatePen", 1, 3, NotZero, RecordResult, 0, kHandleGdiObject, 8, 8, 11);
HNX_FAMILY(kExtCreatePen, "protoExtCreatePen", 1, 5, NotZero, RecordResult, 0, kHandleGdiObject, 11, 11, 1, 11, 1);
HNX_FAMILY(kCreateSolidBrush, "protoCreateSolidBrush", 1, 1, NotZero, RecordResult, 0, kHandleGdiObject, 11);
HNX_FAMILY(kCreateHatchBrush, "protoCreateHatchBrush", 1, 2, NotZero, RecordResult, 0, kHandleGdiObject, 8, 11);
HNX_FAMILY(kCreateDIBPatternBrush, "protoCreateDIBPatternBrush", 1, 2, NotZero, RecordResult, 0, kHandleGdiObject, 1,
           9);
// Fourteen parameters, the most registerFamily's static_assert allows. Arguments 11, 12 and 13
// come from the stack at rsp + 96, rsp + 104 and rsp + 112.
HNX_FAMILY(kCreateFont, "protoCreateFont", 1, 14, NotZero, RecordResult, 0, kHandleGdiObject, 8, 8, 8, 8, 8, 11, 11,
           11, 11, 11, 11, 11, 11, 1);
// Four parameters that all have the same type code; CreateRectRgn shares this family.
HNX_FAMILY(kCreateEllipticRgn, "protoCreateEllipticRgn", 1, 4, NotZero, RecordResult, 0, kHandleGdiObject, 8, 8, 8, 8);
HNX_FAMILY(kCreatePolygonRgn, "protoCreatePolygonRgn", 1, 3, NotZero, RecordResult, 0, kHandleGdiObject, 1, 8, 8);
HNX_FAMILY(kCreatePolyPolygonRgn, "protoCreatePolyPolygonRgn", 1, 4, NotZero, RecordResult, 0, kHandleGdiObject, 1, 1,
           8, 8);
HNX_FAMILY(kCreateRoundRectRgn, "protoCreateRoundRectRgn", 1, 6, NotZero, RecordResult, 0, kHandleGdiObject, 8, 8, 8,
           8, 8, 8);
HNX_FAMILY(kExtCreateRegion, "protoExtCreateRegion", 1, 3, NotZero, RecordResult, 0, kHandleGdiObject, 1, 11, 1);
HNX_FAMILY(kCreateBitmap, "protoCreateBitmap", 1, 5, NotZero, RecordResult, 0, kHandleGdiObject, 8, 8, 9, 9, 1);
// Also serves CreateDiscardableBitmap, which is registered with the same three-argument count.
HNX_FAMILY(kCreateCompatibleBitmap, "protoCreateCompatibleBitmap", 1, 3, NotZero, RecordResult, 0, kHandleGdiObject,
           1, 8, 8);
HNX_FAMILY(kCreateDIBitmap, "protoCreateDIBitmap", 1, 6, NotZero, RecordResult, 0, kHandleGdiObject, 1, 1, 11, 1, 1,
           9);
// The one-argument GDI family. Every table row that names replaceCreateBitmapIndirect, from
// CreatePenIndirect to CreateRectRgnIndirect, records its result through it as kHandleGdiObject.
HNX_FAMILY(kCreateBitmapIndirect, "protoCreateBitmapIndirect", 1, 1, NotZero, RecordResult, 0, kHandleGdiObject, 1);

#undef HNX_FAMILY

// Matches each replace function below. Through both, withDecorated calls it for the plain name and
// then for "_name@n".
typedef void (*Registration)(IMG, const std::string&);

// A name followed by its decorated form "_name@n".
void both(IMG img, const char* name, int n, Registration reg) { withDecorated(img, name, n, reg); }

}  // namespace

// __LINE__ gives each registration the line of its own replace function, so each family registered
// here carries a different line.
void replaceCreateWindowEx(IMG img, const std::string& n) { registerFamily<kCreateWindowEx>(img, n, __LINE__); }
void replaceCreateMDIWindow(IMG img, const std::string& n) { registerFamily<kCreateMDIWindow>(img, n, __LINE__); }
void replaceCreateDialogIndirectParam(IMG img, const std::string& n) {
  registerFamily<kCreateDialog>(img, n, __LINE__);
}
void replaceLoadMenu(IMG img, const std::string& n) { registerFamily<kLoadMenu>(img, n, __LINE__); }
void replaceSetWindowRgn(IMG img, const std::string& n) { registerFamily<kSetWindowRgn>(img, n, __LINE__); }
void replaceGetDc(IMG img, const std::string& n) { registerFamily<kGetDc>(img, n, __LINE__); }
void replaceGetDCEx(IMG img, const std::string& n) { registerFamily<kGetDCEx>(img, n, __LINE__); }
void replaceCreateDC(IMG img, const std::string& n) { registerFamily<kCreateDC>(img, n, __LINE__); }
void replaceCreatePen(IMG img, const std::string& n) { registerFamily<kCreatePen>(img, n, __LINE__); }
void replaceExtCreatePen(IMG img, const std::string& n) { registerFamily<kExtCreatePen>(img, n, __LINE__); }
void replaceCreateSolidBrush(IMG img, const std::string& n) { registerFamily<kCreateSolidBrush>(img, n, __LINE__); }
void replaceCreateHatchBrush(IMG img, const std::string& n) { registerFamily<kCreateHatchBrush>(img, n, __LINE__); }
void replaceCreateDIBPatternBrush(IMG img, const std::string& n) {
  registerFamily<kCreateDIBPatternBrush>(img, n, __LINE__);
}
void replaceCreateFont(IMG img, const std::string& n) { registerFamily<kCreateFont>(img, n, __LINE__); }
void replaceCreateEllipticRgn(IMG img, const std::string& n) { registerFamily<kCreateEllipticRgn>(img, n, __LINE__); }
void replaceCreatePolygonRgn(IMG img, const std::string& n) { registerFamily<kCreatePolygonRgn>(img, n, __LINE__); }
void replaceCreatePolyPolygonRgn(IMG img, const std::string& n) {
  registerFamily<kCreatePolyPolygonRgn>(img, n, __LINE__);
}
void replaceCreateRoundRectRgn(IMG img, const std::string& n) { registerFamily<kCreateRoundRectRgn>(img, n, __LINE__); }
void replaceExtCreateRegion(IMG img, const std::string& n) { registerFamily<kExtCreateRegion>(img, n, __LINE__); }
void replaceCreateBitmap(IMG img, const std::string& n) { registerFamily<kCreateBitmap>(img, n, __LINE__); }
void replaceCreateCompatibleBitmap(IMG img, const std::string& n) {
  registerFamily<kCreateCompatibleBitmap>(img, n, __LINE__);
}
void replaceCreateDIBitmap(IMG img, const std::string& n) { registerFamily<kCreateDIBitmap>(img, n, __LINE__); }
void replaceCreateBitmapIndirect(IMG img, const std::string& n) {
  registerFamily<kCreateBitmapIndirect>(img, n, __LINE__);
}

// Each row holds a name, an optional second spelling registered the same way, the decorated byte
// count and the replace function. In every row whose family is defined in this file, n is four
// times the family's parameter count, e.g. CreateFontA: 14 × 4 = 56 and CreateRectRgn: 4 × 4 = 16.
void registerGdiHandleProbes(IMG img) {
  struct Row {
    const char* first;
    const char* second;
    int n;
    Registration reg;
  };
  static const Row rows[] = {
      {"CreateBitmap", nullptr, 20, replaceCreateBitmap},
      {"DeleteObject", nullptr, 4, replaceCloseHandle},
      {"CreateBitmapIndirect", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreateCompatibleBitmap", nullptr, 12, replaceCreateCompatibleBitmap},
      {"CreateDiscardableBitmap", nullptr, 12, replaceCreateCompatibleBitmap},
      {"CreateDIBitmap", nullptr, 24, replaceCreateDIBitmap},
      {"CreatePen", nullptr, 12, replaceCreatePen},
      {"CreatePenIndirect", nullptr, 4, replaceCreateBitmapIndirect},
      {"ExtCreatePen", nullptr, 20, replaceExtCreatePen},
      {"CreatePalette", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreateHalftonePalette", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreateBrushIndirect", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreatePatternBrush", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreateSolidBrush", nullptr, 4, replaceCreateSolidBrush},
      {"CreateDIBPatternBrushPt", nullptr, 8, replaceCreateDIBPatternBrush},
      {"CreateDIBPatternBrush", nullptr, 8, replaceCreateDIBPatternBrush},
      {"CreateHatchBrush", nullptr, 8, replaceCreateHatchBrush},
      {"CreateFontA", "CreateFontW", 56, replaceCreateFont},
      {"CreateFontIndirectA", "CreateFontIndirectW", 4, replaceCreateBitmapIndirect},
      {"CreateFontIndirectExA", "CreateFontIndirectExW", 4, replaceCreateBitmapIndirect},
      {"CreateEllipticRgn", nullptr, 16, replaceCreateEllipticRgn},
      {"CreateEllipticRgnIndirect", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreatePolygonRgn", nullptr, 12, replaceCreatePolygonRgn},
      {"CreatePolyPolygonRgn", nullptr, 16, replaceCreatePolyPolygonRgn},
      {"CreateRectRgn", nullptr, 16, replaceCreateEllipticRgn},
      {"CreateRectRgnIndirect", nullptr, 4, replaceCreateBitmapIndirect},
      {"CreateRoundRectRgn", nullptr, 24, replaceCreateRoundRectRgn},
      {"ExtCreateRegion", nullptr, 12, replaceExtCreateRegion},
      {"CreateDCW", "CreateDCA", 16, replaceCreateDC},
      {"DeleteDC", nullptr, 4, replaceCloseHandle},
      {"CreateCompatibleDC", nullptr, 4, replaceGetDc},
  };
  // For the CreateFont row this registers four names: CreateFontA, _CreateFontA@56, CreateFontW
  // and _CreateFontW@56.
  for (const Row& r : rows) {
    both(img, r.first, r.n, r.reg);
    if (r.second != nullptr) both(img, r.second, r.n, r.reg);
  }
}

void registerWindowHandleProbes(IMG img) {
  CHNCmdLineParser* config = CHNCmdLineParser::instance();
  // Window creators and DestroyWindow are replaced only when the parser exists and
  // checkWindowHandles is set. The LoadBitmap, SetWindowRgn and GetDC names after the block are
  // replaced in every case.
  if (config != nullptr && config->checkWindowHandles()) {
    both(img, "DestroyWindow", 4, replaceCloseHandle);
    // Plain and decorated names are listed by hand; both would give the same four, since 48 is 12
    // arguments × 4 bytes.
    for (const char* n : {"CreateWindowExA", "CreateWindowExW", "_CreateWindowExA@48", "_CreateWindowExW@48"})
      replaceCreateWindowEx(img, n);
    // MDI windows take ten arguments, hence 40.
    both(img, "CreateMDIWindowA", 40, replaceCreateMDIWindow);
    both(img, "CreateMDIWindowW", 40, replaceCreateMDIWindow);
    both(img, "CreateDialogIndirectParamA", 20, replaceCreateDialogIndirectParam);
    both(img, "CreateDialogIndirectParamW", 20, replaceCreateDialogIndirectParam);
    both(img, "CreateDialogParamA", 20, replaceCreateDialogIndirectParam);
    both(img, "CreateDialogParamW", 20, replaceCreateDialogIndirectParam);
  }
  // LoadBitmap's two arguments match the LoadMenu family, hence 8.
  both(img, "LoadBitmapA", 8, replaceLoadMenu);
  both(img, "LoadBitmapW", 8, replaceLoadMenu);
  both(img, "SetWindowRgn", 12, replaceSetWindowRgn);
  both(img, "GetDC", 4, replaceGetDc);
  both(img, "GetDCEx", 12, replaceGetDCEx);
  // The NtUser entries share the families and byte counts of GetDC and GetDCEx.
  both(img, "NtUserGetDC", 4, replaceGetDc);
  both(img, "NtUserGetDCEx", 12, replaceGetDCEx);
}
