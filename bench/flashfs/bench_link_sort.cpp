// Sorting a file's link list by (file offset, edit): the link engine's list sort against gathering the
// links into a vector, std::stable_sort and relinking.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "flashfs/mfm_int.h"

namespace {

// Links in a random order, offsets repeating as overwrites make them.
struct Links {
    std::vector<DLT_LINK> storage;
    std::vector<DLT_LINK*> order;

    explicit Links(size_t n) : storage(n) {
        std::mt19937_64 rng(42);
        for (size_t i = 0; i < n; ++i) {
            storage[i].file_offset = static_cast<uint32_t>(rng() % (n / 2 + 1)) * 256;
            storage[i].edit_num = static_cast<uint32_t>(rng() % 1000);
            storage[i].link_type = FRAG_DATA | FRAG_NO_COMMIT;
            order.push_back(&storage[i]);
        }
    }
    // Chains the links in their original order again; both sides pay for it.
    DLT_LINK* chain() {
        for (size_t i = 0; i + 1 < order.size(); ++i)
            order[i]->next_link_ptr = order[i + 1];
        order.back()->next_link_ptr = nullptr;
        return order.front();
    }
};

template <size_t N> void link_sort_ours(benchmark::State& state) {
    Links links(N);
    for (auto _ : state) {
        DLT_LINK* head = links.chain();
        link_list_sort(&head, 0);
        benchmark::DoNotOptimize(head);
    }
}

template <size_t N> void link_sort_baseline(benchmark::State& state) {
    Links links(N);
    std::vector<DLT_LINK*> v;
    for (auto _ : state) {
        DLT_LINK* head = links.chain();
        v.clear();
        for (DLT_LINK* l = head; l; l = l->next_link_ptr)
            v.push_back(l);
        std::stable_sort(v.begin(), v.end(), [](const DLT_LINK* a, const DLT_LINK* b) {
            return a->file_offset != b->file_offset ? a->file_offset < b->file_offset : a->edit_num < b->edit_num;
        });
        for (size_t i = 0; i + 1 < v.size(); ++i)
            v[i]->next_link_ptr = v[i + 1];
        v.back()->next_link_ptr = nullptr;
        head = v.front();
        benchmark::DoNotOptimize(head);
    }
}

BENCHMARK(link_sort_ours<600>)->Name("flashfs/link_sort_600/ours");
BENCHMARK(link_sort_baseline<600>)->Name("flashfs/link_sort_600/baseline");
BENCHMARK(link_sort_ours<10000>)->Name("flashfs/link_sort_10000/ours");
BENCHMARK(link_sort_baseline<10000>)->Name("flashfs/link_sort_10000/baseline");

} // namespace
