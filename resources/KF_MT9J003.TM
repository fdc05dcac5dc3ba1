; KF_MT9J003 timing text (MT9J003 sensor, hardware variant 7): 64 MHz pixel clock
; The build appends stand-ins for the controller program and the FPGA bitstream as escaped image
; sections.
; The sensor times itself: the text holds its keys and modes, no timing-generator sequences. Every mode
; is borderless (no black or gap columns and lines, MinGap 0, Htotal = dwCx) and ends with one dummy line
; (VdummyB 1): the frame merge drops the first line of each field, so the sensor window reads one line
; more than the image has. The modes' Vactive reaches beyond the image, so that every mode's window
; covers its field lines.
-Sensor = MT9J003
-Mosaic = GRBG
-Fields = 1
-Hactive = 3664
-Vactive = 2748
-VactvStart = 8
-MinGap = 0
-MinGain = 0.0
-MaxGain = 46.0
-GainCnt = 0
-RR = 1.0
-RG = 0.0
-RB = 0.0
-GR = 0.0
-GG = 1.0
-GB = 0.0
-BR = 0.0
-BG = 0.0
-BB = 1.0
-WBR = 1.45
-WBG = 1.00
-WBB = 1.55
:ModeCnt = 0
:description = Full frame 3664x2748;
:ModeCnt = 1
:description = Binning 2x2 1832x1374;
:ModeCnt = 2
:description = Binning 4x4 916x686;
:ModeCnt = 0
:dwCx = 3664 1832 916
:dwCy = 2748 1374 686
:minCy = 2 2 2
:dwFields = 1 1 1
:dwBinX = 1 2 4
:dwBinY = 1 2 4
:dwSkpX = 1 2 4
:dwSkpY = 1 2 4
:kvMosaic = 1 1 1
:dwRDO = 0 0 0
:HgapR = 0 0 0
:HblackL = 0 0 0
:Horigin = 0 0 0
:VblackT = 0 0 0
:VgapT = 0 0 0
:Vorigin = 0 0 0
:VgapB = 0 0 0
:VblackB = 0 0 0
:Htotal = 3664 1832 916
:VdummyB = 1 1 1
:HW_BinX = 1 1 1
:HW_BinY = 1 1 1
:Hactive = 3664 3664 3664
:Vactive = 2760 2760 2760
:VactvStart = 8 8 8
:Frequency = 32 32 32
:DefGain = 0.0 0.0 0.0
:ModeCnt = 3
