; KF_MT9J003 timing text (MT9J003 sensor, hardware variant 7)
; The build appends stand-ins for the controller program and the FPGA bitstream as escaped image
; sections.
