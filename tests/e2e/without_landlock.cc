// without_landlock PROGRAM ARGS...: runs PROGRAM as on a kernel, or under a
// container profile, that offers no Landlock: its three calls answer ENOSYS.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: without_landlock PROGRAM ARGS...\n");
    return 2;
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  for (const char* call :
       {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}) {
    if (ctx == nullptr ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name(call), 0) != 0) {
      fprintf(stderr, "without_landlock: cannot filter %s\n", call);
      return 2;
    }
  }
  if (seccomp_load(ctx) != 0) {
    fprintf(stderr, "without_landlock: cannot load the filter\n");
    return 2;
  }
  seccomp_release(ctx);
  execv(argv[1], argv + 1);
  perror("without_landlock: exec");
  return 127;
}
