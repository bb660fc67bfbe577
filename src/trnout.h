// trnout.h: the `out` job.
#pragma once

int trnout_main(const char* path, char** args);
