-Htotal = 2624
-Vtotal=	980
-Hdummy=
-Mosaic=RG
-Gain=3
-HblackLeftHtotal=5
/RD1
