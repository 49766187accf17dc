/* A stand-in host and plug-in for the crash classification test (crash_guard_check.sh).
 * Built twice from this file:
 *   cc -shared -fPIC -o standin.so crash_fixture.c               the "plug-in"
 *   cc -DCRASH_FIXTURE_HOST -o standin_host crash_fixture.c -ldl -pthread
 *                                                                the "host"
 *   standin_host STANDIN_SO HOW
 * The host loads the stand-in as a host loads a plug-in, then, by HOW:
 *   plugin-segv    the stand-in writes through a null pointer (host's main thread)
 *   plugin-free    the stand-in frees a pointer the allocator never gave out (glibc aborts:
 *                  "free(): invalid pointer"), on a thread of the host's, as a plug-in on
 *                  the host's audio thread would
 *   host-segv      the host writes through a null pointer on a thread of its own, the
 *                  stand-in loaded but not on the stack
 *   host-free      the host frees an invalid pointer
 *   unreported     the host dies of SIGSEGV with the reporter's handler taken away
 *   ok             nothing; prints "RESULT PASS"
 * Compiled without optimisation so every crash happens in the function named here. */
#include <stdio.h>
#include <stdlib.h>

#ifndef CRASH_FIXTURE_HOST

static char notFromMalloc[64];

__attribute__((noinline)) void standin_crash(int how) {
  if (how == 0) {
    volatile int* nowhere = NULL;
    *nowhere = 1;
  } else {
    char* volatile invalid = notFromMalloc + 16;
    free(invalid);
  }
}

#else

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

static void (*standinCrash)(int);
static char notFromMalloc[64];

static void* pluginFreeOnThread(void* unused) {
  (void)unused;
  standinCrash(1);
  return NULL;
}

static void* hostSegvOnThread(void* unused) {
  (void)unused;
  volatile int* nowhere = NULL;
  *nowhere = 1;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s STANDIN_SO plugin-segv|plugin-free|host-segv|host-free|unreported|ok\n", argv[0]);
    return 2;
  }
  void* standin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (standin == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  *(void**)&standinCrash = dlsym(standin, "standin_crash");
  const char* how = argv[2];
  pthread_t thread;
  /* An unfinished line before the crash, as glibc's allocator leaves one before aborting. */
  if (strcmp(how, "ok") != 0) fprintf(stderr, "%s: ", how);
  if (strcmp(how, "plugin-segv") == 0) {
    standinCrash(0);
  } else if (strcmp(how, "plugin-free") == 0) {
    pthread_create(&thread, NULL, pluginFreeOnThread, NULL);
    pthread_join(thread, NULL);
  } else if (strcmp(how, "host-segv") == 0) {
    pthread_create(&thread, NULL, hostSegvOnThread, NULL);
    pthread_join(thread, NULL);
  } else if (strcmp(how, "host-free") == 0) {
    char* volatile invalid = notFromMalloc + 16;
    free(invalid);
  } else if (strcmp(how, "unreported") == 0) {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  } else if (strcmp(how, "ok") != 0) {
    fprintf(stderr, "unknown crash %s\n", how);
    return 2;
  }
  printf("RESULT PASS\n");
  return 0;
}

#endif
