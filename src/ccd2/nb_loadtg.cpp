// nb TG program upload on the status thread: queued requests composed on the upload area, their AFE
// blocks, readout words and steps written within the camera's step budget, the trigger armed, and the
// waiting mode request released once everything it queued is in the camera.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ccd/kb_mode.h"
#include "ccd2/nb.h"
#include "core/context.h"

namespace {

// Kept short for the status thread: when the lock is not obtained, the requests simply stay in the
// list.
constexpr uint32_t kLoadWaitMs = 10;
constexpr int kMaxHeld = 15;     // programs the camera holds at once
constexpr int kStepBudget = 255; // TG step RAM entries, less one
constexpr int kStepRing = 256;
constexpr uint8_t kHeldMask = 0x0F; // status byte 0: uploaded programs not yet taken up
constexpr uint32_t kProgramEnd = 0x20000;

// Only the low five bits choose the case, so 0x21 is armed like 1. The second word matters in case
// 1 alone, where 0 writes 6 and other values write 2. Return codes are ORed together: non-zero
// means that some write failed, not which one.
int arm_trigger(_DEVICE* h, const RegisterWriterSlots* w, uint32_t trigger, uint32_t second) {
    int rc = 0;
    switch (trigger & 0x1F) {
    case 1:
        // Here and in case 4 the field is written before the arm line goes up, so the line rises
        // with the new trigger value in place.
        rc |= w->B4_Write(h, kNbFieldTrigger, second == 0 ? 6 : 2);
        rc |= w->Bit_Write(h, kNbLineArm, 1);
        break;
    case 3:
        rc |= w->Bit_Write(h, kNbLineArm, 0);
        rc |= w->B4_Write(h, kNbFieldTrigger, 3);
        break;
    case 4:
        rc |= w->Bit_Write(h, kNbLineArm2, 0);
        rc |= w->B4_Write(h, kNbFieldTrigger, 10);
        rc |= w->Bit_Write(h, kNbLineArm, 1);
        break;
    default:
        rc |= w->Bit_Write(h, kNbLineArm2, 0);
        rc |= w->Bit_Write(h, kNbLineArm, 0);
        rc |= w->B4_Write(h, kNbFieldTrigger, 10);
        break;
    }
    return rc;
}

void little_endian(uint32_t v, uint8_t* out) {
    for (int b = 0; b < 4; ++b)
        out[b] = static_cast<uint8_t>(v >> (8 * b));
}

// The readout pair's words into their cache slot, 32 words a call, with line 7 raised meanwhile.
int upload_readout(_DEVICE* h, const RegisterWriterSlots* w, const tnbTWORK& up) {
    int rc = w->Bit_Write(h, kNbLineLoad, 1);
    // The cache slots follow the fixed pattern words. With seqWords at 1000 and slots of 64 words,
    // slot 2 starts at word 1128.
    const int first = up.seqWords + up.rdSlot * up.rdSlotWords;
    for (int j = 0; j < up.rdWords && rc == 0; j += kNbWordsPerCall) {
        const int n = std::min(kNbWordsPerCall, up.rdWords - j);
        uint8_t bytes[kNbWordsPerCall * 4];
        for (int k = 0; k < n; ++k)
            little_endian(up.words[first + j + k], bytes + 4 * k);
        rc |= w->FR18_Write(h, kNbTGBank, kNbPatternOffset + 2 * static_cast<uint32_t>(first + j), 4 * n, bytes);
    }
    // Reached after a failed write too, so the load line does not stay raised.
    rc |= w->Bit_Write(h, kNbLineLoad, 0);
    return rc;
}

// The program's steps from `stepAddr`, four a call; a run never crosses the end of the step ring.
int upload_steps(_DEVICE* h, const RegisterWriterSlots* w, tnbTWORK& up) {
    int rc = 0;
    for (int j = 0; j < up.stepCount && rc == 0;) {
        const int at = up.stepAddr & (kStepRing - 1);
        // From step address 254, ten steps go out as two, then four and four from address 0. Each
        // step is four words, 16 bytes, and takes 8 address units.
        const int n = std::min({kNbStepsPerCall, up.stepCount - j, kStepRing - at});
        uint8_t bytes[kNbStepsPerCall * 16];
        for (int s = 0; s < n; ++s)
            for (int k = 0; k < 4; ++k)
                little_endian(up.steps[j + s][k], bytes + 16 * s + 4 * k);
        rc |= w->FR18_Write(h, kNbTGBank, static_cast<uint32_t>(at) * 8, 16 * n, bytes);
        // The position moves with each call, even one that failed, which is why nb_LoadTG saves it
        // beforehand and puts it back on an error.
        up.stepAddr = (at + n) & (kStepRing - 1);
        j += n;
    }
    return rc;
}

} // namespace

// Each call refreshes the status block first, then looks at the list head without the lock, so an
// idle round costs no locking. Under the lock it composes requests from the head and uploads them
// until the list is empty, fifteen programs are held, the step budget is used up or a write fails.
int nb_LoadTG(_DEVICE* h, _CAMERA* camera) {
    const RegisterWriterSlots* w = nb_writers(h);
    if (!w || !w->M51_Read || !w->FR18_Write) return KV_ERR_NOT_SUPPORTED;
    uint8_t status[kNbStatusBytes];
    if (int rc = w->M51_Read(h, kNbStatusAddress, kNbStatusBytes, status)) return rc;
    memcpy(camera->StatusBlock, status, kNbStatusBytes);
    CameraLocal* local = camera_local(h);
    if (!local || !std::atomic_ref<tXMODE*>(local->mode_list).load(std::memory_order_acquire)) return KV_SUCCESS;
    ModeLock lock(h, camera, kLoadWaitMs, "LoadTG KV77_TIMEOUT\r\n", 2);
    if (!lock.held()) return lock.status();
    tXMODE** head = &local->mode_list;
    // Looked at again under the lock, because the list may have been emptied since the unlocked
    // look.
    if (!*head) return KV_SUCCESS;

    NbState* nb = nb_state(camera);
    tnbTWORK& up = nb->work[kNbUpload];
    // The slot number is later taken modulo rdSlots, so a count of 0 must not get past this line.
    if (up.rdSlots < 1) return kNbErrText;
    int result = 0;
    const bool restart = (*head)->bModeChanged != 0;
    // After a reset the earlier programs no longer count. Ring positions and step history go back
    // to zero, and the held count is masked out of the status copy, so that the budget below
    // starts at its full 255.
    if (restart) {
        result |= w->Bit_Write(h, kNbLineReset, 1);
        up.rdSlot = up.historyPos = up.stepAddr = 0;
        memset(up.history, 0, sizeof up.history);
        camera->StatusBlock[0] &= static_cast<uint8_t>(~kHeldMask);
    }
    const int held = camera->StatusBlock[0] & kHeldMask;
    int budget = kStepBudget;
    // Steps of programs still held occupy the ring. Two held programs of 40 and 60 steps leave 255
    // - 100 = 155. The mask wraps a negative index to the end of the history, which needs
    // kNbHistory to be a power of two.
    for (int j = 1; j <= held; ++j)
        budget -= up.history[(up.historyPos - j) & (kNbHistory - 1)];

    for (int i = held; i < kMaxHeld && *head && result == 0; ++i) {
        tXMODE* request = *head;
        const uint32_t slot = camera->iXModeRing & 0xFF;
        tXMODE& entry = camera->XModeRing[slot];
        entry = *request;
        entry.bySlot = static_cast<uint8_t>(slot);
        // Composition appends AFE blocks and moves afeSlot on; the old value marks where the new
        // blocks begin and is restored when the program is not sent.
        const int afe_from = up.afeSlot;
        // After a restart there is no preceding program, so the entry is paired with itself.
        // Otherwise the previous ring slot is used, with slot 0 wrapping to 255.
        tXMODE* previous = request->bModeChanged ? &entry : &camera->XModeRing[(slot - 1) & 0xFF];
        if (SetMode2Device(h, camera, previous, &entry, &up, 1) != KV_SUCCESS) {
            // Refused whole (the text or the request changed under it): dropped, its waiter released.
            TQ_LOG(2, "LoadTG mode %u dropped: its program cannot be composed\r\n", entry.dwModeIndex);
            up.afeSlot = afe_from;
            entry.iSeq = -1;
            const bool restarts = request->bModeChanged != 0;
            xmRem(camera, head);
            // The restart mark would be lost with the dropped request, so the next one inherits it
            // and is likewise paired with itself.
            if (restarts && *head) (*head)->bModeChanged = 1;
            if (camera->lastSetMode != 0 && --camera->lastSetMode == 0 && local->set_mode_complete)
                SetEvent(local->set_mode_complete);
            continue;
        }
        // A program that exactly equals the remaining budget waits as well. New readout words go
        // up only when i is 0, that is with no program held and none loaded earlier in this round.
        // The request stays at the head for a later call.
        if (up.stepCount >= budget || (up.rdDirty && i > 0)) {
            up.afeSlot = afe_from;
            // Composition has already put the new words into this slot of the work area. Left
            // there, the next attempt would find them as a match, clear rdDirty and skip an upload
            // that never took place.
            if (up.rdDirty) std::fill_n(&up.words[up.seqWords + up.rdSlot * up.rdSlotWords], up.rdSlotWords, 0u);
            break;
        }

        // Uploads; on a failure nothing of the bookkeeping moves and the request stays at the head,
        // marked to restart the TG, so the next round sends it again from a clean state.
        const int saved_step_addr = up.stepAddr;
        int rc = 0;
        for (int s = afe_from; s != up.afeSlot && rc == 0; s = (s + 1) % kNbAfeSlots)
            rc |= w->FRAM_Write(h, kNbAfeBank, static_cast<uint32_t>(s) * kNbAfeBytes, kNbAfeBytes, up.afe[s]);
        if (rc == 0 && up.rdDirty) rc |= upload_readout(h, w, up);
        // The end mark goes into the last step's fourth word before upload_steps turns the steps
        // into bytes. The test keeps an empty program from indexing step -1.
        if (up.stepCount > 0) up.steps[up.stepCount - 1][3] |= kProgramEnd;
        if (rc == 0) rc |= upload_steps(h, w, up);
        if (rc != 0) {
            up.afeSlot = afe_from;
            up.stepAddr = saved_step_addr;
            request->bModeChanged = 1;
            if (up.rdDirty) std::fill_n(&up.words[up.seqWords + up.rdSlot * up.rdSlotWords], up.rdSlotWords, 0u);
            TQ_LOG(2, "LoadTG upload failed (%d): mode %u resent after a TG restart\r\n", rc, entry.dwModeIndex);
            result |= rc;
            break;
        }
        // Moving on after each upload makes the next new readout pair overwrite another slot,
        // unless a match selects one. With four slots, 3 is followed by 0.
        up.rdSlot = (up.rdSlot + 1) % up.rdSlots;
        up.history[up.historyPos & (kNbHistory - 1)] = up.stepCount;
        up.historyPos = (up.historyPos + 1) & (kNbHistory - 1);
        budget -= up.stepCount;

        request->bModeChanged = 0;
        camera->bModeChanged = 0;
        request->iNbSeq += (up.armedTrigger & 0x20) ? 2 : 1;
        // A repeating request stays in the list and only the head moves on, which is how the two
        // requests queued by nb_SetMode take turns. Other requests are removed once loaded.
        if (entry.dwTrigRepeat)
            std::atomic_ref<tXMODE*>(*head).store(request->pNext, std::memory_order_release);
        else
            xmRem(camera, head);

        if (CameraFtbl* t = family_table(h); t && t->PostFeatureSet) t->PostFeatureSet(h, camera);
        if (entry.dwTriggerMode != static_cast<uint32_t>(up.armedTrigger) ||
            entry.bTriggerNeg != static_cast<uint32_t>(up.armedTrigger2)) {
            up.armedTrigger = static_cast<int32_t>(entry.dwTriggerMode);
            up.armedTrigger2 = static_cast<int32_t>(entry.bTriggerNeg);
            result |= arm_trigger(h, w, entry.dwTriggerMode, entry.bTriggerNeg);
        }
        // Counts requests not yet loaded; the waiter is released when the last one is in. The test
        // for 0 keeps the counter from going below it, since repeating requests come through here
        // again and again.
        if (camera->lastSetMode != 0 && --camera->lastSetMode == 0 && local->set_mode_complete)
            SetEvent(local->set_mode_complete);
        TQ_LOG(2, "lastSetMode %d\r\n", static_cast<int>(camera->lastSetMode));
        // Only an uploaded program uses up its ring slot. After a drop, a wait or a failure the
        // same slot is filled again.
        camera->iXModeRing = (slot + 1) & 0xFF;
    }
    // The loop has no return in it, so the reset raised for a restart is always lowered here, also
    // after a failed upload.
    if (restart) result |= w->Bit_Write(h, kNbLineReset, 0);
    return result;
}
