# cmake -DIN=<file> -DOUT=<file> -P embed.cmake
# Writes the bytes of IN as a C initializer list, ending with a zero byte.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "${bytes}0x00\n")
