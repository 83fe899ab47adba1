// A whole-run load of the standard containers on several threads: each
// worker indexes generated text (an unordered map of words to positions, an
// ordered map of counts), sorts and merges vectors of strings, keeps a graph
// of shared nodes, walks it breadth first through a deque, and hands work
// items to the next worker through a queue guarded by a mutex, so that blocks
// are freed on another thread than the one that made them.
//
//   stl_load [rounds] [threads] [passes]
//
// Prints "words N distinct D checksum C" (the same on every run of the same
// arguments) and "seconds S" (the work alone).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "load_random.h"

namespace {

std::string makeWord(Random& r) {
    static const char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
    std::string w;
    size_t n = 2 + r.below(12);
    for (size_t k = 0; k < n; ++k) w += kLetters[std::min<uint32_t>(r.below(26), r.below(26))];
    return w;
}

struct GraphNode {
    int id;
    std::vector<std::shared_ptr<GraphNode>> edges;
    std::string label;
};

// A work item passed from one worker to the next.
struct Item {
    std::vector<std::string> words;
    std::map<std::string, int> counts;
};

class Mailbox {
  public:
    void put(std::unique_ptr<Item> item) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    std::unique_ptr<Item> take() {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !items_.empty(); });
        std::unique_ptr<Item> item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Item>> items_;
};

int g_rounds = 40;
int g_threads = 4;
std::vector<Mailbox>* g_boxes;
std::vector<uint64_t> g_checksums;
std::vector<uint64_t> g_words;
std::vector<uint64_t> g_distinct;

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

uint64_t roundOfWork(Random& r, Item& incoming, std::unique_ptr<Item>& outgoing, uint64_t& words,
                     uint64_t& distinct) {
    uint64_t h = 0xcbf29ce484222325ull;
    // Text indexed: word -> positions, and counts in order.
    std::vector<std::string> text;
    for (int k = 0; k < 3000; ++k) text.push_back(makeWord(r));
    std::unordered_map<std::string, std::vector<int>> positions;
    std::map<std::string, int> counts;
    for (size_t k = 0; k < text.size(); ++k) {
        positions[text[k]].push_back(static_cast<int>(k));
        ++counts[text[k]];
    }
    words += text.size();
    distinct += counts.size();
    // The incoming item's counts merged in, its words sorted with ours.
    for (const auto& e : incoming.counts) counts[e.first] += e.second;
    std::vector<std::string> merged(incoming.words);
    merged.insert(merged.end(), text.begin(), text.begin() + 500);
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    for (const std::string& w : merged) h = mix(h, w.size() * 31 + static_cast<unsigned char>(w[0]));
    // The most frequent words through a set ordered by count.
    std::set<std::pair<int, std::string>> byCount;
    for (const auto& e : counts) {
        byCount.emplace(-e.second, e.first);
        if (byCount.size() > 64) byCount.erase(std::prev(byCount.end()));
    }
    for (const auto& e : byCount) h = mix(h, static_cast<uint64_t>(-e.first));
    // A list spliced and filtered.
    std::list<std::string> a(text.begin(), text.begin() + 400), b(text.begin() + 400, text.begin() + 800);
    a.splice(a.begin(), b);
    a.remove_if([](const std::string& w) { return w.size() % 3 == 0; });
    h = mix(h, a.size());
    // A graph of shared nodes walked breadth first.
    std::vector<std::shared_ptr<GraphNode>> nodes;
    for (int k = 0; k < 600; ++k) nodes.push_back(std::make_shared<GraphNode>(GraphNode{k, {}, text[k]}));
    for (int k = 0; k < 600; ++k)
        for (int e = 0; e < 3; ++e) nodes[k]->edges.push_back(nodes[r.below(600)]);
    std::vector<bool> seen(nodes.size(), false);
    std::deque<std::shared_ptr<GraphNode>> queue{nodes[0]};
    seen[0] = true;
    while (!queue.empty()) {
        std::shared_ptr<GraphNode> n = queue.front();
        queue.pop_front();
        h = mix(h, static_cast<uint64_t>(n->id) + n->label.size());
        for (const auto& e : n->edges)
            if (!seen[e->id]) {
                seen[e->id] = true;
                queue.push_back(e);
            }
    }
    for (auto& n : nodes) n->edges.clear();  // break the cycles
    // The next item, built here and freed by the next worker.
    outgoing.reset(new Item);
    outgoing->words.assign(text.begin() + 1000, text.begin() + 1400);
    auto it = counts.begin();
    for (int k = 0; k < 200 && it != counts.end(); ++k, ++it) outgoing->counts.insert(*it);
    return h;
}

DWORD WINAPI worker(void* arg) {
    int self = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
    Random r(static_cast<uint64_t>(self) + 11);
    uint64_t h = 0, words = 0, distinct = 0;
    for (int round = 0; round < g_rounds; ++round) {
        std::unique_ptr<Item> incoming = (*g_boxes)[self].take();
        std::unique_ptr<Item> outgoing;
        h = mix(h, roundOfWork(r, *incoming, outgoing, words, distinct));
        (*g_boxes)[(self + 1) % g_threads].put(std::move(outgoing));
    }
    g_checksums[self] = h;
    g_words[self] = words;
    g_distinct[self] = distinct;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    g_threads = argc > 2 ? std::atoi(argv[2]) : 4;
    int passes = argc > 3 ? std::atoi(argv[3]) : 1;
    if (g_rounds < 1 || g_rounds > 100000 || g_threads < 1 || g_threads > 64 || passes < 1 || passes > 100) {
        std::fprintf(stderr, "usage: stl_load [rounds] [threads 1-64] [passes 1-100]\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    uint64_t checksum = 0, words = 0, distinct = 0;
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<Mailbox> boxes(static_cast<size_t>(g_threads));
        g_boxes = &boxes;
        g_checksums.assign(g_threads, 0);
        g_words.assign(g_threads, 0);
        g_distinct.assign(g_threads, 0);
        // Each worker starts with one item; each round passes one on.
        for (Mailbox& box : boxes) box.put(std::unique_ptr<Item>(new Item));
        std::vector<HANDLE> pool;
        for (int t = 0; t < g_threads; ++t)
            pool.push_back(CreateThread(nullptr, 0, worker, reinterpret_cast<void*>(static_cast<uintptr_t>(t)), 0,
                                        nullptr));
        WaitForMultipleObjects(static_cast<DWORD>(pool.size()), pool.data(), TRUE, INFINITE);
        for (HANDLE h : pool) CloseHandle(h);
        checksum = 0;
        words = 0;
        distinct = 0;
        for (int t = 0; t < g_threads; ++t) {
            checksum = mix(checksum, g_checksums[t]);
            words += g_words[t];
            distinct += g_distinct[t];
        }
        // The items still in the mailboxes go with them.
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("words %llu distinct %llu checksum %016llx\n", static_cast<unsigned long long>(words),
                static_cast<unsigned long long>(distinct), static_cast<unsigned long long>(checksum));
    std::printf("seconds %.6f\n", seconds);
    return 0;
}
