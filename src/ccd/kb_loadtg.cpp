// kb timing-program upload: queued requests into the applied-mode ring, their AFE blocks and
// step programs into the camera within the step RAM budget, the trigger input set up for armed
// programs, and completion reported to the mode requests.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ccd/kb.h"
#include "ccd/kb_mode.h"
#include "core/context.h"

namespace {

constexpr uint32_t kModeWaitMs = 5;
constexpr int kMaxPending = 15;      // programs the camera holds at once
constexpr int64_t kStepBudget = 255; // step RAM entries, less one
constexpr int kStepsPerWrite = 4;
constexpr uint8_t kPendingMask = 0x0F; // status byte 0: uploaded programs not yet consumed

// Control bytes that set up the trigger input: line bytes and field-0 bytes.
constexpr uint8_t kLine4 = 4, kLine5 = 5;
constexpr uint8_t kField0 = 0x10;

// The polarity matters only in mode 1, where the field-0 byte is 0x12 for negative and 0x16
// otherwise.
void set_up_trigger(_DEVICE* h, uint32_t trigger_mode, bool negative) {
    switch (trigger_mode) {
    case 1:
        kb_control(h, kField0 | (negative ? 2 : 6));
        kb_control(h, kLine4 | kLineHigh);
        break;
    case 3:
        kb_control(h, kLine4);
        kb_control(h, kField0 | 3);
        break;
    case 4:
        kb_control(h, kLine5);
        kb_control(h, kField0 | 10);
        kb_control(h, kLine4 | kLineHigh);
        break;
    default:
        kb_control(h, kLine5);
        kb_control(h, kLine4);
        kb_control(h, kField0 | 10);
        break;
    }
}

// One request fewer to wait for; the last one sets the mode-applied event.
void count_applied(_CAMERA* camera, CameraLocal* local) {
    // The guard keeps the count from dropping below 0 when more programs are applied than were
    // waited for.
    if (camera->lastSetMode != 0) {
        --camera->lastSetMode;
        if (camera->lastSetMode == 0 && local->set_mode_complete) SetEvent(local->set_mode_complete);
    }
    TQ_LOG(2, "lastSetMode %d\r\n", static_cast<int>(camera->lastSetMode));
}

// Sends the steps in groups of up to four, each word lowest byte first, and moves iStepPos on
// modulo 256. Ten steps from position 250 go out as 4, 4 and 2 and leave the position at 4. Write
// results are ORed, so nonzero means that at least one write failed.
int upload_steps(_DEVICE* h, tTWORK& tw) {
    int result = 0;
    for (int j = 0; j < tw.pc; j += kStepsPerWrite) {
        const int count = std::min(kStepsPerWrite, tw.pc - j);
        uint8_t bytes[kStepsPerWrite * 16];
        for (int s = 0; s < count; ++s)
            for (int w = 0; w < 4; ++w)
                for (int b = 0; b < 4; ++b)
                    bytes[16 * s + 4 * w + b] = static_cast<uint8_t>(tw.Steps[j + s][w] >> (8 * b));
        const uint32_t position = static_cast<uint32_t>(tw.iStepPos) & 0xFF;
        result |= kb_write_block(h, kKbTGRam + position * 8, static_cast<uint32_t>(count * 16), bytes);
        tw.iStepPos = static_cast<int32_t>((position + static_cast<uint32_t>(count)) & 0xFF);
    }
    return result;
}

} // namespace

int kb_LoadTG(_DEVICE* h, _CAMERA* camera) {
    TQ_LOG(2, "LoadTG \r\n");
    // While bSequence is set nothing is uploaded, and queued requests stay where they are.
    if (std::atomic_ref<uint32_t>(camera->bSequence).load()) {
        TQ_LOG(2, "LoadTG bSequence\r\n");
        return KV_SUCCESS;
    }
    // Read into a local first, so a failed read leaves the last good StatusBlock in place.
    uint8_t status[kKbStatusBytes];
    if (int rc = kb_read_block(h, kKbStatus, kKbStatusBytes, status)) {
        TQ_LOG(2, "LoadTG camera status\r\n");
        return rc;
    }
    memcpy(camera->StatusBlock, status, kKbStatusBytes);
    CameraLocal* local = camera_local(h);
    // A cheap look without the lock; the list is tested again once the lock is held, since it may
    // have emptied in between.
    if (!local || !std::atomic_ref<tXMODE*>(local->mode_list).load(std::memory_order_acquire)) {
        TQ_LOG(2, "LoadTG pX == NULL\r\n");
        return KV_SUCCESS;
    }
    ModeLock lock(h, camera, kModeWaitMs, "LoadTG KV77_TIMEOUT\r\n", 2);
    if (!lock.held()) return lock.status();
    tXMODE** head = &local->mode_list;
    if (!*head) return KV_SUCCESS;

    tTWORK& tw = camera->twLoad;
    int result = 0;
    // A restart holds the timing generator in reset and refills the step RAM from position 0.
    const bool restart = (*head)->bModeChanged != 0;
    if (restart) {
        kb_control(h, kLineTGRestart | kLineHigh);
        tw.iHist = 0;
        tw.iStepPos = 0;
        memset(tw.dwHist, 0, sizeof tw.dwHist);
        // The reset discards the programs still in step RAM, so none count as pending and the
        // whole budget is free.
        camera->StatusBlock[0] &= static_cast<uint8_t>(~kPendingMask);
    }
    const int pending = camera->StatusBlock[0] & kPendingMask;
    // The programs not yet consumed are the newest in the history, and their lengths are taken off
    // the budget. Two pending programs of 40 and 60 steps leave 155. The mask wraps the index, so
    // from iHist 0 the newest entry is 15.
    int64_t budget = kStepBudget;
    for (int j = 1; j <= pending; ++j)
        budget -= tw.dwHist[(tw.iHist - j) & 15];

    for (int programs = pending; programs < kMaxPending && *head;) {
        tXMODE* request = *head;
        const uint32_t slot = camera->iXModeRing & 0xFF;
        tXMODE& entry = camera->XModeRing[slot];
        // The slot is claimed only when iXModeRing advances at the end of the loop, so a request
        // that is dropped or does not fit leaves it for the next one.
        entry = *request;
        entry.bySlot = static_cast<uint8_t>(slot);
        const int afe_slot = tw.iAfeSlot & (kAfeRingSlots - 1);
        tw.iAfeSlot = afe_slot;
        const bool restarts = request->bModeChanged != 0;
        // After a restart there is no running program to continue from, so the entry stands in as
        // its own predecessor. Otherwise it is the slot before, 255 for slot 0.
        tXMODE* old = restarts ? &entry : &camera->XModeRing[(slot - 1) & 0xFF];
        kb::SetMode2Device(h, camera, old, &entry, tw, 1);
        request->bModeChanged = 0;
        camera->bModeChanged = 0;

        if (tw.bOverflow) {
            // Refused whole: nothing of it reaches the camera, and whoever waits for it is released.
            TQ_LOG(2, "LoadTG mode %u dropped: %s\r\n", entry.dwModeIndex, kb::overflow_reason(tw));
            tw.iAfeSlot = afe_slot;
            entry.iSeq = -1;
            xmRem(camera, head);
            // The restart still has to happen, so its flag passes to the next request, or to the
            // camera if the queue is now empty.
            if (restarts) {
                if (*head)
                    (*head)->bModeChanged = 1;
                else
                    camera->bModeChanged = 1;
            }
            count_applied(camera, local);
            continue;
        }
        // A program must be shorter than the remaining budget: with 155 left, 154 steps fit and
        // 155 do not. The request stays queued and is composed again on a later call, so the AFE
        // slot is put back.
        if (tw.pc >= budget) {
            tw.iAfeSlot = afe_slot;
            TQ_LOG(2, "LoadTG T.pc >= m\r\n");
            break;
        }
        // A request with a repeat count is only unlinked, without going through xmRem. The release
        // store pairs with the acquire load made before the lock.
        if (entry.dwTrigRepeat == 0)
            xmRem(camera, head);
        else
            std::atomic_ref<tXMODE*>(*head).store(request->pNext, std::memory_order_release);

        // Writes just the AFE blocks this program added, wrapping at the end of the ring, before
        // the steps are sent.
        for (int s = afe_slot; s != tw.iAfeSlot; s = (s + 1) % kAfeRingSlots)
            result |=
                kb_write_block(h, kKbAfeRam + static_cast<uint32_t>(s) * kAfeBlockBytes, kAfeBlockBytes, tw.AfeRing[s]);
        // The end mark must be in the last step before the upload; an empty program has no step to
        // mark.
        if (tw.pc > 0) tw.Steps[tw.pc - 1][3] |= kStepProgramEnd;
        tw.dwHist[tw.iHist & 15] = tw.pc;
        tw.iHist = (tw.iHist + 1) & 15;
        budget -= tw.pc;
        result |= upload_steps(h, tw);

        // The trigger input is set up again only when mode or polarity differs from the last
        // setup; entries at or below kPhaseTriggered leave it alone.
        if (entry.dwTrigPhase > kPhaseTriggered &&
            (entry.dwTriggerMode != tw.dwLastTrigMode || entry.bTriggerNeg != tw.dwLastTrigNeg)) {
            tw.dwLastTrigMode = entry.dwTriggerMode;
            tw.dwLastTrigNeg = entry.bTriggerNeg;
            set_up_trigger(h, entry.dwTriggerMode, entry.bTriggerNeg != 0);
        }
        count_applied(camera, local);
        camera->iXModeRing = (slot + 1) & 0xFF;
        ++programs;
    }
    // The generator is released only after the loop has filled the RAM; no return lies between
    // raising the line and this point.
    if (restart) kb_control(h, kLineTGRestart);
    TQ_LOG(2, "LoadTG exit\r\n");
    return result;
}
