// main.cpp: the program's entry; everything else is in the library.
#include "velmora.h"

int main(int argc, char** argv) { return velmora_main(argc, argv); }
