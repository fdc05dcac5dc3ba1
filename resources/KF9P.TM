; KF9P timing text (MT9P031 sensor, hardware variant 3)
; The build appends stand-ins for the controller program and the FPGA bitstream as escaped image
; sections.
