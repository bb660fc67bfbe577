// velmoradm.h: the sysop's tool. One command per run: init a node, check
// it, show its records and netmail, pack its record files. Commands that
// change files hold the run lock (velmora.sem) like the jobs do, and
// change the record files in one transaction of the run's journal (pack
// plays back a journal left by a stopped run first); the read-only ones
// open nothing for writing and never touch the lock.
#pragma once

#include <string>

#include "admutil.h"

int velmoradm_main(int argc, char** argv);

// The commands; path is the base path (empty or ending in "/").
int adm_check(const std::string& path);
int adm_show(const std::string& path, const std::string& what,
             const std::string& game);
int adm_msgs(const std::string& path, int number);  // 0: list them all
