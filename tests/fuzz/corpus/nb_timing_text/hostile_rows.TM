:ModeCnt = 70
: dwCx= 1 2 3 4 5 6 7 8 9
:HScnt=40
: H1LOC = 1 2 3
/ RD1 9999 5
. 1 2 3
