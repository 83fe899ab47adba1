// Small helpers shared by the checker's components: paths, UTF-8 file names,
// number formatting, XML escaping and the executable-of-interest test.
#ifndef HNX_TOOL_UTILS_H
#define HNX_TOOL_UTILS_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

// A copy of the path with every '/' turned into '\\'.
std::string toBackslashes(const std::string& path);
// The part of the text after its last '\\' (the whole text when it has none).
const char* getFileName(const char* path);
// True when the path exists (file or folder).
bool fileExists(const std::string& path);
// Opens a text file whose name is UTF-8: "a" when append is set, else "w".
FILE* fopenUtf8(const std::string& path, bool append);
// Opens a wide output stream on a UTF-8 file name, in text mode; appends or
// truncates. False (and the stream's fail state) when it cannot be opened.
bool openUtf8OutputFile(std::wofstream* stream, const std::string& path, bool append);
bool openUtf8InputFile(std::wifstream* stream, const std::string& path);
// The wide form of UTF-8 text (a byte that is no UTF-8 becomes U+FFFD);
// false, with out untouched, when the system cannot convert it.
bool utf8ToWide(const std::string& text, std::wstring* out);
// "0x" (hexadecimal) and zeros up to minDigits before the printed value;
// decimal prints the value as signed.
std::string intToString(uint64_t value, uint32_t minDigits, bool hexadecimal);
// First character at or after pos that is neither a space nor a tab.
const wchar_t* skipBlanks(const wchar_t* pos, size_t count);
// The folder of zovvm.dll with its trailing '\\'; false when it is not loaded.
bool getFrameworkDir(std::string& dir);
// Displacement bytes that follow a ModRM byte: 0, 1 or 4.
uint32_t modrmDisplacementSize(uint8_t modrm);
// Whether a module path names one of the executables of interest.
bool isExecutableOfInterest(const std::string& modulePath);
// Case-insensitive (ASCII) tests used on module names.
bool containsNoCase(const std::string& text, const std::string& part);
bool equalsNoCase(const std::string& a, const std::string& b);
// The one escaping function for XML text and attribute values: & < > " '
// become entities, control characters other than tab, newline and carriage
// return, which XML 1.0 cannot carry at all, become "&#xFFFD;" (bytes 0x80
// and above pass unchanged).
std::string xmlEscape(const std::string& text);

#endif
