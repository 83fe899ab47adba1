// The DWARF line tables (versions 2 to 5) of a PE file, read from its
// .debug_line section: the file and line of an address, the way the
// binutils read them (the last row at an address wins; an address belongs
// to the row at or before it within its sequence).
#ifndef PLATFORM_SYMSERVER_DWARF_LINES_H
#define PLATFORM_SYMSERVER_DWARF_LINES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

namespace symserver {

class DWARF_LINES {
  public:
    // Reads the tables of the file's image; false when it has none that can
    // be read (units of other versions are skipped).
    bool Load(const std::string& path);
    // Parses a .debug_line section whose addresses are image base based
    // (the string sections of version 5 units and the units' compilation
    // folders are read by Load).
    void Parse(const uint8_t* data, size_t size);
    // Reads the compilation folder (DW_AT_comp_dir) of each unit of a
    // .debug_info section, by the offset of its line table; names that are
    // relative are resolved against it.
    void ReadCompDirs(const uint8_t* info, size_t infoSize, const uint8_t* abbrev, size_t abbrevSize);
    void SetImageBase(uint64_t base) { _imageBase = base; }

    // The file and line of the address at rva; false when no table covers
    // it. A relative name is joined to its folder and to the unit's
    // compilation folder as the binutils join them; when that folder is
    // unknown the name stays as the table gives it.
    bool Lookup(uint64_t rva, std::string* file, uint32_t* line) const;
    size_t Rows() const { return _rows.size(); }

  private:
    struct ROW {
        uint64_t address;
        uint32_t file;  // index into _files
        uint32_t line;
        uint32_t sequence;
        bool end;
    };
    void ParseUnit(const uint8_t* p, const uint8_t* end, uint64_t offset);
    std::string LineString(uint64_t offset) const;
    std::string DebugString(uint64_t offset) const;

    uint64_t _imageBase = 0;
    std::vector<std::string> _files;
    std::map<uint64_t, std::string> _compDirs;  // line table offset -> DW_AT_comp_dir
    std::vector<ROW> _rows;  // sorted by (address, order) after Parse
    // The finished sequences by start address, with the largest end of
    // every range up to each: a lookup searches instead of scanning rows.
    struct RANGE {
        uint64_t start, end;
        size_t first, last;  // rows [first, last], last the end row
        uint32_t sequence;
        uint64_t maxEnd;
    };
    std::vector<RANGE> _ranges;
    uint32_t _sequences = 0;
    std::vector<uint8_t> _lineStr;  // .debug_line_str
    std::vector<uint8_t> _str;      // .debug_str
};

// A path as the client sends it (UTF-8) in the system's wide form; empty
// when it is not valid UTF-8. Files are opened by this form only, so that a
// folder named outside the ANSI code page is found.
std::wstring WidePath(const std::string& path);

// The Windows form of a host path (a line table's, a build's): Wine shows the
// host's folders under Z:.
std::string WindowsPath(std::string path);

// A run of bytes of a file, and what a copy of it holds there instead: the
// bytes, then that many zeros.
struct FILE_PATCH {
    uint64_t at;
    std::vector<uint8_t> bytes;
    uint64_t zeros;
};

// The patches that give a copy of a PE file from which dbghelp reads the same
// functions in a fraction of the time, when the file holds its own
// .debug_info and .debug_line: the line section renamed ".debug_lin_"
// (dbghelp matches every row with the inlined calls of its function), and,
// when they can be rewritten, the debug information cut down to what names
// the functions (FunctionListDebugInfo). In file order, none overlapping;
// empty when the file lacks either section.
std::vector<FILE_PATCH> FunctionListPatches(const std::string& path);

// A temporary copy of the file with those patches, opened for reading and
// deleted when its handle is closed; null when there are none or no copy
// could be made.
HANDLE CopyForFunctionList(const std::string& path);

// What a .debug_info section and the start of its .debug_abbrev section
// become when they hold only what dbghelp reads to name the functions: each
// unit's own entry, every function with code, the scopes around them
// (namespaces, classes, enclosing functions and blocks) and the entries their
// completed declarations and abstract origins lead to, with their scopes; every
// reference but those two is dropped, and inlined calls lose their addresses.
// A patch per unit (at offsets in the section), each unit in its place and
// size, padded with zeros; all share one new abbreviation table at offset 0.
// False, and nothing to use, when a unit cannot be rewritten whole (a form or
// unit type not known here, a reference to another unit, a rewrite that
// would not fit).
bool FunctionListDebugInfo(const uint8_t* info, size_t infoSize, const uint8_t* abbrev, size_t abbrevSize,
                           std::vector<FILE_PATCH>* units, std::vector<uint8_t>* newAbbrev);

// The named exports of a PE file: {rva, name}, forwarders left out.
struct PE_EXPORT {
    uint32_t rva;
    std::string name;
};
std::vector<PE_EXPORT> ReadPeExports(const std::string& path);

// The functions of a PE file's COFF symbol table (external and static
// symbols of function type in a section): {rva, name}.
std::vector<PE_EXPORT> ReadCoffFunctions(const std::string& path);

}  // namespace symserver

#endif
