// A whole-run load shaped like a multi-threaded archiver: a tree of
// generated source files (a few MB, made in-process) is compressed file by
// file by a pool of threads (LZ77 with hash chains, then a Huffman code built
// from a tree of heap nodes), each result is decoded again and compared with
// its input, and the archive's entries are kept in a map until the end.
//
//   compress_load [MB of input] [threads] [passes]
//
// Prints "files N bytes IN packed OUT checksum C" (the same on every run of
// the same arguments) and "seconds S" (the work alone); exits 1 when a file
// does not decode to its input.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "load_random.h"

namespace {

// The vocabulary of the generated files; makeFile picks words from it by index.
const char* const kWords[] = {
    "int",     "return",  "if",       "else",    "for",      "while",  "const",   "static", "struct", "class",
    "void",    "size_t",  "uint64_t", "std",     "vector",   "string", "map",     "auto",   "begin",  "end",
    "buffer",  "length",  "count",    "index",   "value",    "result", "context", "handle", "block",  "record",
    "address", "table",   "entry",    "node",    "parent",   "child",  "left",    "right",  "next",   "previous",
    "insert",  "erase",   "find",     "compare", "allocate", "free",   "lock",    "unlock", "thread", "module"};
// Derived from the array itself, so adding a word needs no other change.
const size_t kWordCount = sizeof kWords / sizeof kWords[0];

// One generated source file: lines of words, operators and numbers, with
// the repetition of real code.
std::string makeFile(Random& r, size_t size) {
    std::string text;
    text.reserve(size + 128);
    int indent = 0;
    // Whole lines are appended until the text reaches size, so a file ends at most one line past
    // it.
    while (text.size() < size) {
        text.append(static_cast<size_t>(indent) * 4, ' ');
        // From 2 to 10 words per line.
        int words = 2 + static_cast<int>(r.below(9));
        for (int w = 0; w < words; ++w) {
            text += kWords[r.below(kWordCount)];
            switch (r.below(6)) {
                case 0: text += "("; break;
                case 1: text += " = "; break;
                case 2: text += std::to_string(r.below(1000)); text += ", "; break;
                case 3: text += "->"; break;
                default: text += ' '; break;
            }
        }
        switch (r.below(5)) {
            // Braces move the indent, which is clamped to 0..6 levels of 4 spaces.
            case 0: text += "{\n"; indent = std::min(indent + 1, 6); break;
            case 1: text += "}\n"; indent = std::max(indent - 1, 0); break;
            default: text += ";\n"; break;
        }
    }
    return text;
}

// ---------------------------------------------------------------- LZ77

struct Token {
    uint16_t distance;  // 0: a literal
    uint16_t length;    // the literal byte when distance is 0
};

// A window of 32768 keeps every distance below 2^15, which fits the 15 raw bits huffmanEncode
// writes; matches run from 4 to 258 bytes; the hash has 15 bits, so head has 32768 slots.
const int kWindow = 32768;
const int kMinMatch = 4;
const int kMaxMatch = 258;
const int kHashBits = 15;

// Greedy LZ77: head[h] holds the newest position whose 3-byte hash is h, and chain[i] holds the
// position before i with the same hash. At each position up to 32 candidates are tried, and the
// longest match wins; because the test is strict, the newest candidate wins among equal lengths.
std::vector<Token> lzEncode(const std::string& in) {
    std::vector<Token> out;
    std::vector<int> head(size_t(1) << kHashBits, -1);
    std::vector<int> chain(in.size(), -1);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    const int n = static_cast<int>(in.size());
    // Reads bytes i..i+2, so callers only call it when i+3 <= n.
    auto hashAt = [&](int i) {
        uint32_t v = p[i] | (p[i + 1] << 8) | (p[i + 2] << 16);
        return (v * 2654435761u) >> (32 - kHashBits);
    };
    int i = 0;
    while (i < n) {
        int bestLength = 0, bestDistance = 0;
        if (i + kMinMatch <= n) {
            uint32_t h = hashAt(i);
            int candidate = head[h];
            // Candidates come newest first; the walk stops at -1, at a distance of 32768 or more,
            // or after 32 tries.
            for (int tries = 0; candidate >= 0 && i - candidate < kWindow && tries < 32; ++tries) {
                int length = 0;
                while (length < kMaxMatch && i + length < n && p[candidate + length] == p[i + length]) ++length;
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = i - candidate;
                }
                candidate = chain[candidate];
            }
        }
        // A match of 4 or more bytes becomes one token and is skipped as a whole; a shorter one,
        // say 3 bytes, gives a literal and a step of 1.
        int step = bestLength >= kMinMatch ? bestLength : 1;
        if (bestLength >= kMinMatch)
            out.push_back(Token{static_cast<uint16_t>(bestDistance), static_cast<uint16_t>(bestLength)});
        else
            out.push_back(Token{0, p[i]});
        // Every consumed position enters the chains, including those inside a match, so later
        // searches can find them.
        for (int k = 0; k < step; ++k, ++i) {
            if (i + 3 <= n) {
                uint32_t h = hashAt(i);
                chain[i] = head[h];
                head[h] = i;
            }
        }
    }
    return out;
}

// Copies one byte at a time from out.size() - distance, so overlapping matches repeat: after "a",
// distance 1 and length 5 give "aaaaaa".
std::string lzDecode(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        if (t.distance == 0) {
            out += static_cast<char>(t.length);
        } else {
            size_t from = out.size() - t.distance;
            for (int k = 0; k < t.length; ++k) out += out[from + k];
        }
    }
    return out;
}

// ------------------------------------------------------------- Huffman

// Symbols: 0-255 literals, 256 + length bucket, each followed by raw bits.
struct HuffNode {
    // The count of the symbol, or for an inner node the sum of its children's counts.
    uint64_t weight;
    int symbol;  // -1: inner node
    // Each inner node owns its two children, so freeing the root frees the whole tree.
    std::unique_ptr<HuffNode> left, right;
};

// The priority queue keeps the greatest element by this order on top, so the reversed test puts
// the lightest node on top. Ties go to the lower symbol, so inner nodes (-1) come before leaves
// and every run builds the same tree.
struct ByWeight {
    bool operator()(const HuffNode* a, const HuffNode* b) const {
        return a->weight != b->weight ? a->weight > b->weight : a->symbol > b->symbol;
    }
};

// A leaf's depth is its code length; a tree that is a single leaf gets length 1, so each token
// still writes one bit.
void codeLengths(const HuffNode* node, int depth, std::vector<int>& lengths) {
    if (node->symbol >= 0) {
        lengths[node->symbol] = std::max(depth, 1);
        return;
    }
    codeLengths(node->left.get(), depth + 1, lengths);
    codeLengths(node->right.get(), depth + 1, lengths);
}

// A literal is its byte (0-255); a match is 256 plus its length / 8, capped at 32, so symbols span
// 0-288 and the tables need 289 entries. Length 258 gives bucket 32, symbol 288, and 258 % 8 = 2
// as the low bits.
int symbolOf(const Token& t) { return t.distance == 0 ? t.length : 256 + std::min<int>(t.length / 8, 32); }

// Writes bits highest first into bytes, appending a zero byte at each 8-bit boundary; bits is the
// total count written.
struct BitWriter {
    std::vector<uint8_t> bytes;
    uint64_t bits = 0;
    void put(uint32_t code, int length) {
        for (int k = length - 1; k >= 0; --k) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((code >> k) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
            ++bits;
        }
    }
};

// Reads in the writer's order, highest bit of each byte first; it keeps a reference to the bytes,
// so they must outlive it.
struct BitReader {
    const std::vector<uint8_t>& bytes;
    uint64_t at = 0;
    int bit() {
        int b = (bytes[at / 8] >> (7 - at % 8)) & 1;
        ++at;
        return b;
    }
    uint32_t get(int length) {
        uint32_t v = 0;
        for (int k = 0; k < length; ++k) v = (v << 1) | static_cast<uint32_t>(bit());
        return v;
    }
};

// Canonical codes from the lengths; the decoder rebuilds a tree of heap
// nodes from the same lengths.
std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths) {
    // Sorts (length, symbol) pairs so shorter codes come first and ties go by symbol. Each code is
    // the previous one plus 1, shifted left when the length grows: lengths A=1, B=2, C=2 give A=0,
    // B=10, C=11.
    std::vector<std::pair<int, int>> order;
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] > 0) order.emplace_back(lengths[s], static_cast<int>(s));
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> codes(lengths.size(), 0);
    uint32_t code = 0;
    // Starting from the first length makes the first code 0 with no shift.
    int previous = order.empty() ? 0 : order.front().first;
    for (const auto& e : order) {
        code <<= (e.first - previous);
        previous = e.first;
        codes[e.second] = code++;
    }
    return codes;
}

// lengths holds the code length of each symbol (0 for an unused one). The token count is stored
// because the last byte's spare bits are padding.
struct Packed {
    std::vector<int> lengths;
    std::vector<uint8_t> bits;
    size_t tokens = 0;
};

// Counts each symbol, then repeatedly merges the two lightest nodes; each merged pair passes to
// the new node's unique_ptrs, and the root is owned at the end.
Packed huffmanEncode(const std::vector<Token>& tokens) {
    std::vector<uint64_t> weights(289, 0);
    for (const Token& t : tokens) ++weights[symbolOf(t)];
    std::priority_queue<HuffNode*, std::vector<HuffNode*>, ByWeight> queue;
    for (int s = 0; s < 289; ++s)
        if (weights[s] != 0) queue.push(new HuffNode{weights[s], s, nullptr, nullptr});
    while (queue.size() > 1) {
        HuffNode* a = queue.top();
        queue.pop();
        HuffNode* b = queue.top();
        queue.pop();
        queue.push(new HuffNode{a->weight + b->weight, -1, std::unique_ptr<HuffNode>(a), std::unique_ptr<HuffNode>(b)});
    }
    Packed packed;
    packed.lengths.assign(289, 0);
    packed.tokens = tokens.size();
    // An empty input returns all-zero lengths and no bits; decoding it yields no tokens.
    if (queue.empty()) return packed;
    std::unique_ptr<HuffNode> root(queue.top());
    codeLengths(root.get(), 0, packed.lengths);
    std::vector<uint32_t> codes = canonicalCodes(packed.lengths);
    BitWriter w;
    for (const Token& t : tokens) {
        int s = symbolOf(t);
        w.put(codes[s], packed.lengths[s]);
        // After a match's code come its length % 8 in 3 bits and its distance in 15 bits.
        if (t.distance != 0) {
            w.put(t.length % 8, 3);
            w.put(t.distance, 15);
        }
    }
    packed.bits.swap(w.bytes);
    return packed;
}

// Rebuilds the tree from the same canonical codes, with a 1 bit going right and a 0 bit going
// left, matching BitWriter's highest-first order.
std::vector<Token> huffmanDecode(const Packed& packed) {
    std::vector<uint32_t> codes = canonicalCodes(packed.lengths);
    std::unique_ptr<HuffNode> root(new HuffNode{0, -1, nullptr, nullptr});
    for (size_t s = 0; s < packed.lengths.size(); ++s) {
        if (packed.lengths[s] == 0) continue;
        HuffNode* node = root.get();
        for (int k = packed.lengths[s] - 1; k >= 0; --k) {
            std::unique_ptr<HuffNode>& next = ((codes[s] >> k) & 1) ? node->right : node->left;
            if (!next) next.reset(new HuffNode{0, -1, nullptr, nullptr});
            node = next.get();
        }
        node->symbol = static_cast<int>(s);
    }
    std::vector<Token> tokens;
    BitReader r{packed.bits};
    for (size_t i = 0; i < packed.tokens; ++i) {
        const HuffNode* node = root.get();
        while (node->symbol < 0) node = r.bit() ? node->right.get() : node->left.get();
        if (node->symbol < 256) {
            tokens.push_back(Token{0, static_cast<uint16_t>(node->symbol)});
        } else {
            uint32_t low = r.get(3);
            uint32_t distance = r.get(15);
            // Bucket * 8 + low restores the length; bucket 32 and low 2 give 258.
            uint16_t length = static_cast<uint16_t>((node->symbol - 256) * 8 + low);
            tokens.push_back(Token{static_cast<uint16_t>(distance), length});
        }
    }
    return tokens;
}

// ------------------------------------------------------------- archive

struct Input {
    std::string name;
    std::string text;
};

// g_inputs is filled before any worker starts and only read by them; g_next hands out file
// indices; g_archive is changed only under g_archiveLock.
std::vector<Input> g_inputs;
std::atomic<size_t> g_next{0};
std::atomic<bool> g_failed{false};
std::mutex g_archiveLock;
std::map<std::string, std::vector<uint8_t>> g_archive;

// fetch_add gives each index to exactly one worker; a worker returns once the indices pass the end
// of the file list.
DWORD WINAPI worker(void*) {
    for (;;) {
        size_t index = g_next.fetch_add(1);
        if (index >= g_inputs.size()) return 0;
        const Input& input = g_inputs[index];
        std::vector<Token> tokens = lzEncode(input.text);
        Packed packed = huffmanEncode(tokens);
        // Decoded again and compared, as an archiver's test pass does.
        if (lzDecode(huffmanDecode(packed)) != input.text) {
            std::fprintf(stderr, "compress_load: %s does not decode to its input\n", input.name.c_str());
            g_failed = true;
        }
        // The copy is made outside the lock, so only the swap into the map runs under it.
        std::vector<uint8_t> entry(packed.bits.begin(), packed.bits.end());
        std::lock_guard<std::mutex> hold(g_archiveLock);
        g_archive[input.name].swap(entry);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults: 4 MB, 4 threads, 1 pass.
    int megabytes = argc > 1 ? std::atoi(argv[1]) : 4;
    int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    int passes = argc > 3 ? std::atoi(argv[3]) : 1;
    if (megabytes < 1 || megabytes > 256 || threads < 1 || threads > 64 || passes < 1 || passes > 100) {
        std::fprintf(stderr, "usage: compress_load [MB 1-256] [threads 1-64] [passes 1-100]\n");
        return 2;
    }
    // The clock starts before the files are generated, so the printed seconds include generating
    // them.
    auto t0 = std::chrono::steady_clock::now();
    // The fixed seed gives the same files, names and sizes on every run.
    Random r(7);
    size_t total = 0;
    // Files of 1 to 61 KiB are made until the total reaches the given MiB; 4 means 4194304 bytes.
    for (int f = 0; total < size_t(megabytes) << 20; ++f) {
        size_t size = 1024 + r.below(60 * 1024);
        char name[64];
        std::snprintf(name, sizeof name, "src/dir%02u/file%04d.cpp", r.below(40), f);
        g_inputs.push_back(Input{name, makeFile(r, size)});
        total += g_inputs.back().text.size();
    }
    uint64_t packedBytes = 0, checksum = 0;
    for (int pass = 0; pass < passes; ++pass) {
        // Each pass resets the index and the archive, so the printed totals are those of the last
        // pass.
        g_next = 0;
        g_archive.clear();
        std::vector<HANDLE> pool;
        for (int t = 0; t < threads; ++t) pool.push_back(CreateThread(nullptr, 0, worker, nullptr, 0, nullptr));
        WaitForMultipleObjects(static_cast<DWORD>(pool.size()), pool.data(), TRUE, INFINITE);
        for (HANDLE h : pool) CloseHandle(h);
        packedBytes = 0;
        checksum = 0;
        for (const auto& e : g_archive) {
            packedBytes += e.second.size();
            // The map is ordered by name, so the checksum does not depend on which thread finished
            // first.
            for (uint8_t b : e.second) checksum = checksum * 131 + b;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("files %zu bytes %zu packed %llu checksum %016llx\n", g_inputs.size(), total,
                static_cast<unsigned long long>(packedBytes), static_cast<unsigned long long>(checksum));
    std::printf("seconds %.6f\n", seconds);
    // Exits 1 if any file failed to decode to its input.
    return g_failed ? 1 : 0;
}
