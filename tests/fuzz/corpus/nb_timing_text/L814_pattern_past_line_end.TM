; L814 timing text: cooled monochrome full-frame CCD on the nb driver, 3326 x 2504 image pixels.
; A Resources-folder text: the library embeds none for this model. The timing-generator waveforms
; are stand-ins shaped like a CCD's: levels in bits 19-12 of each word, the tick in bits 11-0,
; every sequence an even number of words closed by one FFFFF. The driver ends a readout's line at its
; word before the FFFFF, moved to the word before that plus the AFE pattern (later when the link needs
; longer): the texts place that word where it lands, at the tick the sequence's duration names. TG clock
; 24 MHz; 12 MHz in the two-channel mode, whose lines carry twice the bytes: at 24 MHz its line end for
; the link would pass the 12-bit tick. That mode's line is the link's, longer than its own 1780 ticks at
; every packet size.
;
; ---- sensor ----
-Sensor = KAF-8300
-Mosaic = MONO
-Fields = 1
-Hactive = 3448
-Vactive = 2574
-MinGap = 2
-NCR = 1
-MinVsub = 6.0
-MaxVsub = 14.0
-MinGain = 3.05
-MaxGain = 34.0
-GainCnt = 1
-AFE = 9970
-kVsub = 18.2
-dwIsoChunkSel = 0
;
; ---- modes ----
:ModeCnt = 0
:description = Full frame 3326x2504;
:ModeCnt = 1
:description = Binning 2x2;
:ModeCnt = 2
:description = Full frame, two channels;
:ModeCnt = 3
:description = Strip of 64 lines;
:ModeCnt = 0
:dwCx = 3326 1663 3326 3326
:dwCy = 64 1252 2504 64
:minCy = 32 32 32 64
:dwFields = 1 1 1 1
:dwBinX = 1 2 1 1
:dwBinY = 1 2 1 1
:dwRDO = 0 0 0 0
:TG_Freq = 24000000 24000000 12000000 24000000
:RP_offs = 0.000002 0.000002 0.000002 0.000002
:HblackL = 24 12 24 24
:HSSEL = 0 1 0 0
:FSEL = 0 1 0 0
:RP0 = RP0 RP0 RP0 RP0
:RD = RD1 RD2 RD1C RD1
:SWP = SWP1 SWP2 SWP1 SWP1
:HSWP = HSWP HSWP HSWP HSWP
:HW_BinX = 1 2 1 1
:HW_BinY = 1 2 1 1
:RD_BinY = 1 1 1 1
:VblackT = 8 4 8 0
:VgapT = 2 1 2 2
:VgapB = 2 2 2 2
:VblackB = 0 0 0 0
:VdummyB = 2 1 2 2
:DefVsub = 9.4 9.4 9.4 9.4
:Vsub[1] = 9.4 9.4 9.4 9.4
:DefGain = 6.0 6.0 6.0 6.0
:Gain[1] = 12.0 12.0 12.0 12.0
:OBclamp = 64 64 64 64
:HW_MB = 65536 65536 65536 65536
:HW_Aux = 0 0 0 0
:CH_REV = 2 2 80 2
:Dac0 = 180 180 180 180	// VH
:Dac1 = 90 90 90 90	// OG
:dsp.LBO = 2 2 2 2
:dsp.LBN = 4 4 4 4
:dsp.RBO = -1 -1 -1 -1
:dsp.RBN = -1 -1 -1 -1
:dsp.QTH = 500 500 500 500
:dsp.black_src = 1 1 1 1
:dsp.black_mux = 0 0 0 0
:ModeCnt = 4
;
; ---- AFE ----
:HCLKMODE = 01
:HBLKMASK = 1
:HL_HBLKE = 0
:PX0pos = 0
:LVDel = 0
:HScnt = 0
:H1LOC = 0 32 1
:H2LOC = 32 0 1
:HLLOC = 0 32 1
:RGLOC = 0 8 1
:SHLOC = 24 56 0
:HDS = 3 3 3 3 3 3
:HS = 0 0
:HScnt = 1
:H1LOC = 0 32 1
:H2LOC = 32 0 1
:HLLOC = 0 32 1
:RGLOC = 0 8 1
:SHLOC = 24 56 0
:HDS = 3 3 3 3 3 3
:HS = 1 0
:HScnt = 2
:DOutPhase = 0 32 0
:APatCnt = 0
:HTO = 99999 3350 0 0 0 0
:HTE = 24 3350 0 0 0 0
:CT = 2 6 0
:PT = 0 10
:APatCnt = 1
:HTO = 12 1675 0 0 0 0
:HTE = 12 1675 0 0 0 0
:CT = 2 6 0
:PT = 0 6
:AFldCnt = 0
:SCP = 0 8 2514 0 0 0 0 0 0
:SEL = 0 1 0 0 0 0 0 0 0
:PBM = 0 10 0 0 0 0
:HSyn0 = 20 0
:AFldCnt = 1
:SCP = 0 4 1258 0 0 0 0 0 0
:SEL = 1 1 0 0 0 0 0 0 0
:PBM = 0 6 0 0 0 0
:HSyn0 = 20 0
;
; ---- temperature (cooled housing) ----
:TADJ_H = 0.0
:TADJ_C = 0.0
:TADJ_N = 0.0
:TADJ_K = 1.0
:TADJ_T = 0.05
:PTD000 = 60.0
:PTD255 = -40.0
;
; ---- timing-generator sequences ----
/H1US 4 24
.80000 00006 00017 FFFFF
/H10US 6 240
.80000 00006 00078 000B0 000EF FFFFF
/SHT 4 48
.20000 20010 0002F FFFFF
/SWP1 8 57
.01000 03008 02010 06018 04020 05028 00038 FFFFF
/SWP2 14 105
.01000 03008 02010 06018 04020 05028 01030 03038
.02040 06048 04050 05058 00068 FFFFF
/HSWP 6 1024
.20000 60004 20200 203F0 003FF FFFFF
/RP0 6 513
.01000 09040 011C0 001F0 00200 FFFFF
; Readouts: the last toggle, then the line end at it + (3350 + 12) / 2 (pattern row 0, sync row 0 with
; HS 0) or + (1675 + 12) / 2 / 2 (pattern row 1, sync row 1 with HS 1).
/RD1 12 3500
.81000 03008 02010 06018 04020 05028 41030 01038
.00040 0071A 00DAB FFFFF
/RD2 12 1760
.81000 03008 02010 06018 04020 05028 41030 01038
.00040 0053A 006DF FFFFF
/RD1C 14 1780
.81000 03008 02010 06018 04020 05028 41030 01038
.41040 01048 00050 00062 006F3 FFFFF
