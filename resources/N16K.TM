; N16K timing text: cooled monochrome progressive-scan CCD (KAF-16803), 2048 x 2048 image pixels,
; AFE 9970. The camera regulates its own cooler (no drive table here). Geometry and the
; timing-generator waveforms are stand-ins shaped like a CCD's: levels in bits 19-12 of each word
; (V1 V2 V3 XSG SUB CLR HRST SYNC from bit 12 up), the tick in bits 11-0.
;
; ---- sensor ----
-Sensor = KAF-16803
-Mosaic = MONO
-Fields = 1
-Hactive = 2060
-Vactive = 2060
-MinGap = 2
-NCR = 0
-MinVsub = 6.0
-MaxVsub = 14.0
-MinGain = 0.0
-MaxGain = 34.0
-GainCnt = 3
-tHousingMax = 45.0
-AFE = 9970
-kVsub = 18.2
-CTM = 0.0001
; monochrome: identity colour matrix, unit white balance
-RR = 1.0
-RG = 0.0
-RB = 0.0
-GR = 0.0
-GG = 1.0
-GB = 0.0
-BR = 0.0
-BG = 0.0
-BB = 1.0
-WBR = 1.00
-WBG = 1.00
-WBB = 1.00
;
; ---- modes ----
:ModeCnt = 0
:description = Full frame 2048x2048 PS;
:ModeCnt = 1
:description = Binning 2x2 PS;
:ModeCnt = 2
:description = Binning 4x4 PS HS;
:ModeCnt = 0
:dwCx = 2048 1024 512
:dwCy = 2048 1024 512
:dwFields = 1 1 1
:dwBinX = 1 2 4
:dwBinY = 1 2 4
:kvMosaic = 0 0 0
:dwRDO = 0 0 0
:TG_Freq = 12288000 12288000 12288000
:RP_offs = 0.000002 0.000002 0.000002
:HblackL = 12 6 4
:HSSEL = 0 0 1
:FSEL = 0 1 1
:RP0 = RP0 RP0 RP0
:RD = RD1 RD2 RD4
:HSWP = HSWP HSWP HSWP
:HW_BinX = 1 2 4
:HW_BinY = 1 2 4
:RD_BinY = 1 1 1
:VblackT = 8 4 2
:VgapT = 2 1 1
:VgapB = 2 2 2
:VblackB = 0 0 0
:VdummyB = 2 1 1
:DefVsub = 10.6 10.6 10.6
:Vsub[1] = 10.6 10.6 10.6
:Vsub[2] = 10.6 10.6 10.6
:Vsub[3] = 10.6 10.6 10.6
:DefGain = 6.0 6.0 4.0
:Gain[1] = 12.0 12.0 10.0
:Gain[2] = 18.0 18.0 16.0
:Gain[3] = 24.0 24.0 22.0
:OBclamp = 64 64 64
:HW_MB = 65536 65536 65536
:HW_Aux = 0 0 0
:CH_REV = 2 2 2
:Dac0 = 180 180 180	// VH
:Dac1 = 90 90 90	// OG
:dsp.LDN = 0 0 0
:dsp.LBO = 2 2 2
:dsp.LBN = 4 4 4
:dsp.RBO = -1 -1 -1
:dsp.RBN = -1 -1 -1
:dsp.QTH = 500 500 500
:dsp.black_src = 1 1 1
:dsp.black_mux = 0 0 0
:defBL = 64 64 64
:ModeCnt = 3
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
:HTO = 12 2072 0 0 0 0
:HTE = 12 2072 0 0 0 0
:CT = 2 6 0
:PT = 0 10
:APatCnt = 1
:HTO = 4 525 0 0 0 0
:HTE = 4 525 0 0 0 0
:CT = 2 6 0
:PT = 0 6
:AFldCnt = 0
:SCP = 0 8 2058 0 0 0 0 0 0
:SEL = 0 1 0 0 0 0 0 0 0
:PBM = 0 10 0 0 0 0
:HSyn0 = 20 0
:AFldCnt = 1
:SCP = 0 4 1026 0 0 0 0 0 0
:SEL = 1 1 0 0 0 0 0 0 0
:PBM = 0 6 0 0 0 0
:HSyn0 = 20 0
;
; ---- timing-generator sequences ----
/H1US 4 12
.80000 00006 0000B FFFFF
/H10US 6 123
.80000 00006 0003D 0007A FFFFF FFFFF
/SWP1 8 57
.01000 03008 02010 06018 04020 05028 00038 FFFFF
/SWP2 14 105
.01000 03008 02010 06018 04020 05028 01030 03038
.02040 06048 04050 05058 00068 FFFFF
/SWP4 26 201
.01000 03008 02010 06018 04020 05028 01030 03038
.02040 06048 04050 05058 01060 03068 02070 06078
.04080 05088 01090 03098 020A0 060A8 040B0 050B8
.000C8 FFFFF
/SWP8 50 393
.01000 03008 02010 06018 04020 05028 01030 03038
.02040 06048 04050 05058 01060 03068 02070 06078
.04080 05088 01090 03098 020A0 060A8 040B0 050B8
.010C0 030C8 020D0 060D8 040E0 050E8 010F0 030F8
.02100 06108 04110 05118 01120 03128 02130 06138
.04140 05148 01150 03158 02160 06168 04170 05178
.00188 FFFFF
/HSWP 6 1024
.20000 60004 203F0 003FF FFFFF FFFFF
/RD1 12 2117
.81000 03008 02010 06018 04020 05028 41030 01038
.00040 00844 FFFFF FFFFF
/RD2 12 1075
.81000 03008 02010 06018 04020 05028 41030 01038
.00040 00432 FFFFF FFFFF
/RD4 12 554
.81000 03008 02010 06018 04020 05028 41030 01038
.00040 00229 FFFFF FFFFF
/RP0 6 513
.01000 09040 011C0 001F0 00200 FFFFF
