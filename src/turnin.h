// turnin.h: the `in` job.
#pragma once

int turnin_main(const char* path, char** args);
