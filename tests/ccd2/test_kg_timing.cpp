// kg timing description and accessors: G814 read and checked (every mode usable and composable, the
// lint), the sequence lookups, every accessor against fields the test wrote, the updaters and the reset,
// substrate and busy tests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ccd/timing_text_lint.h"
#include "kg_context.h"
#include "kg_fixture.h"

namespace kgtest {
namespace {

using KgText = KgContext;

TEST_F(KgText, G814ReadsWithEveryModeUsableComposableAndItsLinkBandwidth) {
    const std::string text = g814();
    ASSERT_FALSE(text.empty()) << "G814.TM is resource 4";
    camera_->iBusSpeed = kKgBusSpeed;
    // Reset, parse and check run in this order on the same camera. They are asserted because the
    // loops below index the modes that the parse filled.
    ASSERT_EQ(kg_InitCCDparams(nullptr, camera_), 0);
    EXPECT_EQ(camera_->iBusSpeed, kKgBusSpeed) << "the reset leaves the link bandwidth";
    ASSERT_EQ(kg_ParseCCDparams(nullptr, camera_, text.c_str()), 0);
    ASSERT_EQ(kg_CheckCCDparams(nullptr, camera_), 0);
    EXPECT_EQ(camera_->iBusSpeed, 3600);
    ASSERT_EQ(camera_->ModeCnt, 4);
    const int ch_rev[4] = {0x00, 0x40, 0x80, 0x00};
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(nb_ModeUsable(camera_, static_cast<uint32_t>(m)));
        EXPECT_EQ(camera_->modes[m].CH_REV, ch_rev[m]);
        EXPECT_EQ(camera_->modes[m].effSkpX, camera_->modes[m].dwBinX);
        // Copy 0 holds the new mode m and copy 1 the previous mode p, which makes 16 pairs,
        // including a mode followed by itself.
        EXPECT_EQ(camera_->modes[m].effSkpY, camera_->modes[m].dwBinY);
        // Both programs compose, as a mode change from every mode.
        for (int p = 0; p < 4; ++p) {
            tXMODE& x = copy0();
            x = tXMODE{};
            x.mode = camera_->modes[m];
            x.dwModeIndex = static_cast<uint32_t>(m);
            // Both size getters read copy 0's mode, so the mode has to be stored before these two
            // lines. Called earlier, they would add up the fields of a zeroed mode.
            x.dwOutWidth = static_cast<uint32_t>(SAL_KG_GetfullresCX(&ctx_, 0));
            x.dwOutLines = static_cast<uint32_t>(SAL_KG_GetfullresCY(&ctx_, 0));
            x.dExposure = 0.02;
            x.dVsub = x.mode.Vsub[0];
            // Copy 1 starts as a full duplicate and then gets another mode, so exposure and dVsub
            // are equal in both copies and the pair differs by its mode alone.
            copy1() = x;
            copy1().mode = camera_->modes[p];
            EXPECT_EQ(SAL_KG_CalculateTG(&ctx_, &up()), 0) << p;
            // Read before the trigger program is composed into the same work area.
            EXPECT_GT(up().frameTime[1], 0.0f);
            EXPECT_EQ(SAL_KG_CalculateTG_Trig(&ctx_, &up()), 0) << p;
        }
    }
    // The work area still holds the last composition of the loops: mode 3 coming from mode 3, with
    // the trigger program.
    EXPECT_GE(up().rdSlots, 2);
    EXPECT_EQ(getTWORK_Number(SAL_KG_GetTWORK(&ctx_, 0), "SHT") >= 0, true);
    EXPECT_EQ(camera_->NCR, 1);

    // The lint; the link carries bits 0-17 of a word, so levels stay below bit 18 but in end words.
    const auto seqs = textlint::sequences(textlint::rows_of(text));
    // Adds up the words of all sequences for the limit of 512. End words count here as well,
    // although they are excused from the bit check: 0x20000 passes that check, 0x40000 would fail
    // it.
    size_t words = 0;
    for (const textlint::Sequence& s : seqs) {
        words += s.w.size();
        for (uint32_t w : s.w)
            if (w != textlint::kEndWord) {
                EXPECT_EQ(w & ~0x3FFFFu, 0u) << s.name;
            }
    }
    EXPECT_LE(words, 512u);

    // A text without a bandwidth row keeps the link's.
    camera_->iBusSpeed = 1234;
    // 1234 differs from the 3600 that G814 left, so finding it at the end shows that neither the
    // reset nor the parse replaced it.
    ASSERT_EQ(kg_InitCCDparams(nullptr, camera_), 0);
    ASSERT_EQ(kg_ParseCCDparams(nullptr, camera_, kSmallText), 0);
    EXPECT_EQ(camera_->iBusSpeed, 1234);
}

TEST_F(KgText, SequenceLookups) {
    tkgTWORK& w = up();
    w.tgFreq = 13e6;
    // The lookup is case sensitive: HSWP is found at index 4, while hswp counts as unknown and
    // gives -1.
    EXPECT_EQ(getTWORK_Number(&w, "HSWP"), 4);
    EXPECT_EQ(getTWORK_Number(&w, "hswp"), -1);
    EXPECT_EQ(getTWORK_Number(&w, "NONE"), -1);
    // An unknown name gives a time of 1.0, not an error value. A caller that must tell the two
    // apart has to ask getTWORK_Number for -1 first.
    EXPECT_EQ(getTWORK_Time(&w, "NONE"), 1.0);
    // The time is ticks divided by tgFreq: 130 / 13e6 = 10e-6.
    w.seq[0].ticks = 130;
    EXPECT_NEAR(getTWORK_Time(&w, "H1US"), 10e-6, 1e-15);
}

using KgAccess = KgContext;

TEST_F(KgAccess, EveryAccessorReadsItsFieldOfTheCopyWhichNames) {
    // The camera-wide fields get different values, so an accessor that reads a neighbouring field
    // is caught.
    camera_->NCR = 3;
    camera_->HCLKMODE = 4;
    camera_->HBLKMASK = 5;
    camera_->HL_HBLKE = 6;
    camera_->PX0pos = 7;
    camera_->LVDel = 8;
    camera_->APatCnt = 9;
    camera_->AFldCnt = 10;
    camera_->kVsub = 18.5;
    camera_->iBusSpeed = 2500;
    for (int which : {0, 1}) {
        tXMODE& x = which == 1 ? copy1() : copy0();
        // Copy 0 gets the base values and copy 1 their doubles, for example CH_REV 0x40 and 0x80.
        // A wrong copy therefore shows as a factor of two.
        const int k = which + 1; // distinct values per copy
        x.mode.TG_Freq = 1e6 * k;
        x.mode.RP_offs = 1e-6 * k;
        x.dExposure = 0.1 * k;
        x.dGain = 2.0 * k;
        x.dVsub = 3.0 * k;
        x.dClamp = 4.0 * k;
        x.mode.CH_REV = 0x40 * k;
        x.mode.HW_Aux = 5u * k;
        x.mode.MULT[0] = 6 * k;
        x.mode.SynPos = 7 * k;
        x.mode.FSEL = 8 * k;
        x.mode.HSSEL = 9 * k;
        x.mode.HW_BinX = 10 * k;
        x.mode.HW_BinY = 11 * k;
        x.mode.Vskip = 12 * k;
        x.dwOutWidth = 13u * k;
        x.dwOutY = 14u * k;
        x.dwOutLines = 15u * k;
        x.dwEffBitDepth = 16u * k;
        x.bySlot = static_cast<uint8_t>(17 * k);
        x.mode.Dac0 = 18 * k;
        x.mode.Dac1 = 19 * k;
        x.mode.Dac2 = 20 * k;
        snprintf(x.mode.SWP, 16, "SWP%d", k);
        snprintf(x.mode.HSWP, 16, "HSWP%d", k);
        snprintf(x.mode.RP0, 16, "RP%d", k);
        snprintf(x.mode.RD, 16, "RD%d", k);
        x.dwLinePos[2] = 21u * k;
    }
    // The full size is the sum of the five parts: 1 + 2 + 30 + 4 + 5 = 42 lines and 1 + 2 + 40 + 4
    // + 5 = 52 columns. Leaving out any part changes the sum.
    copy0().mode.VblackT = 1, copy0().mode.VgapT = 2, copy0().mode.dwCy = 30, copy0().mode.VgapB = 4,
    copy0().mode.VblackB = 5;
    copy0().mode.HblackL = 1, copy0().mode.HgapL = 2, copy0().mode.dwCx = 40, copy0().mode.HgapR = 4,
    copy0().mode.HblackR = 5;
    // Large enough that a size taken from copy 1 could not be mistaken for 42 or 52, even though
    // the calls below pass which = 1.
    copy1().mode.dwCy = copy1().mode.dwCx = 9999;

    SAL_ctx_t* c = &ctx_;
    EXPECT_EQ(SAL_KG_GetTWORK(c, 0), &nb_state(camera_)->work[0]);
    EXPECT_EQ(SAL_KG_GetTWORK(c, 1), &nb_state(camera_)->work[1]);
    // The work area lookup is strict: an index other than 0 or 1 gives null. The per-copy
    // accessors further down fall back to copy 0 instead.
    EXPECT_EQ(SAL_KG_GetTWORK(c, 2), nullptr);
    EXPECT_EQ(SAL_KG_GetTWORK(c, -1), nullptr);
    EXPECT_EQ(SAL_KG_GetNCR(c), 3);
    EXPECT_EQ(SAL_KG_GetHCLKMODE(c), 4);
    EXPECT_EQ(SAL_KG_GetHBLKMASK(c), 5);
    EXPECT_EQ(SAL_KG_GetHL_HBLKE(c), 6);
    EXPECT_EQ(SAL_KG_GetPX0pos(c), 7);
    EXPECT_EQ(SAL_KG_GetLVDel(c), 8);
    EXPECT_EQ(SAL_KG_GetAPatCnt(c), 9);
    EXPECT_EQ(SAL_KG_GetAFldCnt(c), 10);
    EXPECT_EQ(SAL_KG_GetHST(c), camera_->HST[0].H1LOC);
    EXPECT_EQ(SAL_KG_GetAPAT(c), camera_->APAT[0].HTO);
    EXPECT_EQ(SAL_KG_GetAFLD(c), camera_->AFLD[0].SCP);
    EXPECT_EQ(SAL_KG_GetDOutPhase(c), camera_->DOutPhase);
    EXPECT_EQ(SAL_KG_GetkVsub(c), 18.5);
    EXPECT_EQ(SAL_KG_GetBandWidthMb(c), 2500);
    EXPECT_EQ(SAL_KG_GetfullresCY(c, 1), 1 + 2 + 30 + 4 + 5) << "always copy 0";
    EXPECT_EQ(SAL_KG_GetfullresCX(c, 1), 1 + 2 + 40 + 4 + 5);
    // Copy 1 for which = 1, copy 0 for any other value.
    for (int which : {0, 1, 2, -1}) {
        SCOPED_TRACE(which);
        const int k = which == 1 ? 2 : 1;
        EXPECT_EQ(SAL_KG_GetTG_Freq(c, which), 1e6 * k);
        EXPECT_EQ(SAL_KG_GetRP_offs(c, which), 1e-6 * k);
        EXPECT_EQ(SAL_KG_GetExposure(c, which), 0.1 * k);
        EXPECT_EQ(SAL_KG_GetGain(c, which), 2.0 * k);
        EXPECT_EQ(SAL_KG_GetVsub(c, which), 3.0 * k);
        EXPECT_EQ(SAL_KG_GetClamp(c, which), 4.0 * k);
        EXPECT_EQ(SAL_KG_GetCH_REV(c, which), 0x40 * k);
        EXPECT_EQ(SAL_KG_GetHW_Aux(c, which), 5 * k);
        EXPECT_EQ(SAL_KG_GetMULT(c, which), 6 * k);
        EXPECT_EQ(SAL_KG_GetSynPos(c, which), 7 * k);
        EXPECT_EQ(SAL_KG_GetFSEL(c, which), 8 * k);
        EXPECT_EQ(SAL_KG_GetHSSEL(c, which), 9 * k);
        EXPECT_EQ(SAL_KG_GetBinX(c, which), 10 * k);
        EXPECT_EQ(SAL_KG_GetBinY(c, which), 11 * k);
        EXPECT_EQ(SAL_KG_GetrVskip(c, which), 12 * k);
        EXPECT_EQ(SAL_KG_GetreadCX(c, which), 13 * k);
        EXPECT_EQ(SAL_KG_GetreadY0(c, which), 14 * k);
        EXPECT_EQ(SAL_KG_GetreadCY(c, which), 15 * k);
        EXPECT_EQ(SAL_KG_GetcurBPP(c, which), 16 * k);
        EXPECT_EQ(SAL_KG_GetiFXM(c, which), 17 * k);
        EXPECT_EQ(SAL_KG_GetDac(c, 0, which), 18 * k);
        EXPECT_EQ(SAL_KG_GetDac(c, 1, which), 19 * k);
        EXPECT_EQ(SAL_KG_GetDac(c, 2, which), 20 * k);
        // A DAC index outside 0 to 2 answers 0, whichever copy is asked for.
        EXPECT_EQ(SAL_KG_GetDac(c, 3, which), 0);
        EXPECT_EQ(SAL_KG_GetDac(c, -1, which), 0);
        // Wrapped in std::string so that the text is compared and not the pointers.
        EXPECT_EQ(std::string(SAL_KG_GetSWP(c, which)), "SWP" + std::to_string(k));
        EXPECT_EQ(std::string(SAL_KG_GetHSWP(c, which)), "HSWP" + std::to_string(k));
        EXPECT_EQ(std::string(SAL_KG_GetRP0(c, which)), "RP" + std::to_string(k));
        EXPECT_EQ(std::string(SAL_KG_GetRD(c, which)), "RD" + std::to_string(k));
        EXPECT_EQ(SAL_KG_GetCPmask(c, which)[2], 21u * k);
    }
    KdCornerGains& cal = kd_sal(camera_).kdCornerGains;
    // 2.0 and -1.0 each occur once in this list, so a gain or offset copied from the wrong field
    // would not match below.
    cal = KdCornerGains{0x7F, 0, 1.5f, 0.5f, 2.0f, 1.0f, -3.0f, 4.0f, 0.0f, -1.0f};
    tkgCALIB got{};
    SAL_KG_GetCalibTapSet(c, &got);
    EXPECT_EQ(got.mask, 0x7F);
    EXPECT_EQ(got.MULT_LT, 2.0f);
    EXPECT_EQ(got.OFFSET_RT, -1.0f);
}

// Copy 1 is the previous setting and copy 0 the current one. A reset is due when the trigger mode
// goes from 1 to 0 or from 2 to 3, but not from 3 to 0, 0 to 1 or 1 to 2. With both modes 0,
// either the mark or a zero bDirectUpdate is enough by itself.
TEST_F(KgAccess, ResetAndSubstrateTests) {
    struct Case {
        uint32_t trig1, trig0, mark, direct;
        int reset;
    };
    const Case cases[] = {
        {1, 0, 0, 1, 1}, {2, 3, 0, 1, 1}, // a trigger mode to free run
        {0, 0, 0, 1, 0}, {3, 0, 0, 1, 0}, {0, 1, 0, 1, 0}, {1, 2, 0, 1, 0}, {0, 0, 1, 1, 1}, // the reset mark
        {0, 0, 0, 0, 1},                                                                     // no-restart word 0
    };
    for (const Case& c : cases) {
        // Packs the four inputs into one decimal number, so a failure names its case: 2, 3, 0, 1
        // prints as 2301.
        SCOPED_TRACE(c.trig1 * 1000 + c.trig0 * 100 + c.mark * 10 + c.direct);
        copy1().dwTriggerMode = c.trig1;
        copy0().dwTriggerMode = c.trig0;
        copy0().bModeChanged = c.mark;
        copy0().bDirectUpdate = c.direct;
        EXPECT_EQ(SAL_KG_isReset(&ctx_), c.reset);
    }
    // The two calls work on different fields: ClearReset drops the mark in copy 0, while SetReset
    // raises the one in the camera itself.
    copy0().bModeChanged = 1;
    SAL_KG_ClearReset(&ctx_);
    EXPECT_EQ(copy0().bModeChanged, 0u);
    camera_->bModeChanged = 0;
    SAL_KG_SetReset(&ctx_);
    EXPECT_EQ(camera_->bModeChanged, 1);

    // A move of 0.1 in either direction still counts as unchanged, and 0.11 counts as a change:
    // from 9.4, both 9.5 and 9.3 give 0, while 9.51 and 9.29 give 1.
    const struct {
        double v0, v1;
        int changed;
    } vsub[] = {{9.4, 9.5, 0}, {9.4, 9.3, 0}, {9.4, 9.51, 1}, {9.4, 9.29, 1}, {9.4, 9.4, 0}};
    for (const auto& v : vsub) {
        copy0().dVsub = v.v0;
        copy1().dVsub = v.v1;
        EXPECT_EQ(SAL_KG_isVsubChanged(&ctx_), v.changed) << v.v1;
    }
}

TEST_F(KgAccess, UpdatersCopyThePreviousSlotStampItAndRefreshBothCopies) {
    _CAMERA* c = camera_;
    c->iXModeRing = 0;
    // With the ring index at 0 the previous slot wraps round to 255, so this is the slot the
    // exposure updater has to copy from.
    tXMODE& before = c->XModeRing[255];
    before = copy0();
    before.dExposure = 0.5;
    before.dGain = 1.0;
    before.mode.Gain[2] = 4.0;
    kd_sal(c).dwDirectUpdate = 1;
    c->XModeRing[0].dwModeIndex = 77; // a change in the current slot that the copy overwrites
    EXPECT_EQ(SAL_KG_UpdateExposure(&ctx_, 2500), 0);
    EXPECT_EQ(c->dwExposure, 2500u);
    EXPECT_EQ(c->XModeRing[0].dwModeIndex, 0u);
    EXPECT_EQ(c->XModeRing[0].dwExposure, 2500u);
    // The integer exposure is scaled by 1e-6 for the double field: 2500 becomes 0.0025.
    EXPECT_DOUBLE_EQ(c->XModeRing[0].dExposure, 0.0025);
    EXPECT_EQ(c->XModeRing[0].bySlot, 0);
    EXPECT_EQ(c->XModeRing[0].bDirectUpdate, 1u);
    EXPECT_DOUBLE_EQ(copy0().dExposure, 0.0025);
    EXPECT_DOUBLE_EQ(copy1().dExposure, 0.5) << "slot 0's previous is slot 255";

    c->iXModeRing = 1;
    c->dwGainColumn = 2;
    c->dGainValue = 1.5;
    // Slot 0 was stamped with 1. Changing the camera's word to 0 shows that the updater stamps
    // bDirectUpdate afresh instead of keeping the value it copied.
    kd_sal(c).dwDirectUpdate = 0;
    c->XModeRing[0].mode.Gain[2] = 4.0;
    EXPECT_EQ(SAL_KG_UpdateGain(&ctx_), 0);
    // dwGainColumn picks the entry of the slot's Gain array: 4.0 + 1.5 = 5.5.
    EXPECT_DOUBLE_EQ(c->XModeRing[1].dGain, 5.5) << "Gain[2] + the camera's gain value";
    // UpdateGain is given no exposure; the 2500 arrives with the copy of slot 0.
    EXPECT_EQ(c->XModeRing[1].dwExposure, 2500u);
    EXPECT_EQ(c->XModeRing[1].bySlot, 1);
    EXPECT_EQ(c->XModeRing[1].bDirectUpdate, 0u);
    EXPECT_DOUBLE_EQ(copy0().dGain, 5.5);

    // The window updaters keep the slot the SAL core filled, stamping its number.
    c->iXModeRing = 2;
    // The slot is filled by hand here, as these updaters expect. The wrong bySlot of 0 makes the
    // stamp of 2 visible.
    c->XModeRing[2] = c->XModeRing[1];
    c->XModeRing[2].dwOutWidth = 64;
    c->XModeRing[2].bySlot = 0;
    for (int (*update)(SAL_ctx_t*) :
         {SAL_KG_UpdateWidth, SAL_KG_UpdateHeight, SAL_KG_UpdateOffsetX, SAL_KG_UpdateOffsetY}) {
        EXPECT_EQ(update(&ctx_), 0);
        EXPECT_EQ(copy0().dwOutWidth, 64u);
        EXPECT_EQ(copy0().bySlot, 2);
        // Copy 1 is refreshed from slot 1, where the gain update left 5.5.
        EXPECT_DOUBLE_EQ(copy1().dGain, 5.5);
    }
}

using KgBusy = KgSimTest;

TEST_F(KgBusy, StatusNibbleOfFifteenOrAFailedReadIsBusy) {
    open(false);
    // Just the low four bits decide: 0x1F is busy because they are all set, and 0xF3 is not,
    // although its high bits are. The whole byte still lands in StatusBlock[0].
    const struct { int status, busy; } cases[] = {{0x00, 0}, {0x0E, 0}, {0x0F, 1}, {0x1F, 1}, {0xF3, 0}};
    for (const auto& c : cases) {
        kg_->set_held(c.status);
        EXPECT_EQ(SAL_KG_isCameraBusy(ctx()), c.busy) << c.status;
        EXPECT_EQ(camera()->StatusBlock[0], c.status);
    }
    // The held status is idle again, so the busy answer below can come from the failed read alone.
    kg_->set_held(0);
    kg_->usb().fail_requests(0xE9);
    EXPECT_EQ(SAL_KG_isCameraBusy(ctx()), 1);
}

} // namespace
} // namespace kgtest
