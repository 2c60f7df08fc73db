// login.h: the shell's login pair and the login steps.
//
// The user name is kept as given; the password only as SHA-256 of a random
// salt (new at every LyrTelAuthor) and the password. Entries are compared in
// constant time. Neither value is ever printed or logged.
#ifndef LYR_SHELL_LOGIN_H
#define LYR_SHELL_LOGIN_H

#include <cstddef>

namespace lyr {

// Whether `user`/`password` (each `len` characters) would log in now: the
// stored password is not empty and both match. For tests and the login.
bool CredentialsMatchUser(const char* user, size_t len);
bool CredentialsMatchPassword(const char* password, size_t len);

// The pause before the next "Username:" after a failed password, in ms.
constexpr unsigned kFailedLoginPauseMs = 1000;

}  // namespace lyr

#endif  // LYR_SHELL_LOGIN_H
