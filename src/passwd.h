// passwd.h: the users' passwords, so that no one gives orders in another
// player's name. A password belongs to the user (by user number) and
// counts in every game of the node.
//
// passwd.data in the base path holds one line per user who has one, in
// ascending order of user number:
//     <user number, decimal> <hash>\n
// where the hash is the string crypt(3) of libxcrypt makes with the "$y$"
// method, salt and cost included; the secret itself is stored nowhere.
// The file is mode 0600, written whole by the run's commit; a file that
// another user may read or write, that is no regular file, that is larger
// than kPasswdMaxFile or that holds a line of any other form is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr char kPasswdFile[] = "passwd.data";
// The cost of new hashes: one check must take at most 5 ms
// (bench/passwd_bench.cpp measures it: about 2.2 ms here; the next cost,
// 3, took 4 to 5.5 ms, over the mark on a busy machine). A stored hash
// keeps the cost it was made with.
inline constexpr unsigned long kPasswdCost = 2;
// A secret has 4 to 32 bytes, none a blank or a control byte.
inline constexpr std::size_t kPasswdMinLen = 4;
inline constexpr std::size_t kPasswdMaxLen = 32;
// A line is at most about 100 bytes: room for a password for each of
// about 600,000 users, and still a bound on what a garbage file costs.
inline constexpr std::size_t kPasswdMaxFile = 64u << 20;

// True when the text can be a secret.
bool passwd_valid(const char* secret);

// Reads the file of the base path `path`, unless this run has read it
// already: 0; 3 when it is no regular file, cannot be read, or group or
// others may read or write it; 10 when it is too large or holds a line of
// another form; 9 out of memory. A missing file holds no password.
int passwd_open(const char* path);
// Why the last passwd_open failed, for the sysop.
const char* passwd_why();
// Forgets what was read, unless the run's transaction holds a change.
void passwd_close();

// After passwd_open:
bool passwd_has(int32_t user);
// 0 when `secret` is the user's password; 2 when it is not or the user
// has none; 9 out of memory. As slow as the hash, and the comparison of
// the hashes takes the same time wherever they differ.
int passwd_check(int32_t user, const char* secret);
// Sets or changes the user's password: 0; 10 when the secret is not one;
// 3 when no hash could be made; 9. The change is the run's (a message
// rolled back takes it back); outside a run it is a run of its own.
int passwd_set(int32_t user, const char* secret);
// Removes the user's password: 0; 2 when there was none; 3 or 9 when a
// run of its own could not commit.
int passwd_clear(int32_t user);
// The users who have a password, ascending.
std::vector<int32_t> passwd_users();
