#include "dwarf_lines.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

namespace symserver {

std::wstring WidePath(const std::string& path) {
    if (path.empty() || path.size() > 0x7FFFFFFF) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), &wide[0], n);
    return wide;
}

std::string WindowsPath(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    if (!path.empty() && path[0] == '\\') path = "Z:" + path;
    return path;
}

namespace {

HANDLE OpenForReading(const std::string& path) {
    std::wstring wide = WidePath(path);
    if (wide.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// A file mapped whole for reading. Only the pages read are brought in: the
// export and symbol tables are a small part of a module's file, and fresh
// memory filled with a copy of the file costs far more than the reading.
class MAPPED_FILE {
  public:
    explicit MAPPED_FILE(const std::string& path) {
        HANDLE f = OpenForReading(path);
        if (f == INVALID_HANDLE_VALUE) return;
        LARGE_INTEGER fileSize;
        if (GetFileSizeEx(f, &fileSize) && fileSize.QuadPart > 0 && fileSize.QuadPart < (512ll << 20)) {
            HANDLE mapping = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
            if (mapping != nullptr) {
                _view = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
                if (_view != nullptr) _size = static_cast<size_t>(fileSize.QuadPart);
                CloseHandle(mapping);
            }
        }
        CloseHandle(f);
    }
    ~MAPPED_FILE() {
        if (_view != nullptr) UnmapViewOfFile(_view);
    }
    MAPPED_FILE(const MAPPED_FILE&) = delete;
    MAPPED_FILE& operator=(const MAPPED_FILE&) = delete;
    const uint8_t* data() const { return _view; }
    size_t size() const { return _size; }

  private:
    const uint8_t* _view = nullptr;
    size_t _size = 0;
};

// A reader that never leaves [p, end): a read past the end sets failed and
// gives 0.
struct READER {
    const uint8_t* p;
    const uint8_t* end;
    bool failed = false;

    bool Has(size_t n) {
        if (failed || static_cast<size_t>(end - p) < n) {
            failed = true;
            return false;
        }
        return true;
    }
    uint64_t Fixed(size_t n) {
        if (!Has(n)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
        p += n;
        return v;
    }
    uint64_t Uleb() {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (!Has(1)) return 0;
            uint8_t b = *p++;
            if (shift < 64) v |= uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
    }
    int64_t Sleb() {
        int64_t v = 0;
        unsigned shift = 0;
        uint8_t b = 0;
        do {
            if (!Has(1)) return 0;
            b = *p++;
            if (shift < 64) v |= int64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
        return v;
    }
    void SkipString() {
        const void* nul = memchr(p, 0, static_cast<size_t>(end - p));
        if (nul == nullptr) {
            failed = true;
            return;
        }
        p = static_cast<const uint8_t*>(nul) + 1;
    }
    std::string String() {
        const uint8_t* at = p;
        while (at < end && *at != 0) ++at;
        if (at == end) {
            failed = true;
            return std::string();
        }
        std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(at - p));
        p = at + 1;
        return s;
    }
};

std::string TextAt(const std::vector<uint8_t>& section, uint64_t offset) {
    if (offset >= section.size()) return std::string();
    const char* p = reinterpret_cast<const char*>(section.data() + offset);
    return std::string(p, strnlen(p, section.size() - offset));
}

bool Absolute(const std::string& path) {
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

}  // namespace

std::string DWARF_LINES::LineString(uint64_t offset) const { return TextAt(_lineStr, offset); }
std::string DWARF_LINES::DebugString(uint64_t offset) const { return TextAt(_str, offset); }

void DWARF_LINES::ParseUnit(const uint8_t* unitStart, const uint8_t* unitEnd, uint64_t offset) {
    READER r{unitStart, unitEnd};
    uint16_t version = static_cast<uint16_t>(r.Fixed(2));
    if (version < 2 || version > 5) return;
    if (version >= 5) {
        if (r.Fixed(1) != 8) return;  // address size
        r.Fixed(1);                    // segment selector size
    }
    uint64_t headerLength = r.Fixed(4);
    if (r.failed || headerLength > static_cast<uint64_t>(unitEnd - r.p)) return;
    const uint8_t* program = r.p + headerLength;
    uint8_t minInstLength = static_cast<uint8_t>(r.Fixed(1));
    if (version >= 4) r.Fixed(1);  // maximum operations per instruction
    r.Fixed(1);                    // default is_stmt
    int8_t lineBase = static_cast<int8_t>(r.Fixed(1));
    uint8_t lineRange = static_cast<uint8_t>(r.Fixed(1));
    uint8_t opcodeBase = static_cast<uint8_t>(r.Fixed(1));
    if (r.failed || lineRange == 0 || opcodeBase == 0) return;
    std::vector<uint8_t> opLengths(opcodeBase, 0);
    for (unsigned i = 1; i < opcodeBase; ++i) opLengths[i] = static_cast<uint8_t>(r.Fixed(1));

    // Directories and files. Up to version 4 the file register counts from
    // 1 and directory 0 is the compilation folder, which the table does not
    // hold; from version 5 both count from 0 and directory 0 is that folder.
    std::vector<std::string> dirs;
    std::vector<uint32_t> files;  // the unit's file numbers -> index into _files
    const bool v5 = version >= 5;
    auto unitDir = _compDirs.find(offset);
    const std::string* compDir = unitDir != _compDirs.end() && !unitDir->second.empty() ? &unitDir->second : nullptr;
    // A relative name lies in its directory entry; a relative directory in
    // the compilation folder. Without that folder the name is left as
    // relative as the table has it.
    auto addFile = [&](const std::string& name, uint64_t dir) {
        std::string path = name;
        if (!Absolute(name)) {
            const std::string* sub = nullptr;
            if (v5 ? dir < dirs.size() : dir >= 1 && dir - 1 < dirs.size()) sub = &dirs[v5 ? dir : dir - 1];
            if (sub != nullptr && sub->empty()) sub = nullptr;
            const std::string* base = nullptr;
            if (sub == nullptr || !Absolute(*sub)) base = compDir != nullptr ? compDir : v5 && !dirs.empty() && !dirs[0].empty() && sub != &dirs[0] ? &dirs[0] : nullptr;
            if (base == nullptr) {
                base = sub;
                sub = nullptr;
            }
            if (base != nullptr) path = sub != nullptr ? *base + "/" + *sub + "/" + name : *base + "/" + name;
        }
        files.push_back(static_cast<uint32_t>(_files.size()));
        _files.push_back(path);
    };
    if (!v5) {
        for (;;) {
            std::string d = r.String();
            if (r.failed || d.empty()) break;
            dirs.push_back(d);
        }
        for (;;) {
            std::string name = r.String();
            if (r.failed || name.empty()) break;
            uint64_t dir = r.Uleb();
            r.Uleb();
            r.Uleb();
            addFile(name, dir);
        }
    } else {
        // Entries described by (content type, form) pairs.
        auto readEntries = [&](bool directories) {
            uint8_t formats = static_cast<uint8_t>(r.Fixed(1));
            std::vector<std::pair<uint64_t, uint64_t>> format;
            for (unsigned i = 0; i < formats && !r.failed; ++i) {
                uint64_t type = r.Uleb();
                format.emplace_back(type, r.Uleb());
            }
            uint64_t count = r.Uleb();
            if (count > 1000000) r.failed = true;
            for (uint64_t i = 0; i < count && !r.failed; ++i) {
                std::string path;
                uint64_t dir = 0;
                for (const auto& f : format) {
                    std::string text;
                    uint64_t number = 0;
                    switch (f.second) {
                        case 0x08: text = r.String(); break;                  // string
                        case 0x1f: text = LineString(r.Fixed(4)); break;      // line_strp
                        case 0x0e: text = DebugString(r.Fixed(4)); break;     // strp
                        case 0x0f: number = r.Uleb(); break;                  // udata
                        case 0x0b: number = r.Fixed(1); break;                // data1
                        case 0x05: number = r.Fixed(2); break;                // data2
                        case 0x06: number = r.Fixed(4); break;                // data4
                        case 0x07: number = r.Fixed(8); break;                // data8
                        case 0x1e: r.Has(16) ? (void)(r.p += 16) : (void)0; break;  // data16
                        case 0x09: {                                          // block
                            uint64_t n = r.Uleb();
                            if (r.Has(n)) r.p += n;
                            break;
                        }
                        default: r.failed = true; break;
                    }
                    if (f.first == 1) path = text;
                    if (f.first == 2) dir = number;
                }
                if (directories) {
                    dirs.push_back(path);
                } else {
                    addFile(path, dir);
                }
            }
        };
        readEntries(true);
        readEntries(false);
    }
    if (r.failed) return;
    r.p = program;

    uint64_t address = 0;
    uint64_t file = 1;
    int64_t line = 1;
    auto emit = [&](bool end) {
        uint64_t at = v5 ? file : file - 1;
        uint32_t f = (v5 || file >= 1) && at < files.size() ? files[at] : UINT32_MAX;
        uint32_t l = line > 0 && line <= int64_t(UINT32_MAX) ? static_cast<uint32_t>(line) : 0;
        _rows.push_back(ROW{address, f, l, _sequences, end});
    };
    auto reset = [&]() {
        address = 0;
        file = 1;
        line = 1;
        ++_sequences;
    };
    while (!r.failed && r.p < r.end) {
        uint8_t op = static_cast<uint8_t>(r.Fixed(1));
        if (op >= opcodeBase) {
            unsigned adj = op - opcodeBase;
            address += uint64_t(adj / lineRange) * minInstLength;
            line += lineBase + int(adj % lineRange);
            emit(false);
            continue;
        }
        switch (op) {
            case 0: {
                uint64_t length = r.Uleb();
                if (length == 0 || !r.Has(length)) {
                    r.failed = true;
                    break;
                }
                const uint8_t* next = r.p + length;
                uint8_t sub = static_cast<uint8_t>(r.Fixed(1));
                if (sub == 1) {
                    emit(true);
                    reset();
                } else if (sub == 2) {
                    address = r.Fixed(std::min<uint64_t>(length - 1, 8));
                } else if (sub == 3) {
                    READER d{r.p, next};
                    std::string name = d.String();
                    uint64_t dir = d.Uleb();
                    if (!d.failed) addFile(name, dir);
                }
                r.p = next;
                break;
            }
            case 1: emit(false); break;
            case 2: address += r.Uleb() * minInstLength; break;
            case 3: line += r.Sleb(); break;
            case 4: file = r.Uleb(); break;
            case 5: r.Uleb(); break;
            case 6: case 7: case 10: case 11: break;
            case 8: address += uint64_t((255 - opcodeBase) / lineRange) * minInstLength; break;
            case 9: address += r.Fixed(2); break;
            default:
                for (unsigned i = 0; i < opLengths[op]; ++i) r.Uleb();
                break;
        }
    }
    // A unit that stops inside a sequence keeps no unfinished sequence.
    while (!_rows.empty() && _rows.back().sequence == _sequences) _rows.pop_back();
    ++_sequences;
}

namespace {

// Skips an attribute value of the given form; false for a form it does not
// know (the rest of the entry cannot be read then).
bool SkipForm(READER& r, uint64_t form, uint16_t version, uint8_t addressSize) {
    switch (form) {
        case 0x01: r.Fixed(addressSize); break;                           // addr
        case 0x03: { uint64_t n = r.Fixed(2); if (r.Has(n)) r.p += n; break; }  // block2
        case 0x04: { uint64_t n = r.Fixed(4); if (r.Has(n)) r.p += n; break; }  // block4
        case 0x09: case 0x18: { uint64_t n = r.Uleb(); if (r.Has(n)) r.p += n; break; }  // block, exprloc
        case 0x0a: { uint64_t n = r.Fixed(1); if (r.Has(n)) r.p += n; break; }  // block1
        case 0x0b: case 0x0c: case 0x11: case 0x25: case 0x29: r.Fixed(1); break;
        case 0x05: case 0x12: case 0x26: case 0x2a: r.Fixed(2); break;
        case 0x27: case 0x2b: r.Fixed(3); break;
        case 0x06: case 0x0e: case 0x13: case 0x17: case 0x1c: case 0x1d: case 0x1f: case 0x28: case 0x2c:
            r.Fixed(4);
            break;
        case 0x07: case 0x14: case 0x20: case 0x24: r.Fixed(8); break;
        case 0x10: r.Fixed(version <= 2 ? addressSize : 4); break;        // ref_addr
        case 0x0d: r.Sleb(); break;                                       // sdata
        case 0x0f: case 0x15: case 0x1a: case 0x1b: case 0x22: case 0x23: r.Uleb(); break;
        case 0x08: r.SkipString(); break;                                 // string
        case 0x1e: if (r.Has(16)) r.p += 16; break;                       // data16
        case 0x19: case 0x21: break;                                      // flag_present, implicit_const
        default: return false;
    }
    return !r.failed;
}

// An abbreviation: its tag, whether its entries have children, and its
// attributes {name, form, value of an implicit_const}.
struct ABBREV_ATTR {
    uint64_t name, form;
    int64_t implicit;
};
struct ABBREV {
    uint64_t tag = 0;
    bool children = false;
    std::vector<ABBREV_ATTR> attrs;
};
typedef std::unordered_map<uint64_t, ABBREV> ABBREV_TABLE;

// The table at offset of a .debug_abbrev section; false when it cannot be
// read. A code defined twice keeps its first definition.
bool ReadAbbrevTable(const uint8_t* abbrev, size_t size, uint64_t offset, ABBREV_TABLE* table) {
    if (offset >= size) return false;
    READER a{abbrev + offset, abbrev + size};
    for (;;) {
        uint64_t code = a.Uleb();
        if (a.failed) return false;
        if (code == 0) return true;
        ABBREV e;
        e.tag = a.Uleb();
        e.children = a.Fixed(1) != 0;
        for (;;) {
            ABBREV_ATTR at{a.Uleb(), a.Uleb(), 0};
            if (at.form == 0x21) at.implicit = a.Sleb();
            if (a.failed) return false;
            if (at.name == 0 && at.form == 0) break;
            e.attrs.push_back(at);
        }
        table->emplace(code, std::move(e));
    }
}

// The tables of a .debug_abbrev section by offset, each read once.
class ABBREV_TABLES {
  public:
    ABBREV_TABLES(const uint8_t* abbrev, size_t size) : _abbrev(abbrev), _size(size) {}
    // Null when the table cannot be read.
    const ABBREV_TABLE* At(uint64_t offset) {
        auto t = _tables.find(offset);
        if (t == _tables.end()) {
            t = _tables.emplace(offset, ABBREV_TABLE()).first;
            if (!ReadAbbrevTable(_abbrev, _size, offset, &t->second)) t->second.clear();
        }
        return t->second.empty() ? nullptr : &t->second;
    }

  private:
    const uint8_t* _abbrev;
    size_t _size;
    std::map<uint64_t, ABBREV_TABLE> _tables;
};

// Calls visit(unit start, r, version, unit type, address size, abbreviation
// offset) for each unit of a .debug_info section, with r just past the unit's
// header and ending with the unit; a unit before version 5 is a compile unit
// (type 1). Units of other versions are skipped; 64-bit units end the walk.
template <typename VISIT>
void ForEachUnit(const uint8_t* info, size_t size, VISIT visit) {
    const uint8_t* p = info;
    const uint8_t* end = info + size;
    while (end - p >= 4) {
        const uint8_t* unit = p;
        uint32_t length32;
        memcpy(&length32, p, 4);
        if (length32 >= 0xfffffff0u || length32 > static_cast<size_t>(end - p) - 4) break;
        p += 4;
        READER r{p, p + length32};
        p += length32;
        uint16_t version = static_cast<uint16_t>(r.Fixed(2));
        if (version < 2 || version > 5) continue;
        uint8_t unitType = 1, addressSize;
        uint64_t abbrevOffset;
        if (version >= 5) {
            unitType = static_cast<uint8_t>(r.Fixed(1));
            addressSize = static_cast<uint8_t>(r.Fixed(1));
            abbrevOffset = r.Fixed(4);
        } else {
            abbrevOffset = r.Fixed(4);
            addressSize = static_cast<uint8_t>(r.Fixed(1));
        }
        if (!r.failed) visit(unit, r, version, unitType, addressSize, abbrevOffset);
    }
}

}  // namespace

void DWARF_LINES::ReadCompDirs(const uint8_t* info, size_t infoSize, const uint8_t* abbrev, size_t abbrevSize) {
    ABBREV_TABLES tables(abbrev, abbrevSize);
    ForEachUnit(info, infoSize, [&](const uint8_t*, READER& r, uint16_t version, uint8_t unitType,
                                    uint8_t addressSize, uint64_t abbrevOffset) {
        if (unitType != 1 && unitType != 3) return;  // compile and partial units
        uint64_t code = r.Uleb();
        if (r.failed || code == 0) return;
        // The unit's first entry's abbreviation.
        const ABBREV_TABLE* table = tables.At(abbrevOffset);
        if (table == nullptr) return;
        auto e = table->find(code);
        if (e == table->end()) return;
        bool haveLines = false, haveDir = false;
        uint64_t lines = 0;
        std::string dir;
        for (const ABBREV_ATTR& at : e->second.attrs) {
            uint64_t name = at.name, form = at.form;
            if (form == 0x16) form = r.Uleb();  // indirect
            if (name == 0x10 && (form == 0x06 || form == 0x17)) {         // stmt_list
                lines = r.Fixed(4);
                haveLines = true;
            } else if (name == 0x1b && form == 0x08) {                     // comp_dir
                dir = r.String();
                haveDir = true;
            } else if (name == 0x1b && (form == 0x0e || form == 0x1f)) {
                dir = form == 0x0e ? DebugString(r.Fixed(4)) : LineString(r.Fixed(4));
                haveDir = true;
            } else if (!SkipForm(r, form, version, addressSize)) {
                break;
            }
            if (r.failed) break;
        }
        if (haveLines && haveDir && !r.failed) _compDirs[lines] = dir;
    });
}

void DWARF_LINES::Parse(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (end - p >= 4) {
        uint32_t length32;
        memcpy(&length32, p, 4);
        p += 4;
        if (length32 == 0xffffffffu || length32 >= 0xfffffff0u) break;  // 64-bit units are not read
        if (length32 > static_cast<size_t>(end - p)) break;
        ParseUnit(p, p + length32, static_cast<uint64_t>(p - 4 - data));
        p += length32;
    }
    std::stable_sort(_rows.begin(), _rows.end(), [](const ROW& a, const ROW& b) {
        if (a.sequence != b.sequence) return a.sequence < b.sequence;
        return a.address < b.address;
    });
    _ranges.clear();
    for (size_t i = 0; i < _rows.size();) {
        size_t last = i;
        while (last + 1 < _rows.size() && _rows[last + 1].sequence == _rows[i].sequence) ++last;
        if (_rows[last].end && _rows[i].address < _rows[last].address)
            _ranges.push_back(RANGE{_rows[i].address, _rows[last].address, i, last, _rows[i].sequence, 0});
        i = last + 1;
    }
    std::sort(_ranges.begin(), _ranges.end(), [](const RANGE& a, const RANGE& b) {
        return a.start != b.start ? a.start < b.start : a.sequence < b.sequence;
    });
    uint64_t maxEnd = 0;
    for (RANGE& r : _ranges) {
        maxEnd = std::max(maxEnd, r.end);
        r.maxEnd = maxEnd;
    }
}

bool DWARF_LINES::Lookup(uint64_t rva, std::string* file, uint32_t* line) const {
    uint64_t address = _imageBase + rva;
    // Of the sequences whose range holds the address, the first one (in the
    // tables' order) answers. Ranges before the first that starts after the
    // address are looked at back to where no earlier one reaches it.
    auto after = std::upper_bound(_ranges.begin(), _ranges.end(), address,
                                  [](uint64_t a, const RANGE& r) { return a < r.start; });
    const RANGE* answer = nullptr;
    for (auto it = after; it != _ranges.begin();) {
        --it;
        if (it->maxEnd <= address) break;
        if (address < it->end && (answer == nullptr || it->sequence < answer->sequence)) answer = &*it;
    }
    if (answer == nullptr) return false;
    // The last row at or before the address (of equal addresses, the last
    // one).
    auto rowAfter = std::upper_bound(_rows.begin() + static_cast<std::ptrdiff_t>(answer->first),
                                     _rows.begin() + static_cast<std::ptrdiff_t>(answer->last), address,
                                     [](uint64_t a, const ROW& r) { return a < r.address; });
    const ROW& row = *(rowAfter - 1);
    if (row.file == UINT32_MAX || row.line == 0) return false;
    *file = _files[row.file];
    *line = row.line;
    return true;
}

namespace {

// Calls visit(name, header, readAt, file offset of the name's text) for each
// section of a 64-bit PE file, read through readAt(offset, out, n), until it
// returns true; false when the file cannot be read as one.
template <typename READ_AT, typename VISIT>
bool ForEachSectionOf(READ_AT& readAt, VISIT visit, uint64_t* imageBase = nullptr, uint32_t* symbolTable = nullptr,
                      uint32_t* symbols = nullptr) {
    bool ok = false;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS64 nt;
    if (readAt(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
        readAt(static_cast<uint64_t>(dos.e_lfanew), &nt, sizeof nt) && nt.Signature == IMAGE_NT_SIGNATURE &&
        nt.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC && nt.FileHeader.NumberOfSections < 200) {
        ok = true;
        if (imageBase != nullptr) *imageBase = nt.OptionalHeader.ImageBase;
        if (symbolTable != nullptr) *symbolTable = nt.FileHeader.PointerToSymbolTable;
        if (symbols != nullptr) *symbols = nt.FileHeader.NumberOfSymbols;
        uint64_t sectionsAt = static_cast<uint64_t>(dos.e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER) +
                              nt.FileHeader.SizeOfOptionalHeader;
        uint64_t strings = uint64_t(nt.FileHeader.PointerToSymbolTable) + uint64_t(nt.FileHeader.NumberOfSymbols) * 18;
        for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER s;
            uint64_t headerAt = sectionsAt + i * sizeof s;
            if (!readAt(headerAt, &s, sizeof s)) break;
            char raw[9] = {0};
            memcpy(raw, s.Name, 8);
            std::string name = raw;
            uint64_t nameAt = headerAt;
            if (name.size() > 1 && name[0] == '/' && nt.FileHeader.PointerToSymbolTable != 0) {
                char longName[32] = {0};
                nameAt = strings + strtoul(raw + 1, nullptr, 10);
                if (!readAt(nameAt, longName, sizeof longName - 1)) continue;
                name = longName;
            }
            if (visit(name, s, readAt, nameAt)) break;
        }
    }
    return ok;
}

// Reads of a file in memory, for ForEachSectionOf.
struct VIEW_READER {
    const uint8_t* data;
    size_t size;
    bool operator()(uint64_t offset, void* out, DWORD n) const {
        if (data == nullptr || offset > size || n > size - offset) return false;
        memcpy(out, data + offset, n);
        return true;
    }
};

// The same for the file at path.
template <typename VISIT>
bool ForEachSection(const std::string& path, VISIT visit, uint64_t* imageBase = nullptr,
                    uint32_t* symbolTable = nullptr, uint32_t* symbols = nullptr) {
    HANDLE f = OpenForReading(path);
    if (f == INVALID_HANDLE_VALUE) return false;
    auto readAt = [&](uint64_t offset, void* out, DWORD n) -> bool {
        LARGE_INTEGER li;
        li.QuadPart = static_cast<LONGLONG>(offset);
        DWORD got = 0;
        return SetFilePointerEx(f, li, nullptr, FILE_BEGIN) && ReadFile(f, out, n, &got, nullptr) && got == n;
    };
    bool ok = ForEachSectionOf(readAt, visit, imageBase, symbolTable, symbols);
    CloseHandle(f);
    return ok;
}

}  // namespace

bool DWARF_LINES::Load(const std::string& path) {
    std::vector<uint8_t> lines, info, abbrev;
    ForEachSection(
        path,
        [&](const std::string& name, const IMAGE_SECTION_HEADER& s, auto& readAt, uint64_t) {
            std::vector<uint8_t>* into = name == ".debug_line" ? &lines
                                         : name == ".debug_line_str" ? &_lineStr
                                         : name == ".debug_str" ? &_str
                                         : name == ".debug_info" ? &info
                                         : name == ".debug_abbrev" ? &abbrev
                                                                : nullptr;
            if (into == nullptr) return false;
            DWORD size = std::min<DWORD>(s.SizeOfRawData, s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData);
            if (size == 0 || size > (256u << 20)) return false;
            into->resize(size);
            if (!readAt(s.PointerToRawData, into->data(), size)) into->clear();
            return false;
        },
        &_imageBase);
    if (!info.empty() && !abbrev.empty()) ReadCompDirs(info.data(), info.size(), abbrev.data(), abbrev.size());
    if (!lines.empty()) Parse(lines.data(), lines.size());
    return !_rows.empty();
}

namespace {

void PutUleb(std::string& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(static_cast<char>(v != 0 ? b | 0x80 : b));
    } while (v != 0);
}

void PutSleb(std::string& out, int64_t v) {
    for (;;) {
        uint8_t b = v & 0x7f;
        v >>= 7;
        bool done = (v == 0 && (b & 0x40) == 0) || (v == -1 && (b & 0x40) != 0);
        out.push_back(static_cast<char>(done ? b : b | 0x80));
        if (done) return;
    }
}

const uint64_t kTagClass = 0x02, kTagLexicalBlock = 0x0b, kTagPointer = 0x0f, kTagStructure = 0x13,
               kTagUnion = 0x17, kTagInlinedSubroutine = 0x1d, kTagSubprogram = 0x2e;
// kAtCompletes: the declaration that an out-of-line definition completes (a
// member function's, declared in its class).
const uint64_t kAtSibling = 0x01, kAtLowPc = 0x11, kAtHighPc = 0x12, kAtAbstractOrigin = 0x31,
               kAtCompletes = 0x47, kAtEntryPc = 0x52, kAtRanges = 0x55;
const uint64_t kAtByteSize = 0x0b, kAtType = 0x49;
const uint64_t kFormData1 = 0x0b, kFormRef4 = 0x13;

bool IsReferenceForm(uint64_t form) {
    switch (form) {
        case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x1c: case 0x20: case 0x24:
            return true;
        default:
            return false;
    }
}

// A pointer, reference, qualified or named type: what dbghelp reads through
// to the type it wraps.
bool IsTypeWrapper(uint16_t tag) {
    switch (tag) {
        case 0x0f: case 0x10: case 0x16: case 0x26: case 0x35: case 0x37: case 0x42: case 0x47:
            return true;
        default:
            return false;
    }
}

// A unit-relative reference of one of the unit-local forms; false for the
// others (into another unit or another file).
bool ReadLocalReference(READER& r, uint64_t form, uint64_t* offset) {
    switch (form) {
        case 0x11: *offset = r.Fixed(1); break;
        case 0x12: *offset = r.Fixed(2); break;
        case 0x13: *offset = r.Fixed(4); break;
        case 0x14: *offset = r.Fixed(8); break;
        case 0x15: *offset = r.Uleb(); break;
        default: return false;
    }
    return !r.failed;
}

// The new abbreviations: the bytes of each after its code, and their codes.
class ABBREV_WRITER {
  public:
    uint64_t Code(const std::string& entry) {
        auto it = _codes.emplace(entry, _entries.size() + 1);
        if (it.second) _entries.push_back(&it.first->first);
        return it.first->second;
    }
    std::string Table() const {
        std::string out;
        for (size_t i = 0; i < _entries.size(); ++i) {
            PutUleb(out, i + 1);
            out += *_entries[i];
        }
        out.push_back(0);
        return out;
    }

  private:
    std::unordered_map<std::string, uint64_t> _codes;
    std::vector<const std::string*> _entries;
};

// Rewrites the units of a .debug_info section one by one, reusing its
// buffers: a unit's entries are read whole before any is written.
class UNIT_REWRITER {
  public:
    UNIT_REWRITER(const uint8_t* abbrev, size_t abbrevSize) : _tables(abbrev, abbrevSize) {}

    // The unit at unit (header included, r just past the header) as a
    // patch: its header with the abbreviation offset 0, then only the
    // entries that name functions, then zeros to the unit's end.
    bool Rewrite(const uint8_t* unit, READER r, uint16_t version, uint8_t unitType, uint8_t addressSize,
                 uint64_t abbrevOffset, FILE_PATCH* patch);
    std::string AbbrevTable() const { return _writer.Table(); }

  private:
    struct DIE {
        uint32_t offset;  // from the unit's start
        int32_t parent;   // index, -1 for the unit's entry
    };
    enum : uint8_t { kHasCode = 1, kKept = 2, kKeptChild = 4, kLocalClass = 8, kReferredTo = 16 };
    int32_t Find(uint64_t offset) const;

    ABBREV_TABLES _tables;
    ABBREV_WRITER _writer;
    std::vector<DIE> _dies;
    std::vector<uint8_t> _flags;
    std::vector<uint16_t> _tags;                           // 0xffff for tags above
    std::vector<std::pair<uint32_t, uint32_t>> _targets;  // {entry, the offset its declaration or origin names}
    std::vector<std::pair<uint32_t, uint32_t>> _types;    // {entry, the offset its type names}
    std::vector<int32_t> _work;
    std::vector<uint32_t> _newOffset;
};

int32_t UNIT_REWRITER::Find(uint64_t offset) const {
    auto at = std::lower_bound(_dies.begin(), _dies.end(), offset, [](const DIE& d, uint64_t o) { return d.offset < o; });
    return at != _dies.end() && at->offset == offset ? static_cast<int32_t>(at - _dies.begin()) : -1;
}

bool UNIT_REWRITER::Rewrite(const uint8_t* unit, READER r, uint16_t version, uint8_t unitType, uint8_t addressSize,
                            uint64_t abbrevOffset, FILE_PATCH* patch) {
    const ABBREV_TABLE* table = _tables.At(abbrevOffset);
    if (table == nullptr || (unitType != 1 && unitType != 3)) return false;  // compile and partial units only
    const size_t size = static_cast<size_t>(r.end - unit);
    const size_t headerSize = static_cast<size_t>(r.p - unit);

    // The entry tree, in file order, down to the end of the unit's entry.
    // Room for about as many entries as the unit can hold, taken from the
    // system but not touched: growing would copy what is read already.
    const size_t room = std::min<size_t>(size / 2, 16u << 20);
    _dies.clear();
    _dies.reserve(room);
    _flags.clear();
    _flags.reserve(room);
    _tags.clear();
    _tags.reserve(room);
    _targets.clear();
    _types.clear();
    _work.clear();  // the entries whose children are being read
    while (r.p < r.end) {
        uint32_t offset = static_cast<uint32_t>(r.p - unit);
        uint64_t code = r.Uleb();
        if (r.failed) return false;
        if (code == 0) {
            if (_work.empty()) return false;
            _work.pop_back();
            if (_work.empty()) break;
            continue;
        }
        auto it = table->find(code);
        if (it == table->end()) return false;
        const ABBREV& a = it->second;
        const uint32_t index = static_cast<uint32_t>(_dies.size());
        uint8_t flags = 0;
        for (const ABBREV_ATTR& at : a.attrs) {
            uint64_t form = at.form == 0x16 ? r.Uleb() : at.form;
            if (at.name == kAtCompletes || at.name == kAtAbstractOrigin) {
                uint64_t target;
                if (!ReadLocalReference(r, form, &target) || target >= size) return false;
                _targets.push_back({index, static_cast<uint32_t>(target)});
            } else if (at.name == kAtType && form >= 0x11 && form <= 0x15) {
                uint64_t target;
                if (!ReadLocalReference(r, form, &target)) return false;
                if (target < size) _types.push_back({index, static_cast<uint32_t>(target)});
            } else {
                if ((at.name == kAtLowPc || at.name == kAtRanges) && a.tag == kTagSubprogram) flags = kHasCode;
                if (!SkipForm(r, form, version, addressSize)) return false;
            }
        }
        if (index >= 0x7fffffff) return false;
        _dies.push_back(DIE{offset, _work.empty() ? -1 : _work.back()});
        _flags.push_back(flags);
        _tags.push_back(static_cast<uint16_t>(std::min<uint64_t>(a.tag, 0xffff)));
        if (a.children)
            _work.push_back(static_cast<int32_t>(index));
        else if (_work.empty())
            break;
    }
    if (r.failed || _dies.empty() || !_work.empty()) return false;

    // What is kept: the unit's entry, every function with code, and what
    // dbghelp reads to name them: the scopes around them, and the
    // declarations they complete and the abstract origins they name,
    // with their scopes.
    _work.push_back(0);
    for (size_t i = 0; i < _dies.size(); ++i)
        if (_flags[i] & kHasCode) _work.push_back(static_cast<int32_t>(i));
    while (!_work.empty()) {
        int32_t i = _work.back();
        _work.pop_back();
        for (; i >= 0 && !(_flags[i] & kKept); i = _dies[i].parent) {
            _flags[i] |= kKept;
            auto t = std::lower_bound(_targets.begin(), _targets.end(), std::make_pair(static_cast<uint32_t>(i), 0u));
            for (; t != _targets.end() && t->first == static_cast<uint32_t>(i); ++t) {
                int32_t target = Find(t->second);
                if (target < 0) return false;
                _work.push_back(target);
            }
            if (_dies[i].parent >= 0) _flags[_dies[i].parent] |= kKeptChild;
        }
    }
    // dbghelp reads a class defined in a function (a lambda's among them)
    // only when something it reads refers to the class: by its type, or by
    // a pointer, reference, qualified or named type of it. Such a class that
    // holds functions with code, and that an entry outside it refers to so,
    // is referred to from the unit's top (below), where dbghelp reads every
    // entry; the entries that referred to it are not kept.
    bool localClasses = false;
    std::vector<int32_t> chain;
    for (size_t i = 0; i < _dies.size(); ++i) {
        if (!(_flags[i] & kHasCode)) continue;
        chain.clear();
        for (int32_t a = _dies[i].parent; a > 0; a = _dies[a].parent) chain.push_back(a);
        bool inFunction = false;
        for (size_t k = chain.size(); k-- > 0;) {
            uint16_t tag = _tags[chain[k]];
            if (inFunction && (tag == kTagClass || tag == kTagStructure || tag == kTagUnion)) {
                _flags[chain[k]] |= kLocalClass;
                localClasses = true;
            }
            if (tag == kTagSubprogram || tag == kTagLexicalBlock || tag == kTagInlinedSubroutine) inFunction = true;
        }
    }
    for (size_t k = 0; localClasses && k < _types.size(); ++k) {
        int32_t t = Find(_types[k].second);
        for (int steps = 0; t >= 0 && steps < 8 && IsTypeWrapper(_tags[t]); ++steps) {
            auto next = std::lower_bound(_types.begin(), _types.end(), std::make_pair(static_cast<uint32_t>(t), 0u));
            t = next != _types.end() && next->first == static_cast<uint32_t>(t) ? Find(next->second) : -1;
        }
        if (t < 0 || !(_flags[t] & kLocalClass)) continue;
        int32_t from = static_cast<int32_t>(_types[k].first);
        while (from >= 0 && from != t) from = _dies[from].parent;
        if (from != t) _flags[t] |= kReferredTo;
    }

    // The kept entries in file order, each with only the attributes that
    // are not references, its completed declaration and abstract origin pointed at
    // their new places; inlined calls lose their addresses, as in the copy
    // that keeps every entry, and dbghelp then counts them as no functions.
    std::string body;
    _newOffset.assign(_dies.size(), 0);
    std::vector<std::pair<size_t, uint32_t>> fixups;  // body position, old target
    std::string entry, values;
    for (size_t i = 0; i < _dies.size(); ++i) {
        if (!(_flags[i] & kKept)) continue;
        // Close the entries whose children end here.
        while (!_work.empty() && _work.back() != _dies[i].parent) {
            body.push_back(0);
            _work.pop_back();
        }
        READER d{unit + _dies[i].offset, r.end};
        const ABBREV& a = table->find(d.Uleb())->second;
        const bool keptChild = (_flags[i] & kKeptChild) != 0;
        entry.clear();
        values.clear();
        PutUleb(entry, a.tag);
        entry.push_back(keptChild ? 1 : 0);
        size_t firstFixup = fixups.size();
        for (const ABBREV_ATTR& at : a.attrs) {
            uint64_t form = at.form == 0x16 ? d.Uleb() : at.form;
            const uint8_t* value = d.p;
            if (at.name == kAtCompletes || at.name == kAtAbstractOrigin) {
                uint64_t target = 0;
                ReadLocalReference(d, form, &target);
                PutUleb(entry, at.name);
                PutUleb(entry, kFormRef4);
                fixups.push_back({values.size(), static_cast<uint32_t>(target)});
                values.append(4, '\0');
                continue;
            }
            SkipForm(d, form, version, addressSize);
            if (at.name == kAtSibling || IsReferenceForm(form)) continue;
            if (a.tag == kTagInlinedSubroutine &&
                (at.name == kAtLowPc || at.name == kAtHighPc || at.name == kAtRanges || at.name == kAtEntryPc))
                continue;
            PutUleb(entry, at.name);
            if (form == 0x21) {
                // The value moves into the entry (as sdata): dbghelp does
                // not read the values that abbreviations hold.
                PutUleb(entry, 0x0d);
                PutSleb(values, at.implicit);
                continue;
            }
            PutUleb(entry, form);
            values.append(reinterpret_cast<const char*>(value), static_cast<size_t>(d.p - value));
        }
        entry.push_back(0);
        entry.push_back(0);
        _newOffset[i] = static_cast<uint32_t>(headerSize + body.size());
        PutUleb(body, _writer.Code(entry));
        for (size_t f = firstFixup; f < fixups.size(); ++f) fixups[f].first += body.size();
        body += values;
        if (keptChild) _work.push_back(static_cast<int32_t>(i));
    }
    // Close all but the unit's entry, then a pointer to each class defined
    // in a function, at the unit's top, where dbghelp reads every entry.
    while (_work.size() > 1) {
        body.push_back(0);
        _work.pop_back();
    }
    if (!_work.empty()) {
        entry.clear();
        PutUleb(entry, kTagPointer);
        entry.push_back(0);
        for (uint64_t v : {kAtByteSize, kFormData1, kAtType, kFormRef4, uint64_t(0), uint64_t(0)}) PutUleb(entry, v);
        for (size_t i = 0; i < _dies.size(); ++i) {
            if ((_flags[i] & (kLocalClass | kReferredTo)) != (kLocalClass | kReferredTo)) continue;
            PutUleb(body, _writer.Code(entry));
            body.push_back(static_cast<char>(addressSize));
            fixups.push_back({body.size(), _dies[i].offset});
            body.append(4, '\0');
        }
    }
    body.append(_work.size(), '\0');
    _work.clear();
    if (body.size() > size - headerSize) return false;
    for (const auto& f : fixups) {
        uint32_t to = _newOffset[static_cast<size_t>(Find(f.second))];
        memcpy(&body[f.first], &to, 4);
    }
    patch->bytes.assign(unit, unit + headerSize);
    memset(&patch->bytes[version >= 5 ? 8 : 6], 0, 4);  // the abbreviation offset
    patch->bytes.insert(patch->bytes.end(), body.begin(), body.end());
    patch->zeros = size - headerSize - body.size();
    return true;
}

}  // namespace

bool FunctionListDebugInfo(const uint8_t* info, size_t infoSize, const uint8_t* abbrev, size_t abbrevSize,
                           std::vector<FILE_PATCH>* units, std::vector<uint8_t>* newAbbrev) {
    units->clear();
    UNIT_REWRITER rewriter(abbrev, abbrevSize);
    size_t covered = 0;
    bool ok = true;
    ForEachUnit(info, infoSize, [&](const uint8_t* unit, READER& r, uint16_t version, uint8_t unitType,
                                    uint8_t addressSize, uint64_t abbrevOffset) {
        if (!ok) return;
        FILE_PATCH patch{static_cast<uint64_t>(unit - info), {}, 0};
        ok = rewriter.Rewrite(unit, r, version, unitType, addressSize, abbrevOffset, &patch);
        if (ok) units->push_back(std::move(patch));
        covered += static_cast<size_t>(r.end - unit);
    });
    std::string table = rewriter.AbbrevTable();
    // Every unit rewritten (none skipped, none cut short), and the one new
    // table in the room of the old ones.
    if (!ok || covered != infoSize || table.size() > abbrevSize) {
        units->clear();
        return false;
    }
    newAbbrev->assign(table.begin(), table.end());
    return true;
}

namespace {

// Runs of bytes of a PE file (in memory) and what a copy of it holds there
// instead, for dbghelp to read the same functions in a fraction of the time,
// when the file holds its own .debug_info and .debug_line: the line section
// renamed ".debug_lin_" (dbghelp matches every row with the inlined calls of
// its function, and this server reads the lines itself), and .debug_info and
// .debug_abbrev with only what names the functions, when they can be
// rewritten (FunctionListDebugInfo). In file order, none overlapping; empty
// when the file lacks a section.
std::vector<FILE_PATCH> PatchesOf(const uint8_t* file, size_t fileSize) {
    std::vector<FILE_PATCH> patches;
    VIEW_READER readAt{file, fileSize};
    uint64_t lineNameAt = 0;
    IMAGE_SECTION_HEADER info = {}, abbrev = {};
    bool haveInfo = false, haveAbbrev = false;
    ForEachSectionOf(readAt, [&](const std::string& name, const IMAGE_SECTION_HEADER& s, auto&, uint64_t nameAt) {
        if (name == ".debug_info") {
            info = s;
            haveInfo = true;
        } else if (name == ".debug_abbrev") {
            abbrev = s;
            haveAbbrev = true;
        } else if (name == ".debug_line") {
            lineNameAt = nameAt;
        }
        return false;
    });
    if (!haveInfo || lineNameAt == 0 || lineNameAt + 10 >= fileSize) return patches;
    patches.push_back(FILE_PATCH{lineNameAt + 10, {'_'}, 0});  // ".debug_line" -> ".debug_lin_"
    auto bytesOf = [&](const IMAGE_SECTION_HEADER& s, const uint8_t** data, size_t* size) {
        uint64_t n = std::min<uint64_t>(s.SizeOfRawData, s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData);
        if (s.PointerToRawData > fileSize || n > fileSize - s.PointerToRawData) return false;
        *data = file + s.PointerToRawData;
        *size = static_cast<size_t>(n);
        return true;
    };
    const uint8_t *infoData = nullptr, *abbrevData = nullptr;
    size_t infoSize = 0, abbrevSize = 0;
    if (!haveAbbrev || !bytesOf(info, &infoData, &infoSize) || !bytesOf(abbrev, &abbrevData, &abbrevSize))
        return patches;
    std::vector<FILE_PATCH> units;
    std::vector<uint8_t> newAbbrev;
    bool rewritten = false;
    try {
        rewritten = FunctionListDebugInfo(infoData, infoSize, abbrevData, abbrevSize, &units, &newAbbrev);
    } catch (const std::bad_alloc&) {
        // Too big to rewrite here: the copy keeps the information whole.
    }
    if (rewritten) {
        for (FILE_PATCH& u : units) {
            u.at += info.PointerToRawData;
            patches.push_back(std::move(u));
        }
        patches.push_back(FILE_PATCH{abbrev.PointerToRawData, std::move(newAbbrev), 0});
    }
    std::sort(patches.begin(), patches.end(), [](const FILE_PATCH& x, const FILE_PATCH& y) { return x.at < y.at; });
    for (size_t i = 0; i < patches.size(); ++i) {
        uint64_t end = patches[i].at + patches[i].bytes.size() + patches[i].zeros;
        if (end > fileSize || (i + 1 < patches.size() && patches[i + 1].at < end)) return std::vector<FILE_PATCH>();
    }
    return patches;
}

}  // namespace

std::vector<FILE_PATCH> FunctionListPatches(const std::string& path) {
    MAPPED_FILE file(path);
    if (file.data() == nullptr) return std::vector<FILE_PATCH>();
    return PatchesOf(file.data(), file.size());
}

HANDLE CopyForFunctionList(const std::string& path) {
    // The copy is written from one view of the file, the same the patches
    // were made from.
    MAPPED_FILE source(path);
    if (source.data() == nullptr) return nullptr;
    std::vector<FILE_PATCH> patches = PatchesOf(source.data(), source.size());
    if (patches.empty()) return nullptr;
    wchar_t folder[MAX_PATH + 1], copy[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH, folder);
    if (n == 0 || n >= MAX_PATH || GetTempFileNameW(folder, L"sym", 0, copy) == 0) return nullptr;
    HANDLE file = CreateFileW(copy, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              TRUNCATE_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileW(copy);
        return nullptr;
    }
    auto write = [&](const uint8_t* data, size_t size) {
        while (size > 0) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), done = 0;
            if (!WriteFile(file, data, chunk, &done, nullptr) || done != chunk) return false;
            data += chunk;
            size -= chunk;
        }
        return true;
    };
    static const uint8_t zeros[0x10000] = {};
    bool ok = true;
    uint64_t at = 0;
    for (const FILE_PATCH& p : patches) {
        ok = ok && write(source.data() + at, static_cast<size_t>(p.at - at)) && write(p.bytes.data(), p.bytes.size());
        for (uint64_t left = p.zeros; ok && left > 0; left -= std::min<uint64_t>(left, sizeof zeros))
            ok = write(zeros, static_cast<size_t>(std::min<uint64_t>(left, sizeof zeros)));
        at = p.at + p.bytes.size() + p.zeros;
    }
    ok = ok && write(source.data() + at, static_cast<size_t>(source.size() - at));
    if (!ok) {
        CloseHandle(file);
        return nullptr;
    }
    return file;
}

std::vector<PE_EXPORT> ReadPeExports(const std::string& path) {
    std::vector<PE_EXPORT> result;
    MAPPED_FILE file(path);
    auto inside = [&](uint64_t offset, uint64_t length) { return offset <= file.size() && length <= file.size() - offset; };
    if (!inside(0, sizeof(IMAGE_DOS_HEADER))) return result;
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || !inside(dos->e_lfanew, sizeof(IMAGE_NT_HEADERS64)))
        return result;
    const IMAGE_NT_HEADERS64* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(file.data() + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return result;
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return result;
    uint64_t sectionsAt = uint64_t(dos->e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER) + nt->FileHeader.SizeOfOptionalHeader;
    unsigned sections = nt->FileHeader.NumberOfSections;
    if (!inside(sectionsAt, uint64_t(sections) * sizeof(IMAGE_SECTION_HEADER))) return result;
    const IMAGE_SECTION_HEADER* sec = reinterpret_cast<const IMAGE_SECTION_HEADER*>(file.data() + sectionsAt);
    // The file offset of an rva, or all ones.
    auto offsetOf = [&](uint64_t rva) -> uint64_t {
        for (unsigned i = 0; i < sections; ++i) {
            uint64_t size = std::max(sec[i].Misc.VirtualSize, sec[i].SizeOfRawData);
            if (rva >= sec[i].VirtualAddress && rva - sec[i].VirtualAddress < size) {
                uint64_t o = rva - sec[i].VirtualAddress;
                return o < sec[i].SizeOfRawData ? sec[i].PointerToRawData + o : ~uint64_t(0);
            }
        }
        return ~uint64_t(0);
    };
    uint64_t edAt = offsetOf(dir.VirtualAddress);
    if (!inside(edAt, sizeof(IMAGE_EXPORT_DIRECTORY))) return result;
    const IMAGE_EXPORT_DIRECTORY* ed = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(file.data() + edAt);
    uint64_t functions = offsetOf(ed->AddressOfFunctions), names = offsetOf(ed->AddressOfNames),
             ordinals = offsetOf(ed->AddressOfNameOrdinals);
    if (!inside(functions, uint64_t(ed->NumberOfFunctions) * 4) || !inside(names, uint64_t(ed->NumberOfNames) * 4) ||
        !inside(ordinals, uint64_t(ed->NumberOfNames) * 2))
        return result;
    for (uint32_t i = 0; i < ed->NumberOfNames; ++i) {
        uint32_t nameRva, rva;
        uint16_t ordinal;
        memcpy(&nameRva, file.data() + names + uint64_t(i) * 4, 4);
        memcpy(&ordinal, file.data() + ordinals + uint64_t(i) * 2, 2);
        if (ordinal >= ed->NumberOfFunctions) continue;
        memcpy(&rva, file.data() + functions + uint64_t(ordinal) * 4, 4);
        if (rva == 0 || (rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size)) continue;
        uint64_t at = offsetOf(nameRva);
        if (at >= file.size()) continue;
        size_t length = strnlen(reinterpret_cast<const char*>(file.data() + at), file.size() - at);
        if (length == 0 || length == file.size() - at) continue;
        result.push_back(PE_EXPORT{rva, std::string(reinterpret_cast<const char*>(file.data() + at), length)});
    }
    return result;
}

std::vector<PE_EXPORT> ReadCoffFunctions(const std::string& path) {
    std::vector<PE_EXPORT> result;
    uint64_t imageBase = 0;
    std::vector<IMAGE_SECTION_HEADER> sections;
    uint32_t symbolTable = 0, symbols = 0;
    MAPPED_FILE file(path);
    VIEW_READER readAt{file.data(), file.size()};
    bool ok = ForEachSectionOf(
        readAt,
        [&](const std::string&, const IMAGE_SECTION_HEADER& s, auto&, uint64_t) {
            sections.push_back(s);
            return false;
        },
        &imageBase, &symbolTable, &symbols);
    if (!ok || symbolTable == 0 || symbols == 0 || symbols > (16u << 20)) return result;
    if (file.size() <= symbolTable) return result;
    // The symbols, then the string table, to the end of the file.
    const uint8_t* table = file.data() + symbolTable;
    const uint64_t tableSize = std::min<uint64_t>(file.size() - symbolTable, 256u << 20);
    const uint64_t entries = uint64_t(symbols) * 18;
    if (tableSize < entries + 4) return result;
    const uint8_t* strings = table + entries;
    uint32_t stringsSize;
    memcpy(&stringsSize, strings, 4);
    stringsSize = static_cast<uint32_t>(std::min<uint64_t>(stringsSize, tableSize - entries));
    for (uint32_t i = 0; i < symbols; ++i) {
        const uint8_t* e = table + uint64_t(i) * 18;
        uint32_t value;
        int16_t section;
        uint16_t type;
        memcpy(&value, e + 8, 4);
        memcpy(&section, e + 12, 2);
        memcpy(&type, e + 14, 2);
        uint8_t storage = e[16], aux = e[17];
        i += aux;
        if ((type & 0x30) != 0x20 || (storage != 2 && storage != 3) || section < 1 ||
            static_cast<size_t>(section) > sections.size())
            continue;
        const IMAGE_SECTION_HEADER& s = sections[static_cast<size_t>(section) - 1];
        if ((s.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) continue;
        std::string name;
        uint32_t zero, offset;
        memcpy(&zero, e, 4);
        memcpy(&offset, e + 4, 4);
        if (zero == 0) {
            if (offset < 4 || offset >= stringsSize) continue;
            const char* n = reinterpret_cast<const char*>(strings + offset);
            size_t length = strnlen(n, stringsSize - offset);
            if (length == stringsSize - offset) continue;
            name.assign(n, length);
        } else {
            name.assign(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 8));
        }
        uint64_t rva = uint64_t(s.VirtualAddress) + value;
        if (name.empty() || rva == 0 || rva > 0xFFFFFFFFu) continue;
        result.push_back(PE_EXPORT{static_cast<uint32_t>(rva), name});
    }
    return result;
}

}  // namespace symserver
