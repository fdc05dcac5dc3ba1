; G814 timing text: monochrome interline CCD behind a USB 3.0 link board (kg), 1600 x 1200 image pixels,
; read through one, two or four taps. The timing-generator waveforms are stand-ins shaped like a CCD's:
; levels in bits 17-12 of each word (the link carries 18 bits of a TG word), the tick in bits 11-0, every
; sequence closed by one FFFFF. TG clock 40 MHz; link 3600 Mbit/s.
;
; ---- sensor ----
-Sensor = KAI-2020
-Mosaic = MONO
-Fields = 1
-Hactive = 1648
-Vactive = 1232
-MinGap = 2
-NCR = 1
-MinVsub = 6.0
-MaxVsub = 14.0
-MinGain = 3.05
-MaxGain = 47.3
-GainCnt = 1
-AFE = 9970
-kVsub = 17.0
-dwIsoChunkSel = 0
-dwBusSpeed = 3600
;
; ---- modes ----
:ModeCnt = 0
:description = Full frame 1600x1200;
:ModeCnt = 1
:description = Full frame, two taps;
:ModeCnt = 2
:description = Full frame, four taps;
:ModeCnt = 3
:description = Binning 2x2;
:ModeCnt = 0
:dwCx = 1600 1600 1600 800
:dwCy = 1200 1200 1200 600
:minCy = 32 32 32 32
:dwFields = 1 1 1 1
:dwBinX = 1 1 1 2
:dwBinY = 1 1 1 2
:dwRDO = 0 0 0 0
:TG_Freq = 40000000 40000000 40000000 40000000
:RP_offs = 0.000002 0.000002 0.000002 0.000002
:HblackL = 24 24 24 12
:HSSEL = 0 0 0 1
:FSEL = 0 0 0 1
:RP0 = RP0 RP0 RP0 RP0
:RD = RD1 RD2T RD4 RDB
:SWP = SWP1 SWP1 SWP1 SWP2
:HSWP = HSWP HSWP HSWP HSWP
:HW_BinX = 1 1 1 2
:HW_BinY = 1 1 1 2
:RD_BinY = 1 1 1 1
:VblackT = 8 8 8 4
:VgapT = 2 2 2 1
:VgapB = 2 2 2 2
:VblackB = 0 0 0 0
:VdummyB = 2 2 2 1
:DefVsub = 9.4 9.4 9.4 9.4
:Vsub[1] = 9.4 9.4 9.4 9.4
:DefGain = 6.0 6.0 6.0 6.0
:Gain[1] = 12.0 12.0 12.0 12.0
:OBclamp = 64 64 64 64
:HW_MB = 65536 65536 65536 65536
:HW_Aux = 0 0 0 0
:CH_REV = 00 40 80 00
:Dac0 = 180 180 180 180	// VH
:Dac1 = 90 90 90 90	// OG
:Dac2 = 40 40 40 40	// RD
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
:LVDel = 3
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
:HTO = 24 1650 0 0 0 0
:HTE = 24 1650 0 0 0 0
:CT = 2 6 0
:PT = 0 10
:APatCnt = 1
:HTO = 12 825 0 0 0 0
:HTE = 12 825 0 0 0 0
:CT = 2 6 0
:PT = 0 6
:AFldCnt = 0
:SCP = 0 8 1212 0 0 0 0 0 0
:SEL = 0 1 0 0 0 0 0 0 0
:PBM = 0 10 0 0 0 0
:HSyn0 = 20 0
:AFldCnt = 1
:SCP = 0 4 607 0 0 0 0 0 0
:SEL = 1 1 0 0 0 0 0 0 0
:PBM = 0 6 0 0 0 0
:HSyn0 = 20 0
;
; ---- timing-generator sequences ----
/H1US 4 40
.00000 00006 00027 FFFFF
/H10US 4 400
.00000 00006 0018F FFFFF
/SHT 4 48
.20000 20010 0002F FFFFF
/SWP1 8 60
.01000 03008 02010 06018 04020 05028 0003B FFFFF
/SWP2 14 108
.01000 03008 02010 06018 04020 05028 01030 03038
.02040 06048 04050 05058 0006B FFFFF
/HSWP 6 1024
.20000 30004 20200 203F0 003FF FFFFF
/RP0 6 513
.01000 09040 011C0 001F0 00200 FFFFF
/RD1 12 1800
.21000 03008 02010 06018 04020 05028 21030 01038
.00040 00700 00707 FFFFF
/RD2T 12 929
.21000 03008 02010 06018 04020 05028 21030 01038
.00040 00390 003A0 FFFFF
/RD4 12 465
.21000 03008 02010 06018 04020 05028 21030 01038
.00040 001C0 001D0 FFFFF
/RDB 12 913
.21000 03008 02010 06018 04020 05028 21030 01038
.00040 00380 00390 FFFFF
