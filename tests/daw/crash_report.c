/* Preloaded into a host (ardour7-lua) by the Ardour checks: on a fatal signal it writes the
 * crashing thread's stack to stderr and says whose code crashed, then lets the signal kill the
 * process as it would have (same exit status).
 *
 *   HALVORN_CRASH_OWNER=/path/a.so[:/path/b.so...]  LD_PRELOAD=crash_report.so  host ...
 *
 * Output, every line starting with "CRASH: " so a script can pick them out of the host's:
 *   CRASH: signal 11 (SIGSEGV), process 812, thread 815 "butler", address 0x10
 *   CRASH: pc /usr/lib/ardour7/libardour.so.3 +0x2e1f0 _ZN6ARDOUR6Butler11thread_workEv+0x30
 *   CRASH: #1 /usr/lib/x86_64-linux-gnu/libc.so.6 +0x8a0c3 ...
 *   CRASH: owner host (no frame in a.so, b.so)         or
 *   CRASH: owner plug-in (frame #3 in a.so)
 * "pc" is the faulting instruction taken from the signal's context, "#n" the unwound frames
 * (the handler's own frames left out; return addresses, so the instruction after each call).
 * Offsets are from the object's load address, as addr2line -e OBJECT takes them; symbols are
 * the dynamic ones, mangled. A frame is the owner's when its object is the same file
 * (device and inode) as one of HALVORN_CRASH_OWNER's, whatever path the host loaded it by.
 *
 * The handler runs on the crashing thread, possibly with a corrupt heap: besides
 * async-signal-safe calls it only uses dladdr and backtrace (whose one allocation, loading
 * the unwinder, happens at preload time), and it formats numbers itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

enum { kMaxOwners = 8, kMaxFrames = 128, kOwnerListBytes = 4096 };

typedef struct {
  dev_t device;
  ino_t inode;
  const char* path;
} Owner;

static Owner owners[kMaxOwners];
static int ownerCount;
static char ownerList[kOwnerListBytes]; /* HALVORN_CRASH_OWNER, split in place at ':' */

static const int fatalSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };

static void put(const char* s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

static void putUnsigned(uintptr_t v, int base) {
  char digits[2 + 2 * sizeof v + 1];
  char* p = digits + sizeof digits - 1;
  *p = '\0';
  do {
    *--p = "0123456789abcdef"[v % (uintptr_t)base];
    v /= (uintptr_t)base;
  } while (v != 0);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  put(p);
}

static const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

/* The owner (index) whose file holds code address pc, or -1. */
static int ownerOf(const Dl_info* info) {
  struct stat st;
  if (info->dli_fname == NULL || stat(info->dli_fname, &st) != 0) return -1;
  for (int i = 0; i < ownerCount; ++i)
    if (owners[i].device == st.st_dev && owners[i].inode == st.st_ino) return i;
  return -1;
}

/* Prints one frame's line (frame < 0: the faulting instruction); returns the owner it belongs
 * to, or -1. */
static int putFrame(int frame, void* pc) {
  Dl_info info;
  memset(&info, 0, sizeof info);
  int found = dladdr(pc, &info) != 0;
  if (frame < 0) {
    put("CRASH: pc ");
  } else {
    put("CRASH: #");
    putUnsigned((uintptr_t)frame, 10);
    put(" ");
  }
  if (!found || info.dli_fname == NULL) {
    put("? ");
    putUnsigned((uintptr_t)pc, 16);
    put("\n");
    return -1;
  }
  put(info.dli_fname);
  put(" +");
  putUnsigned((uintptr_t)pc - (uintptr_t)info.dli_fbase, 16);
  if (info.dli_sname != NULL) {
    put(" ");
    put(info.dli_sname);
    put("+");
    putUnsigned((uintptr_t)pc - (uintptr_t)info.dli_saddr, 16);
  }
  int owner = ownerOf(&info);
  if (owner >= 0) put("   <-- plug-in");
  put("\n");
  return owner;
}

static int isOurs(void* pc) {
  Dl_info mine, theirs;
  return dladdr((void*)&putFrame, &mine) != 0 && dladdr(pc, &theirs) != 0 && mine.dli_fbase == theirs.dli_fbase;
}

static void onFatalSignal(int sig, siginfo_t* si, void* context) {
  char thread[17] = "";
  prctl(PR_GET_NAME, thread, 0, 0, 0);
  /* The allocator's message before an abort may lack its line end. */
  put("\nCRASH: signal ");
  putUnsigned((uintptr_t)sig, 10);
  put(" (");
  put(signalName(sig));
  put("), process ");
  putUnsigned((uintptr_t)getpid(), 10);
  put(", thread ");
  putUnsigned((uintptr_t)syscall(SYS_gettid), 10);
  put(" \"");
  put(thread);
  put("\", address ");
  putUnsigned((uintptr_t)si->si_addr, 16);
  put("\n");

  int firstOwned = -1, ownerFound = -1;
#if defined(__x86_64__)
  /* The faulting instruction itself, in case the unwinder cannot get past it. */
  const ucontext_t* uc = (const ucontext_t*)context;
  if (sig != SIGABRT) ownerFound = putFrame(-1, (void*)uc->uc_mcontext.gregs[REG_RIP]);
  if (ownerFound >= 0) firstOwned = 0;
#else
  (void)context;
#endif
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  int shown = 0;
  for (int i = 0; i < n; ++i) {
    if (shown == 0 && isOurs(frames[i])) continue;
    int owner = putFrame(++shown, frames[i]);
    if (owner >= 0 && ownerFound < 0) {
      ownerFound = owner;
      firstOwned = shown;
    }
  }

  if (ownerFound >= 0) {
    put("CRASH: owner plug-in (frame #");
    putUnsigned((uintptr_t)firstOwned, 10);
    put(" in ");
    put(baseName(owners[ownerFound].path));
    put(")\n");
  } else {
    put("CRASH: owner host (no frame in ");
    for (int i = 0; i < ownerCount; ++i) {
      if (i > 0) put(", ");
      put(baseName(owners[i].path));
    }
    if (ownerCount == 0) put("any owner: HALVORN_CRASH_OWNER names none");
    put(")\n");
  }
  /* SA_RESETHAND put the default action back: a fault happens again on return, an abort()
   * raises again; raise covers signals sent by kill. */
  raise(sig);
}

__attribute__((constructor)) static void installCrashReport(void) {
  const char* list = getenv("HALVORN_CRASH_OWNER");
  if (list != NULL && strlen(list) < sizeof ownerList) {
    strcpy(ownerList, list);
    for (char* path = strtok(ownerList, ":"); path != NULL && ownerCount < kMaxOwners; path = strtok(NULL, ":")) {
      struct stat st;
      if (stat(path, &st) != 0) continue;
      owners[ownerCount].device = st.st_dev;
      owners[ownerCount].inode = st.st_ino;
      owners[ownerCount].path = path;
      ++ownerCount;
    }
  }
  /* The first backtrace loads the unwinder (dlopen, malloc): do it now, not in the handler. */
  void* warm[2];
  backtrace(warm, 2);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof fatalSignals / sizeof fatalSignals[0]; ++i) sigaction(fatalSignals[i], &sa, NULL);
}
