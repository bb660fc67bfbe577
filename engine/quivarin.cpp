// quivarin.cpp: the engine program's entry; everything else is in the
// engine's library.
#include "quivcli.h"

int main(int argc, char** argv) { return quivcli_main(argc, argv); }
