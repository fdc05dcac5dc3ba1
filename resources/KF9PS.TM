; KF9PS timing text (MT9P031 sensor, hardware variant 5; also loads blank controllers)
; The build appends stand-ins for the controller program and the FPGA bitstream as escaped image
; sections.
