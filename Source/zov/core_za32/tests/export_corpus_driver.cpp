// Reads jobs "<rva hex> <count> <code bytes hex>" from standard input, one
// export each, decodes up to <count> instructions from the bytes into
// instruction objects and answers, per export, one line
//   <rva>;<length> <flags> [<target rva>];...
// flags: C call, B branch (conditional or not), R return, - none; the target
// is printed for direct branches and calls only. An instruction the decoder
// refuses is "refused" and ends the line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ins_za32.h"
#include "inslayer_test_support.h"

using namespace LEVEL_CORE;

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int main() {
    INSLAYER_TEST::PrepareInstructionStorage();
    INS_InitDecoder();
    std::vector<INS> slots;
    std::string rva_text, hex;
    unsigned count;
    while (std::cin >> rva_text >> count >> hex) {
        const uint64_t rva = std::stoull(rva_text, nullptr, 16);
        // The code, then a fill of int3 so that the decoder never reads past
        // the buffer whatever it is offered.
        std::vector<uint8_t> code(hex.size() / 2 + 32, 0xcc);
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            code[i / 2] = static_cast<uint8_t>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
        }
        const uint64_t base = reinterpret_cast<uintptr_t>(code.data());
        uint64_t address = base;
        std::string line = rva_text;
        for (unsigned k = 0; k < count; k++) {
            if (slots.size() <= k) slots.push_back(INSLAYER_TEST::NewIns());
            const INS ins = slots[k];
            if (!INS_InitOriginalIns(ins, &address, nullptr)) {
                line += ";refused";
                break;
            }
            std::string flags;
            const bool call = INS_IsCall(ins), ret = INS_IsRet(ins);
            if (call) flags += "C";
            if (INS_IsControlFlow(ins) && !call && !ret) flags += "B";
            if (ret) flags += "R";
            if (flags.empty()) flags = "-";
            char item[64];
            if (INS_IsDirectBranchOrCall(ins)) {
                const uint64_t target = INS_DirectBranchOrCallTarget(ins) - base + rva;
                std::snprintf(item, sizeof item, ";%u %s %llx", INS_DecodedLength(ins), flags.c_str(),
                              static_cast<unsigned long long>(target));
            } else {
                std::snprintf(item, sizeof item, ";%u %s", INS_DecodedLength(ins), flags.c_str());
            }
            line += item;
        }
        std::cout << line << "\n";
    }
    std::cout.flush();
    return 0;
}
