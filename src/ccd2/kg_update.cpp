// kg camera update and SAL handlers: the register wrappers, the update that composes and uploads a
// program with its AFE block within the camera's step budget, and the handler table of SAL sensor type 5.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ccd2/families.h"
#include "ccd2/kg.h"
#include "core/camera.h"
#include "core/device.h"
#include "sal/sal.h"
#include "sal/sal_access.h"

namespace {

// Null for a null context or a handle without writer entries. An entry may be null too, so the
// wrappers below test both before they call.
const RegisterWriterSlots* writers(SAL_ctx_t* ctx) {
    return ctx ? nb_writers(ctx->device) : nullptr;
}

// The update tests several results simply for nonzero, so every transport code other than 0 is
// folded into the one SAL transfer error.
int status_of(int rc) {
    return rc == 0 ? kSalOk : kSalTransfer;
}

// Byte order is fixed here whatever the host's: 0x000FFFFF goes out as FF FF 0F 00.
void little_endian(uint32_t v, uint8_t* out) {
    for (int b = 0; b < 4; ++b)
        out[b] = static_cast<uint8_t>(v >> (8 * b));
}

// `count` TG pattern words from word index `first` of `work`, 32 a call, with control line 7 raised.
int upload_words(SAL_ctx_t* ctx, const tkgTWORK& work, int first, int count) {
    if (int rc = SAL_SetFPGARAMRegister(ctx, kNbLineLoad, 1)) return rc;
    for (int j = 0; j < count; j += kNbWordsPerCall) {
        // The last call is short when count is no multiple of 32: 70 words go as 32, 32 and 6.
        const int n = std::min(kNbWordsPerCall, count - j);
        uint8_t bytes[kNbWordsPerCall * 4];
        for (int k = 0; k < n; ++k)
            little_endian(work.words[first + j + k], bytes + 4 * k);
        // A 32-bit word takes two offsets, so word 40 lands at 0x400 + 80 = 0x450.
        const uint32_t offset = kNbPatternOffset + 2 * static_cast<uint32_t>(first + j);
        if (int rc = SAL_SetFPGARAM_TG(ctx, kNbTGBank, offset, bytes, 4 * static_cast<uint32_t>(n))) return rc;
    }
    return SAL_SetFPGARAMRegister(ctx, kNbLineLoad, 0);
}

// The program's steps from `stepAddr`, four a call; a run ends at the end of the step ring and the next
// one starts at step 0.
int upload_steps(SAL_ctx_t* ctx, tkgTWORK& w) {
    for (int j = 0; j < w.stepCount;) {
        const int at = w.stepAddr & (kKgStepRing - 1);
        // The smallest of the call limit, the steps left and the room before the ring's end. Five
        // steps starting two before the end go as 2, then 3 from step 0.
        const int n = std::min({kNbStepsPerCall, w.stepCount - j, kKgStepRing - at});
        uint8_t bytes[kNbStepsPerCall * 16];
        for (int s = 0; s < n; ++s)
            for (int k = 0; k < 4; ++k)
                little_endian(w.steps[j + s][k], bytes + 16 * s + 4 * k);
        // A step is four 32-bit words at two offsets each, hence 8 offsets and 16 bytes a step:
        // step 5 starts at offset 40.
        if (int rc =
                SAL_SetFPGARAM_TG(ctx, kNbTGBank, 8 * static_cast<uint32_t>(at), bytes, 16 * static_cast<uint32_t>(n)))
            return rc;
        // Moves on only after a successful write; the next program continues where this one ended.
        w.stepAddr = (at + n) & (kKgStepRing - 1);
        j += n;
    }
    return 0;
}

// Steps the camera still holds: those of the last `held` uploads.
int held_steps(const tkgTWORK& w, int held) {
    int steps = 0;
    // historyPos is the slot to be written next, so the latest upload is one before it. The mask
    // wraps negative indexes: with historyPos 1 and held 2, entries 0 and 15 are summed.
    for (int j = 1; j <= held && j <= kNbHistory; ++j)
        steps += w.history[(w.historyPos - j) & (kNbHistory - 1)];
    return steps;
}

// A readout cache slot whose words did not reach the camera must not match a later splice.
void forget_readout(tkgTWORK& w) {
    // The slot number and size index into words, so they are checked before the fill; nothing is
    // cleared when the last composition left no new words to send.
    if (!w.rdDirty || w.rdSlotWords <= 0 || w.rdSlot < 0 || w.rdSlot >= w.rdSlots) return;
    std::fill_n(&w.words[w.seqWords + w.rdSlot * w.rdSlotWords], w.rdSlotWords, 0u);
}

bool mode_usable(_CAMERA* c, const tXMODE& x) {
    return nb_ModeUsable(c, x.dwModeIndex);
}

} // namespace

// ---- Register wrappers ----

int SAL_SetFPGARAM_TG(SAL_ctx_t* ctx, uint32_t bank, uint32_t offset, const void* data, uint32_t length) {
    const RegisterWriterSlots* w = writers(ctx);
    if (!w || !w->FR18_Write) return kSalTransfer;
    return status_of(w->FR18_Write(ctx->device, bank, offset, length, data));
}

int SAL_SetFPGARAM_AR(SAL_ctx_t* ctx, uint32_t bank, uint32_t offset, const void* data, uint32_t length) {
    const RegisterWriterSlots* w = writers(ctx);
    if (!w || !w->FRAM_Write) return kSalTransfer;
    return status_of(w->FRAM_Write(ctx->device, bank, offset, length, data));
}

// No length is passed along, so the caller must supply a whole AFE packet.
int SAL_SetAFE(SAL_ctx_t* ctx, const uint8_t* packet) {
    const RegisterWriterSlots* w = writers(ctx);
    if (!w || !w->AFE_Write) return kSalTransfer;
    return status_of(w->AFE_Write(ctx->device, packet));
}

// Line and value are cut to 16 bits before they reach the writer.
int SAL_SetFPGARAMRegister(SAL_ctx_t* ctx, int line, int value) {
    const RegisterWriterSlots* w = writers(ctx);
    if (!w || !w->Bit_Write) return kSalTransfer;
    return status_of(w->Bit_Write(ctx->device, line & 0xFFFF, value & 0xFFFF));
}

int SAL_SetFPGARAM4Register(SAL_ctx_t* ctx, int field, int value) {
    const RegisterWriterSlots* w = writers(ctx);
    if (!w || !w->B4_Write) return kSalTransfer;
    return status_of(w->B4_Write(ctx->device, field & 0xFFFF, value & 0xFFFF));
}

// ---- The camera update ----

int SAL_KG_UpdateCamera(SAL_ctx_t* ctx) {
    if (!ctx || !ctx->camera) return kSalInvalid;
    _CAMERA* c = ctx->camera;
    tkgTWORK& W = *SAL_KG_GetTWORK(ctx, kNbUpload);
    const uint32_t m = SAL_GetActualTriggerMode(ctx);
    const bool triggered = m == 1 || m == 3;

    // A mode the text checks refused would overrun the splice or divide by a zero time: refused unsent.
    if (!mode_usable(c, c->XModeCurrent) || !mode_usable(c, c->XModePrevious) || W.rdSlots < 1) {
        TQ_LOG(2, "kg camera update: mode %u or %u cannot be composed\n", c->XModeCurrent.dwModeIndex,
               c->XModePrevious.dwModeIndex);
        return kSalInvalid;
    }
    // Asked before the first register write, so a busy camera keeps its program and a pending
    // reset stays pending.
    if (SAL_KG_isCameraBusy(ctx)) return kSalBusy;

    const bool reset = SAL_KG_isReset(ctx) != 0;
    // The camera's own count of programs it still holds, from its status block; it decides how
    // many history entries count against the step budget.
    int held = c->StatusBlock[0] & kKgHeldMask;
    if (reset) {
        if (SAL_SetFPGARAMRegister(ctx, kNbLineReset, 1) != kSalOk) {
            SAL_KG_SetReset(ctx);
            return kSalTransfer;
        }
        // With the TG held in reset, the readout slot, the history and the step address all start
        // over together. An old history entry left here would be charged to the budget later.
        W.rdSlot = W.historyPos = W.stepAddr = 0;
        memset(W.history, 0, sizeof W.history);
        held = 0; // the restart drops what the camera held
    }

    // Taken before the composition and the LoadAR call below, so that the upload loop can send
    // each slot afeSlot has moved past since.
    const int s = W.afeSlot;
    const int composed = triggered ? SAL_KG_CalculateTG_Trig(ctx, &W) : SAL_KG_CalculateTG(ctx, &W);
    if (composed != 0) {
        // The composition may already have spliced a readout into the cache before it was refused.
        forget_readout(W);
        if (reset) SAL_KG_SetReset(ctx); // the TG stays held: the next update restarts it
        return kSalInvalid;
    }
    // A program must not overwrite the steps of the programs the camera still holds.
    if (W.stepCount > kKgStepBudget - held_steps(W, held)) {
        TQ_LOG(2, "kg camera update: %d steps do not fit beside the %d programs the camera holds\n", W.stepCount, held);
        // No step or pattern word has been sent yet. The answer is busy rather than invalid
        // because the same program can fit once the camera holds fewer.
        forget_readout(W);
        if (reset) SAL_KG_SetReset(ctx);
        return kSalBusy;
    }
    SAL_KG_LoadAR(ctx, &W, 0);

    // A failed upload can leave part of a program in the camera, out of step with the positions
    // kept here. Requesting a reset makes the next update begin again from slot 0 and step 0.
    auto failed = [&](const char* what) {
        TQ_LOG(2, "kg camera update: %s failed; the next update restarts the TG\n", what);
        forget_readout(W);
        SAL_KG_SetReset(ctx);
        return kSalTransfer;
    };
    // Runs from the remembered slot up to, but not including, the present one, across the wrap:
    // from 15 to 1 it sends slots 15 and 0. Equal slots send nothing.
    for (int slot = s; slot != W.afeSlot; slot = (slot + 1) % kNbAfeSlots)
        if (SAL_SetFPGARAM_AR(ctx, kNbAfeBank, static_cast<uint32_t>(slot) * kNbAfeBytes, W.afe[slot], kNbAfeBytes))
            return failed("the AFE block upload");
    // Only the rdWords in use are sent, though each cache slot is rdSlotWords apart. They go ahead
    // of the steps that play them.
    if (W.rdDirty && upload_words(ctx, W, W.seqWords + W.rdSlotWords * W.rdSlot, W.rdWords) != kSalOk)
        return failed("the readout upload");
    // Slots are taken in turn, even when nothing was dirty. The check for rdSlots below 1 at the
    // top keeps this from dividing by zero.
    W.rdSlot = (W.rdSlot + 1) % W.rdSlots;
    // Must be set before the step upload, which copies the words out. The guard keeps an empty
    // program from indexing step -1.
    if (W.stepCount > 0) W.steps[W.stepCount - 1][3] |= kKgProgramEnd;
    if (upload_steps(ctx, W) != kSalOk) return failed("the step upload");
    // Entered only after all steps were sent, so held_steps counts complete uploads.
    W.history[W.historyPos & (kNbHistory - 1)] = W.stepCount;
    W.historyPos = (W.historyPos + 1) & (kNbHistory - 1);

    // The triggered branch sets the trigger field before it raises the arm line; the other branch
    // lowers both arm lines before it sets the field. After a failed write the rest are skipped.
    int armed;
    if (triggered) {
        armed = SAL_SetFPGARAM4Register(ctx, kNbFieldTrigger, 6);
        if (armed == kSalOk) armed = SAL_SetFPGARAMRegister(ctx, kNbLineArm, 1);
    } else {
        armed = SAL_SetFPGARAMRegister(ctx, kNbLineArm2, 0);
        if (armed == kSalOk) armed = SAL_SetFPGARAMRegister(ctx, kNbLineArm, 0);
        if (armed == kSalOk) armed = SAL_SetFPGARAM4Register(ctx, kNbFieldTrigger, 10);
    }
    if (armed != kSalOk) {
        // The program is already uploaded and in the history, so the readout cache is kept. A
        // reset that was pending has not been cleared and is still requested.
        TQ_LOG(2, "kg camera update: arming the trigger failed\n");
        return kSalTransfer;
    }
    if (reset) {
        // The TG is released last, with the program loaded and the trigger set. The request is
        // cleared first because failed() raises it again if the release does not get through.
        SAL_KG_ClearReset(ctx);
        if (SAL_SetFPGARAMRegister(ctx, kNbLineReset, 0) != kSalOk) return failed("releasing the TG reset");
    }
    return kSalOk;
}

// ---- Handlers ----

int SAL_KG_Initialize(SAL_ctx_t*) {
    return kSalOk;
}

int SAL_KG_EnableSensor(SAL_ctx_t* ctx) {
    SAL_SetFPGARegister(ctx, kKgFpgaReg96, 0); // result ignored
    // The TG is held in reset while the pattern words are written. The writes here do not lower
    // the line; SAL_KG_UpdateCamera does so at the end of an update that found a reset pending.
    if (int rc = SAL_SetFPGARAMRegister(ctx, kNbLineReset, 1)) return rc;
    // getTWORK_Number answers -1 for a name the parsed text lacks, so the shutter line is raised
    // only when NCR is nonzero and there is no "SHT" sequence.
    const bool single = SAL_KG_GetNCR(ctx) != 0 && getTWORK_Number(SAL_KG_GetTWORK(ctx, kNbParsed), "SHT") < 0;
    if (int rc = SAL_SetFPGARAMRegister(ctx, kNbLineShutter, single ? 1 : 0)) return rc;
    const tkgTWORK& up = *SAL_KG_GetTWORK(ctx, kNbUpload);
    // Sends the words of the named sequences only; the readout cache behind them goes up with the
    // updates. The clamp keeps the count inside the 512-word array.
    if (int rc = upload_words(ctx, up, 0, std::clamp(up.seqWords, 0, kNbWords))) return rc;
    if (int rc = SAL_SetFPGARAMRegister(ctx, kNbLineClear, 0)) return rc;
    return kg_afeInit(ctx);
}

int SAL_KG_DisableSensor(SAL_ctx_t* ctx) {
    return SAL_SetFPGARAMRegister(ctx, kNbLineReset, 1);
}

int SAL_KG_ResetSensor(SAL_ctx_t* ctx) {
    if (int rc = SAL_SetFPGARAMRegister(ctx, kNbLineReset, 1)) return rc;
    return SAL_SetFPGARAMRegister(ctx, kNbLineReset, 0);
}

// The link is started before the FPGA stream, and stopping goes the other way round. Only the
// second call's result is returned in each.
int SAL_KG_StartStreaming(SAL_ctx_t* ctx) {
    SAL_FX3StartStreaming(ctx); // result ignored
    return SAL_SetFPGARegister(ctx, kKgFpgaStream, kKgStreamOn);
}

int SAL_KG_StopStreaming(SAL_ctx_t* ctx) {
    SAL_SetFPGARegister(ctx, kKgFpgaStream, 0); // result ignored
    return SAL_FX3StopStreaming(ctx);
}

// Nothing is sent to the camera here or in the stop below.
int SAL_KG_StartAcquisition(SAL_ctx_t*) {
    return kSalOk;
}

int SAL_KG_StopAcquisition(SAL_ctx_t*) {
    return kSalOk;
}

// The setters share this pattern: an Update call takes in the setting, then the whole program is
// composed and uploaded again. The answer is the upload's, so kSalBusy can come back from any of
// them.
int SAL_KG_SetExposure(SAL_ctx_t* ctx, uint32_t us) {
    SAL_KG_UpdateExposure(ctx, us);
    return SAL_KG_UpdateCamera(ctx);
}

// The gain argument is not read; UpdateGain gets only the context. The offset, size and
// downsampling setters work the same way.
int SAL_KG_SetGain(SAL_ctx_t* ctx, float) {
    SAL_KG_UpdateGain(ctx);
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_SetDataRate_Bps(SAL_ctx_t* ctx, uint8_t, uint64_t) {
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_SoftwareTrigger(SAL_ctx_t* ctx, int value) {
    const uint32_t selector = SAL_GetActualTriggerSelector(ctx);
    // Tested before the value, so even a 0 is refused in this combination.
    if ((selector == 1 || selector == 3) && SAL_GetActualTriggerMode(ctx) == 3) return kSalNotSupported;
    if (value == 0) return kSalOk;
    uint16_t reg = 0;
    // A failed read counts as not ready, so the caller sees busy and no trigger is written.
    if (SAL_GetFPGARegister(ctx, kKgFpgaTrigger, &reg) != kSalOk) reg = 0;
    if (!(reg & kKgTriggerReady)) return kSalBusy;
    return SAL_SetFPGARegister(ctx, kKgFpgaTrigger, 1);
}

int SAL_KG_SetOffsetX(SAL_ctx_t* ctx, uint32_t) {
    SAL_KG_UpdateOffsetX(ctx);
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_SetOffsetY(SAL_ctx_t* ctx, uint32_t) {
    SAL_KG_UpdateOffsetY(ctx);
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_SetWidth(SAL_ctx_t* ctx, uint32_t) {
    SAL_KG_UpdateWidth(ctx);
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_SetHeight(SAL_ctx_t* ctx, uint32_t) {
    SAL_KG_UpdateHeight(ctx);
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_SetDefaultBlackShift(SAL_ctx_t*) {
    return kSalOk;
}

int SAL_KG_SetSensorSpecificStuff(SAL_ctx_t*) {
    return kSalOk;
}

int SAL_KG_SetDownsampling(SAL_ctx_t* ctx, const uint8_t*) {
    SAL_KG_UpdateDownsampling(ctx);
    return SAL_KG_UpdateCamera(ctx);
}

// Only answers whether the depth is accepted: 8 and 16 are, 12 is not. No register or mode
// changes.
int SAL_KG_SetPixelBitDepth(SAL_ctx_t*, int bits) {
    return bits == 8 || bits == 16 ? kSalOk : kSalInvalid;
}

int SAL_KG_UpdateCameraSettings(SAL_ctx_t* ctx) {
    return SAL_KG_UpdateCamera(ctx);
}

int SAL_KG_GetFPS(SAL_ctx_t* ctx, float* fps, float* fpsMax) {
    if (!ctx || !ctx->camera || !fps || !fpsMax) return kSalInvalid;
    // The rates come from the upload area's frame times in seconds: 0.04 in frameTime[1] gives 25
    // frames per second, and frameTime[0] gives the maximum.
    const tkgTWORK& up = *SAL_KG_GetTWORK(ctx, kNbUpload);
    // No composition yet (or a frame of no time): no rate rather than an infinite one.
    auto rate = [](float t) { return t > 0.0f ? 1.0f / t : 0.0f; };
    *fps = rate(up.frameTime[1]);
    *fpsMax = rate(up.frameTime[0]);
    return kSalOk;
}

// Sets only the entries listed; other fields of the table keep what the caller put there.
void SAL_Fill_Handlers_KG(SAL_Handlers* h) {
    if (!h) return;
    h->Initialize = SAL_KG_Initialize;
    h->EnableSensor = SAL_KG_EnableSensor;
    h->DisableSensor = SAL_KG_DisableSensor;
    h->ResetSensor = SAL_KG_ResetSensor;
    h->StartStreaming = SAL_KG_StartStreaming;
    h->StopStreaming = SAL_KG_StopStreaming;
    h->StartAcquisition = SAL_KG_StartAcquisition;
    h->StopAcquisition = SAL_KG_StopAcquisition;
    h->SetExposure = SAL_KG_SetExposure;
    h->SetGain = SAL_KG_SetGain;
    h->SetDataRate_Bps = SAL_KG_SetDataRate_Bps;
    h->SoftwareTrigger = SAL_KG_SoftwareTrigger;
    h->SetOffsetX = SAL_KG_SetOffsetX;
    h->SetOffsetY = SAL_KG_SetOffsetY;
    h->SetWidth = SAL_KG_SetWidth;
    h->SetHeight = SAL_KG_SetHeight;
    h->SetDefaultBlackShift = SAL_KG_SetDefaultBlackShift;
    h->SetSensorSpecificStuff = SAL_KG_SetSensorSpecificStuff;
    h->SetDownsampling = SAL_KG_SetDownsampling;
    h->SetPixelBitDepth = SAL_KG_SetPixelBitDepth;
    h->UpdateCameraSettings = SAL_KG_UpdateCameraSettings;
    h->GetFPS = SAL_KG_GetFPS;
}
