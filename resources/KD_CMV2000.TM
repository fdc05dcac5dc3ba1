; KD_CMV2000 timing text: CMV2000 CMOS sensor, 2048 x 1088 active pixels, monochrome or colour; a colour sensor
; reads its GBRG filters from the first line (a monochrome camera's modes carry no mosaic).
; A CMOS sensor times itself: the text holds its keys and modes, no timing-generator sequences.
; Its modes have no borders: no black or gap columns and lines (MinGap 0) and Htotal = dwCx.
; Frequency is the sensor clock in MHz that the link budget of a SuperSpeed link gives mode 0.
; WBR, WBG, WBB: the white balance a colour sensor's images open with (its filters pass less red and blue than
; green); a monochrome camera's images take none.
-Sensor = CMV2000
-Mosaic = GBRG
-Fields = 1
-Hactive = 2048
-Vactive = 1088
-VactvStart = 0
-MinGap = 0
-Frequency = 48
-MinGain = 0.0
-MaxGain = 6.2
; MaxGain is the sensor's top gain step: amplifier and boost give about 2.04 (6.2 dB), chosen from 5.2 dB up.
; Nothing after the sensor adds gain, so a higher maximum would report gain that the images never show.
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
-WBR = 1.25
-WBG = 1.00
-WBB = 1.43
:ModeCnt = 0
:description = Full frame 2048x1088 8 bit;
:ModeCnt = 1
:description = Full frame 2048x1088;
:ModeCnt = 0
:dwCx = 2048 2048
:dwCy = 1088 1088
:dwFields = 1 1
:dwBinX = 1 1
:dwBinY = 1 1
:dwSkpX = 1 1
:dwSkpY = 1 1
:kvMosaic = 6 6
:dwRDO = 8 0
:HgapR = 0 0
:HblackL = 0 0
:Horigin = 0 0
:VblackT = 0 0
:VgapT = 0 0
:Vorigin = 0 0
:VgapB = 0 0
:VblackB = 0 0
:VdummyB = 0 0
:Htotal = 2048 2048
:HW_BinX = 1 1
:HW_BinY = 1 1
:Hactive = 2048 2048
:Vactive = 1088 1088
:VactvStart = 0 0
:Frequency = 48 48
:DefGain = 0.0 0.0
:ModeCnt = 2
