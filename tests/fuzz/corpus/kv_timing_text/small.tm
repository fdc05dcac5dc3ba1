-Htotal=2624
-Hdummy=8
-HblackLeft=12
-HblackRight=16
-Vtotal=980
-Fields=2
-Mosaic=RGGB
-Hrecord=2560
-Vrecord=960
-Horigin=10
-Vorigin=10
-BPL_Xoff=0
-BPL_Yoff=0
-DefGain=100
/RD1 2 2950
.01000 FFFFF
/H1US 2 24
.01000 FFFFF
-en 
