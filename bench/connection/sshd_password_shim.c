/* Preloaded into the benchmark's sshd: answers its shadow-password lookup
 * with the hash in BENCH_PASSWORD_HASH, so an sshd run as an unprivileged
 * user by the benchmark can check a password without /etc/shadow. */
#include <shadow.h>
#include <stdlib.h>
#include <string.h>

struct spwd* getspnam(const char* name) {
  static struct spwd entry;
  static char user[256];
  const char* hash = getenv("BENCH_PASSWORD_HASH");
  if (!hash) return NULL;
  strncpy(user, name, sizeof user - 1);
  entry.sp_namp = user;
  entry.sp_pwdp = (char*)hash;
  entry.sp_lstchg = entry.sp_min = entry.sp_max = entry.sp_warn = -1;
  entry.sp_inact = entry.sp_expire = -1;
  entry.sp_flag = (unsigned long)-1;
  return &entry;
}
