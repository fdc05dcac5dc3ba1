// The link sort: a stable order by (file offset, edit) or by edit, with the open edit's links last.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "flashfs/mfm_int.h"

namespace {

// Checks link_list_sort against orders worked out separately on vectors of link pointers. A List
// owns its links in a vector and strings them together through next_link_ptr, so sorting changes
// pointers while the links stay where they are. random_list makes the input, order() reads the
// pointer sequence, and the expected sequence comes from standard stable algorithms or from
// reference_sort. Comparing pointers instead of keys means that two equal links in swapped order
// fail the test.
struct List {
    std::vector<DLT_LINK> storage;
    DLT_LINK* head = nullptr;

    explicit List(size_t n) : storage(n) {}
    void chain(const std::vector<DLT_LINK*>& order) {
        head = order.empty() ? nullptr : order[0];
        for (size_t i = 0; i < order.size(); ++i)
            order[i]->next_link_ptr = i + 1 < order.size() ? order[i + 1] : nullptr;
    }
    std::vector<DLT_LINK*> order() const {
        std::vector<DLT_LINK*> out;
        for (DLT_LINK* l = head; l; l = l->next_link_ptr)
            out.push_back(l);
        return out;
    }
};

// A list in random order; `open_edits` edits lack FRAG_NO_COMMIT. Offsets repeat so that ties occur.
List random_list(std::mt19937_64& rng, size_t n, int open_edits) {
    List list(n);
    std::vector<DLT_LINK*> order;
    std::vector<uint32_t> open;
    for (int i = 0; i < open_edits; ++i)
        open.push_back(static_cast<uint32_t>(rng() % 50));
    for (size_t i = 0; i < n; ++i) {
        DLT_LINK& l = list.storage[i];
        // With n = 600 there are 202 possible offsets, so about three links share each one and the
        // edit number often has to decide.
        l.file_offset = static_cast<uint32_t>(rng() % (n / 3 + 2)) * 16;
        l.edit_num = static_cast<uint32_t>(rng() % 50);
        l.link_type = FRAG_DATA | FRAG_NO_COMMIT;
        // All links of a drawn edit become open together. A drawn number that no link carries
        // leaves the list without that open edit.
        if (std::find(open.begin(), open.end(), l.edit_num) != open.end()) l.link_type = FRAG_DATA | FRAG_NEEDS_COMMIT;
        l.hdr_number = static_cast<uint16_t>(i); // identifies the link
        order.push_back(&l);
    }
    list.chain(order);
    // Returning by elision or move keeps the vector's buffer, so head and next_link_ptr stay
    // valid. A copied List would still point into the storage of its source.
    return list;
}

// What the sort is defined to do: runs of 256 sorted by bubble passes, merged left-first, and the
// open edit (noted over the last pass of the last run that has one) moved to the end.
std::vector<DLT_LINK*> reference_sort(std::vector<DLT_LINK*> links, uint8_t by_edit) {
    bool open = false;
    uint32_t open_edit = 0;
    std::vector<DLT_LINK*> result;
    // 600 links make runs of 256, 256 and 88.
    for (size_t start = 0; start < links.size(); start += 256) {
        std::vector<DLT_LINK*> run(links.begin() + static_cast<long>(start),
                                   links.begin() + static_cast<long>(std::min(links.size(), start + 256)));
        for (bool swapped = true; swapped;) {
            swapped = false;
            for (size_t j = 0; j + 1 < run.size(); ++j) {
                // The comparison has to be false for equal keys: that keeps ties in input order
                // and lets the passes end.
                if (link_compare(run[j], run[j + 1], by_edit)) {
                    std::swap(run[j], run[j + 1]);
                    swapped = true;
                }
            }
        }
        for (DLT_LINK* l : run) {
            // A later open link overwrites an earlier one, so with several open edits a single
            // number survives.
            if (!(l->link_type & FRAG_NO_COMMIT)) {
                open = true;
                open_edit = l->edit_num;
            }
        }
        std::vector<DLT_LINK*> merged;
        size_t a = 0, b = 0;
        // On a tie the link from the earlier runs goes first, which keeps the merge stable.
        while (a < result.size() && b < run.size())
            merged.push_back(link_compare(result[a], run[b], by_edit) ? run[b++] : result[a++]);
        while (a < result.size())
            merged.push_back(result[a++]);
        while (b < run.size())
            merged.push_back(run[b++]);
        result = merged;
    }
    // Links of other open edits stay at their sorted place, and an order by edit moves nothing.
    if (!by_edit && open) {
        std::stable_partition(result.begin(), result.end(), [&](DLT_LINK* l) { return l->edit_num != open_edit; });
    }
    return result;
}

TEST(LinkSort, EqualsAStableSortWithTheOpenEditLast) {
    const uint64_t seed = 20240611;
    std::mt19937_64 rng(seed);
    // The fixed sizes lie on both sides of the 256-link run length, where a merge first becomes
    // necessary.
    std::vector<size_t> sizes = {1, 2, 255, 256, 257, 600, 2000};
    for (int i = 0; i < 40; ++i)
        sizes.push_back(1 + rng() % 2000);
    for (size_t index = 0; index < sizes.size(); ++index) {
        const size_t n = sizes[index];
        List list = random_list(rng, n, 1);
        std::vector<DLT_LINK*> expected = list.order();
        std::stable_sort(expected.begin(), expected.end(), [](const DLT_LINK* a, const DLT_LINK* b) {
            return a->file_offset != b->file_offset ? a->file_offset < b->file_offset : a->edit_num < b->edit_num;
        });
        // With one open edit, moving that edit and moving all uncommitted links give the same
        // order, so no run rule is needed here.
        std::stable_partition(expected.begin(), expected.end(),
                              [](const DLT_LINK* l) { return (l->link_type & FRAG_NO_COMMIT) != 0; });
        link_list_sort(&list.head, 0);
        ASSERT_EQ(list.order(), expected) << "seed " << seed << " case " << index << " n " << n;
    }
}

TEST(LinkSort, FollowsTheRunRuleWithSeveralOpenEditsAndSortsByEdit) {
    const uint64_t seed = 77;
    std::mt19937_64 rng(seed);
    for (int index = 0; index < 60; ++index) {
        const size_t n = 1 + rng() % 1200;
        // Rounds 0, 3, 6 and so on sort by edit.
        const uint8_t by_edit = index % 3 == 0 ? 1 : 0;
        List list = random_list(rng, n, static_cast<int>(rng() % 4));
        const std::vector<DLT_LINK*> expected = reference_sort(list.order(), by_edit);
        link_list_sort(&list.head, by_edit);
        ASSERT_EQ(list.order(), expected) << "seed " << seed << " case " << index << " n " << n;
    }
}

TEST(LinkSort, HandlesAnEmptyOrReservedHead) {
    DLT_LINK* head = nullptr;
    link_list_sort(&head, 0);
    EXPECT_EQ(head, nullptr);
    // The mark occupies the head without being a list, so the sort has to leave it in place.
    head = dlt_reserved_mark();
    link_list_sort(&head, 0);
    EXPECT_TRUE(dlt_is_reserved(head));
}

} // namespace
