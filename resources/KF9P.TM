; KF9P timing text (MT9P031 sensor, hardware variant 3): 96 MHz pixel clock
; The build appends stand-ins for the controller program and the FPGA bitstream as escaped image
; sections.
; The sensor times itself: the text holds its keys and modes, no timing-generator sequences. Every mode
; is borderless (no black or gap columns and lines, MinGap 0, Htotal = dwCx) and ends with one dummy line
; (VdummyB 1): the frame merge drops the first line of each field, so the sensor window reads one line
; more than the image has. The modes' Vactive reaches beyond the image, so that every mode's window
; covers its field lines.
-Sensor = MT9P031
-Mosaic = RGGB
-Fields = 1
-Hactive = 2592
-Vactive = 1944
-VactvStart = 54
-MinGap = 0
-MinGain = 0.0
-MaxGain = 42.0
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
-WBR = 1.38
-WBG = 1.00
-WBB = 1.62
:ModeCnt = 0
:description = Full frame 2592x1944;
:ModeCnt = 1
:description = Binning 2x2 1296x972;
:ModeCnt = 2
:description = Binning 4x4 648x486;
:ModeCnt = 3
:description = Skipping 2x2 1296x972;
:ModeCnt = 4
:description = Skipping 4x4 648x486;
:ModeCnt = 5
:description = Skipping 6x6 432x324;
:ModeCnt = 6
:description = Skipping 7x7 372x276;
:ModeCnt = 0
:dwCx = 2592 1296 648 1296 648 432 372
:dwCy = 1944 972 486 972 486 324 276
:minCy = 2 2 2 2 2 2 2
:dwFields = 1 1 1 1 1 1 1
:dwBinX = 1 2 4 1 1 1 1
:dwBinY = 1 2 4 1 1 1 1
:dwSkpX = 1 2 4 2 4 6 7
:dwSkpY = 1 2 4 2 4 6 7
:kvMosaic = 1 1 1 1 1 1 1
:dwRDO = 0 0 0 0 0 0 0
:HgapR = 0 0 0 0 0 0 0
:HblackL = 0 0 0 0 0 0 0
:Horigin = 0 0 0 0 0 0 0
:VblackT = 0 0 0 0 0 0 0
:VgapT = 0 0 0 0 0 0 0
:Vorigin = 0 0 0 0 0 0 0
:VgapB = 0 0 0 0 0 0 0
:VblackB = 0 0 0 0 0 0 0
:Htotal = 2592 1296 648 1296 648 432 372
:VdummyB = 1 1 1 1 1 1 1
:HW_BinX = 1 1 1 1 1 1 1
:HW_BinY = 1 1 1 1 1 1 1
:Hactive = 2592 2592 2592 2592 2592 2592 2592
:Vactive = 2000 2000 2000 2000 2000 2000 2000
:VactvStart = 54 54 54 54 54 54 54
:Frequency = 96 96 96 96 96 96 96
:DefGain = 0.0 0.0 0.0 0.0 0.0 0.0 0.0
:ModeCnt = 7
