// GDI objects, device contexts and windows of the application.
#ifndef HNX_RES_GDI_H
#define HNX_RES_GDI_H

#include <string>

#include "zov_image.h"

// Called by registerHandleProbes in res_probes.cpp after the kernel and security tables, with the
// same image those tables were given.
void registerGdiHandleProbes(LEVEL_ZOVCLIENT::IMG img);
// The window creators and DestroyWindow only with window handles checked.
void registerWindowHandleProbes(LEVEL_ZOVCLIENT::IMG img);

// Each replace function takes an image and one routine name, which is the shape of the
// Registration type that the name tables in res_probes.cpp hand to withDecorated, so one function
// can be listed under plain, A/W and decorated names.
void replaceCreateWindowEx(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
// When these windows reach DestroyWindow, the release is made with the kHandleWindow hint, through
// the family that replaceCloseHandle registers for that name.
void replaceCreateMDIWindow(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateDialogIndirectParam(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceLoadMenu(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceSetWindowRgn(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
// Device contexts from these routines and from CreateDC are released through DeleteDC, which
// replaceCloseHandle registers with the kHandleDeviceContext hint.
void replaceGetDc(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceGetDCEx(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateDC(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
// Pens, brushes, fonts, regions and bitmaps below are freed through DeleteObject, which
// replaceCloseHandle registers with the kHandleGdiObject hint.
void replaceCreatePen(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceExtCreatePen(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateSolidBrush(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateHatchBrush(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateDIBPatternBrush(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateFont(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateEllipticRgn(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreatePolygonRgn(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreatePolyPolygonRgn(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateRoundRectRgn(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceExtCreateRegion(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateBitmap(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateCompatibleBitmap(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateDIBitmap(LEVEL_ZOVCLIENT::IMG img, const std::string& name);
void replaceCreateBitmapIndirect(LEVEL_ZOVCLIENT::IMG img, const std::string& name);

#endif
