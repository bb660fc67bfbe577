// main.cpp: velmoradm's entry; the commands are in velmoradm.cpp.
#include "velmoradm.h"

int main(int argc, char** argv) { return velmoradm_main(argc, argv); }
