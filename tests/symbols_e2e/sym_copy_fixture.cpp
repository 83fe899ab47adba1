// Optimised C++ with many inlined calls: templates, lambdas, containers and
// a local class, each folded into the routines that use them.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

template <typename T>
struct Accumulator {
  T total{};
  void add(const T& v) { total += v; }
};

struct Item {
  std::string name;
  int weight;
};

__attribute__((noinline)) std::vector<Item> makeItems(int n) {
  std::vector<Item> items;
  for (int i = 0; i < n; ++i) items.push_back(Item{"item" + std::to_string(i * 7 % n), (i * 31) % 17});
  return items;
}

template <typename C>
__attribute__((noinline)) int heaviest(const C& items) {
  auto it = std::max_element(items.begin(), items.end(),
                             [](const Item& a, const Item& b) { return a.weight < b.weight; });
  return it == items.end() ? -1 : it->weight;
}

}  // namespace

__attribute__((noinline)) std::map<std::string, int> tally(std::vector<Item> items) {
  struct ByName {
    bool operator()(const Item& a, const Item& b) const { return a.name < b.name; }
  };
  std::sort(items.begin(), items.end(), ByName());
  std::map<std::string, int> counts;
  for (const Item& i : items) counts[i.name] += i.weight;
  return counts;
}

// Classes defined in a function, their members compiled apart: dbghelp reads
// them only when something refers to the class (a lambda made a plain
// function pointer leaves no object of its class).
__attribute__((noinline)) int guarded(int n) {
  struct Guard {
    int* depth;
    __attribute__((noinline)) explicit Guard(int* d) : depth(d) { ++*depth; }
    __attribute__((noinline)) ~Guard() { --*depth; }
  };
  static int depth = 0;
  Guard guard(&depth);
  auto scaled = [n](int x) __attribute__((noinline)) { return x * n + 1; };
  static int (*volatile twice)(int) = nullptr;
  twice = [](int x) { return 2 * x; };
  return scaled(depth) + twice(n);
}

int main(int argc, char**) {
  std::vector<Item> items = makeItems(40 + argc);
  Accumulator<long> sum;
  for (const auto& [name, weight] : tally(items)) sum.add(weight + static_cast<long>(name.size()));
  std::printf("%d %ld %d\n", heaviest(items), sum.total, guarded(argc));
  return 0;
}
