// Stable sort of a link list by file offset then edit, or by edit; the open edit's links go last.
#include "flashfs/mfm_int.h"

namespace {

constexpr size_t kRun = 256; // the open edit is decided per run of 256 links, in list order

// Merges two sorted lists; on equal keys the left list's link comes first.
DLT_LINK* merge(DLT_LINK* left, DLT_LINK* right, uint8_t by_edit) {
    DLT_LINK head{};
    DLT_LINK* tail = &head;
    while (left && right) {
        if (link_compare(left, right, by_edit)) {
            tail->next_link_ptr = right;
            right = right->next_link_ptr;
        } else {
            tail->next_link_ptr = left;
            left = left->next_link_ptr;
        }
        tail = tail->next_link_ptr;
    }
    tail->next_link_ptr = left ? left : right;
    return head.next_link_ptr;
}

} // namespace

bool link_compare(const DLT_LINK* a, const DLT_LINK* b, uint8_t by_edit) {
    if (by_edit) return a->edit_num > b->edit_num;
    if (a->file_offset != b->file_offset) return a->file_offset > b->file_offset;
    return a->edit_num > b->edit_num;
}

void link_list_sort(DLT_LINK** head, uint8_t by_edit) {
    if (!*head || dlt_is_reserved(*head)) return;

    // The open edit: within the last run that holds a link without FRAG_NO_COMMIT, the edit of the
    // greatest such link (the later one of equal keys).
    bool open = false;
    uint32_t open_edit = 0;
    const DLT_LINK* run_best = nullptr;
    size_t position = 0;
    for (const DLT_LINK* l = *head; l; l = l->next_link_ptr, ++position) {
        if (position % kRun == 0 && run_best) {
            open = true;
            open_edit = run_best->edit_num;
            run_best = nullptr;
        }
        if (!(l->link_type & FRAG_NO_COMMIT) && (!run_best || !link_compare(run_best, l, by_edit))) run_best = l;
    }
    if (run_best) {
        open = true;
        open_edit = run_best->edit_num;
    }

    // Bottom-up merge sort: bins[i] holds 2^i links, older links in higher bins.
    DLT_LINK* bins[64] = {};
    DLT_LINK* rest = *head;
    while (rest) {
        DLT_LINK* carry = rest;
        rest = rest->next_link_ptr;
        carry->next_link_ptr = nullptr;
        size_t i = 0;
        for (; bins[i]; ++i) {
            carry = merge(bins[i], carry, by_edit);
            bins[i] = nullptr;
        }
        bins[i] = carry;
    }
    DLT_LINK* sorted = nullptr;
    for (DLT_LINK* bin : bins) {
        if (bin) sorted = merge(bin, sorted, by_edit);
    }

    if (!by_edit && open) {
        DLT_LINK* kept = nullptr;
        DLT_LINK** kept_tail = &kept;
        DLT_LINK* moved = nullptr;
        DLT_LINK** moved_tail = &moved;
        for (DLT_LINK* l = sorted; l;) {
            DLT_LINK* next = l->next_link_ptr;
            l->next_link_ptr = nullptr;
            if (l->edit_num == open_edit) {
                *moved_tail = l;
                moved_tail = &l->next_link_ptr;
            } else {
                *kept_tail = l;
                kept_tail = &l->next_link_ptr;
            }
            l = next;
        }
        *kept_tail = moved;
        sorted = kept;
    }
    *head = sorted;
}
