// scrlog.h: the catalogue of everything the program says. Each message
// composes its text (at most 127 characters), prints it on the console
// with its prefix and hands it to the log at a fixed level; the few
// console-only messages never touch the log. No other module prints.
#pragma once

#include <cstdint>

// Start, help and log.
int scrlog_open();                                    // banner; 0
int scrlog_openlog(const char* path, uint16_t mask);  // 0, or 3: no log
int scrlog_close();
void scrlog_help();

// General.
void scrlog_error();
void scrlog_running();
// The run lock of the base path is held, or cannot be made (console
// only), or was left by a stopped run and taken over (said in the log
// too, when the next scrlog_openlog opens it).
void scrlog_locked(const char* path);
void scrlog_cannotlock(const char* path);
void scrlog_lockleft(const char* path);
// Command line errors of out that name what is wrong (console only).
void scrlog_nogame();
void scrlog_badfrom(const char* arg);
void scrlog_cannotopenlog(const char* path);
void scrlog_turnin();
void scrlog_trnout();
void scrlog_finished();
void scrlog_outofmemory(const char* what);
void scrlog_badreturncode(int code, const char* function);
void scrlog_debug(const char* text);

// Configuration file; the argument is the base path.
void scrlog_cannotreadconfig(const char* path);
void scrlog_badcommandinconfig(const char* path, int line);
void scrlog_cannotwriteconfig(const char* path);
void scrlog_configread(const char* path);
void scrlog_noprimaryaddress(const char* path);

// Game list (base path) and detail file (game directory).
void scrlog_cannotopengamelist(const char* path);
void scrlog_badfileingamelist(const char* path, int line);
void scrlog_badlineingamelist(const char* path, int line);
void scrlog_gamelistread(const char* path);
void scrlog_gamelistempty(const char* path);
void scrlog_cannotwritegamelist(const char* path);
void scrlog_gamenotfound(const char* game);
void scrlog_cannotopendetail(const char* dir);
void scrlog_badcommandindetail(const char* dir);
void scrlog_detailread(const char* dir);

// Record and exchange files: a directory and a file name.
void scrlog_cannotopenfile(const char* dir, const char* file);
void scrlog_badheaderinfile(const char* dir, const char* file);
void scrlog_fileopened(const char* dir, const char* file);
void scrlog_fileexists(const char* dir, const char* file);
void scrlog_cannotcreatefile(const char* dir, const char* file);
void scrlog_filecreated(const char* dir, const char* file);
void scrlog_purgedfile(const char* dir, const char* file);
// An index found out of step with its data file was rebuilt from it.
void scrlog_indexrebuilt(const char* dir, const char* file);
// The rebuilt index lists `later` records whose key an earlier one has.
void scrlog_keygivenagain(const char* dir, const char* file, long later);

// Netmail and orders.
void scrlog_cannotopennetmailarea(const char* dir);
void scrlog_netmailopened(const char* dir);
void scrlog_scanning();
void scrlog_msgread(const char* name, int zone, int net, int node, int point);
void scrlog_processingorder(const char* word);
void scrlog_badorder(int line);
void scrlog_messagedone();
void scrlog_replyposted(const char* name, int zone, int net, int node,
                        int point);
// A notice that answers a message in place of its orders ("Duplicate
// name", "Game not found"), by its subject.
void scrlog_noticeposted(const char* subject, const char* name, int zone,
                         int net, int node, int point);
// The copy of a report posted again for a `resend`.
void scrlog_copyposted(const char* name, int zone, int net, int node,
                       int point);
void scrlog_scancomplete();
void scrlog_readingorderfile();

// Reports.
void scrlog_processingreport(const char* word);
void scrlog_reportposted(const char* name, int zone, int net, int node,
                         int point);
void scrlog_donereports();

// The run's transaction (the base path names velmora.journal).
void scrlog_journalundone(const char* path);
void scrlog_journalfinished(const char* path);
void scrlog_cannotrecover(const char* path, const char* why);
void scrlog_cannotcommit(int code, const char* why);
void scrlog_messageundone(int number);
void scrlog_messagelink(const char* dir, int number);
// Another file (or none) stood under the name of a message by the commit:
// the message read was answered, the file there is left unmarked.
void scrlog_messagereplaced(const char* dir, int number);
// Messages of the netmail directory dir that the scan passes over.
void scrlog_messageshort(const char* dir, int number);
void scrlog_messageunreadable(const char* dir, int number);
void scrlog_messagenotours(const char* dir, int number, int zone, int net,
                           int node, int point);
// The message with the highest number leaves none for a reply.
void scrlog_nonumberleft(const char* dir, int number);
void scrlog_alreadyposted(const char* dir);
void scrlog_noreports(const char* dir);

// The kept report copies of a game directory (reports.copy).
void scrlog_copydamaged(const char* dir);
void scrlog_copyunreadable(const char* dir);

// Passwords (passwd.data in the base path). A message refused for its
// first order line, by the sender's name and address; never the secret.
void scrlog_wrongpassword(const char* name, int zone, int net, int node,
                          int point);
void scrlog_nopassword(const char* name, int zone, int net, int node,
                       int point);
// The password file cannot be used: the run stops.
void scrlog_passwdrefused(const char* path, const char* why);
// A user's password let them move to the address they now write from.
void scrlog_addressmoved(const char* name, int zone, int net, int node,
                         int point);
