// A small inventory program in everyday C++: strings, vectors, maps, streams
// and exceptions, with a few leaks at known places. Every leak is made by its
// own routine, on the line marked "LEAK", so a report names it:
//   make_orphan_record   1 Record (new), 64 bytes
//   copy_name            3 blocks of 40 bytes (new char[]), one per item named
//   parse_or_throw       1 block of 96 bytes (malloc) lost when it throws
//   cache_line           1 block of 256 bytes (malloc) kept in a global (reachable)
// Everything else (containers, strings, streams, caught exceptions) is freed.
// Prints a summary and returns 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#define NOINLINE __attribute__((noinline))

struct Record {
  char tag[16];
  long long qty;
  double price;
  Record* next;
  char pad[24];
};
static_assert(sizeof(Record) == 64, "Record is 64 bytes");

void* volatile g_cache = nullptr;
void* volatile g_sink = nullptr;

NOINLINE Record* make_orphan_record(long long q) {
  Record* r = new Record();  // LEAK
  r->qty = q;
  return r;
}

NOINLINE char* copy_name(const std::string& s) {
  char* p = new char[40];  // LEAK
  std::strncpy(p, s.c_str(), 39);
  p[39] = 0;
  return p;
}

NOINLINE int parse_or_throw(const std::string& text) {
  char* scratch = static_cast<char*>(malloc(96));  // LEAK
  std::memset(scratch, 0, 96);
  std::istringstream in(text);
  int value = 0;
  if (!(in >> value))
    throw std::invalid_argument("not a number: " + text);
  free(scratch);
  return value;
}

NOINLINE void cache_line() {
  char* p = static_cast<char*>(malloc(256));  // LEAK
  std::memset(p, 'c', 255);
  p[255] = 0;
  g_cache = p;
}

// Drops a pointer from registers and the stack slot it came in.
NOINLINE void drop(void* volatile p) { g_sink = p; g_sink = nullptr; p = nullptr; }

NOINLINE void scrub_stack() {
  volatile char buf[4096];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = 0;
}

int main() {
  std::map<std::string, std::vector<int>> stock;
  const char* names[] = {"bolts and nuts of the longer kind", "washers", "hinges for cupboard doors",
                         "screws", "brackets made of steel plate"};
  for (int round = 0; round < 50; ++round) {
    for (const char* n : names) {
      std::string key = std::string(n) + " #" + std::to_string(round % 7);
      stock[key].push_back(round);
    }
  }
  std::ostringstream summary;
  size_t total = 0;
  for (auto& kv : stock) total += kv.second.size();
  summary << "items " << stock.size() << " entries " << total;
  std::cout << summary.str() << std::endl;

  int parsed = 0, errors = 0;
  const char* inputs[] = {"12", "7", "x9", "30"};
  for (const char* t : inputs) {
    try {
      parsed += parse_or_throw(t);
    } catch (const std::exception& e) {
      ++errors;
      std::cout << "error: " << e.what() << std::endl;
    }
  }
  std::cout << "parsed " << parsed << " errors " << errors << std::endl;

  drop(make_orphan_record(5));
  int named = 0;
  for (auto& kv : stock) {
    if (kv.first.find("#3") != std::string::npos && named < 3) {
      drop(copy_name(kv.first));
      ++named;
    }
  }
  cache_line();
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) words.push_back("word number " + std::to_string(i) + " of the list");
  std::cout << "words " << words.size() << " named " << named << std::endl;
  stock.clear();
  scrub_stack();
  return 3;
}
