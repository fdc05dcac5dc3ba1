; KF9P text whose bitstream section declares more decoded bytes than it stores
//FPGA
FFFFFFFF 00000001
A
