/* Counts heap allocations of a process (LD_PRELOAD), for bench/allocs.sh.
 *
 * The counters live in a small file named by ALLOC_COUNT_FILE, mapped shared: a reader
 * (allocs.sh) just reads the file at any moment, and a process that forks (an nginx master
 * and its workers) keeps adding to the same counters, so the file holds the total of the
 * whole process family. Nothing runs on a signal or in a thread of the measured process:
 * SIGUSR2 means something else to nginx and haproxy.
 *
 * File layout: three little-endian uint64 at offset 0: allocation calls, bytes asked for,
 * realloc calls (also included in the first).
 *
 * Counted: malloc, calloc, realloc, reallocarray, aligned_alloc, posix_memalign, memalign,
 * valloc, pvalloc. C++ operator new goes through malloc (or aligned_alloc) in libstdc++.
 * free is not wrapped: every allocation still comes from the C library's allocator, so its
 * own free releases it.
 *
 * Build: cc -shared -fPIC -O2 -o allocCount.so allocCount.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* The C library's own entry points: calling them needs no dlsym, which itself allocates. */
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

struct Counters {
  _Atomic uint64_t calls;
  _Atomic uint64_t bytes;
  _Atomic uint64_t reallocs;
};

/* Until the constructor has mapped the file (the loader and early constructors allocate
 * before it), and when there is no file, the counts go here and are moved over after. */
static struct Counters early;
static struct Counters *_Atomic shared = NULL;

static inline void count(size_t n, int isRealloc) {
  struct Counters *c = atomic_load_explicit(&shared, memory_order_acquire);
  if (!c) c = &early;
  atomic_fetch_add_explicit(&c->calls, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&c->bytes, n, memory_order_relaxed);
  if (isRealloc) atomic_fetch_add_explicit(&c->reallocs, 1, memory_order_relaxed);
}

__attribute__((constructor)) static void mapCounters(void) {
  const char *path = getenv("ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st;
  /* Grown, never truncated: a process that execs into another keeps adding to the file. */
  if (fstat(fd, &st) != 0 || (st.st_size < 4096 && ftruncate(fd, 4096) != 0)) {
    close(fd);
    return;
  }
  void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  struct Counters *c = p;
  atomic_store_explicit(&shared, c, memory_order_release);
  atomic_fetch_add(&c->calls, atomic_exchange(&early.calls, 0));
  atomic_fetch_add(&c->bytes, atomic_exchange(&early.bytes, 0));
  atomic_fetch_add(&c->reallocs, atomic_exchange(&early.reallocs, 0));
}

void *malloc(size_t n) {
  count(n, 0);
  return __libc_malloc(n);
}

void *calloc(size_t m, size_t n) {
  count(m * n, 0);
  return __libc_calloc(m, n);
}

void *realloc(void *p, size_t n) {
  count(n, p != NULL);
  return __libc_realloc(p, n);
}

void *reallocarray(void *p, size_t m, size_t n) {
  size_t total;
  if (__builtin_mul_overflow(m, n, &total)) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(p, total);
}

void *memalign(size_t align, size_t n) {
  count(n, 0);
  return __libc_memalign(align, n);
}

/* The aligned variants check their arguments differently; the C library's versions do
 * that, found once (dlsym allocates, through the malloc above, which needs no lookup). */
typedef void *(*AlignedAlloc)(size_t, size_t);
typedef int (*PosixMemalign)(void **, size_t, size_t);
typedef void *(*Valloc)(size_t);

void *aligned_alloc(size_t align, size_t n) {
  static AlignedAlloc real;
  if (!real) real = (AlignedAlloc)dlsym(RTLD_NEXT, "aligned_alloc");
  count(n, 0);
  return real(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  static PosixMemalign real;
  if (!real) real = (PosixMemalign)dlsym(RTLD_NEXT, "posix_memalign");
  count(n, 0);
  return real(out, align, n);
}

void *valloc(size_t n) {
  static Valloc real;
  if (!real) real = (Valloc)dlsym(RTLD_NEXT, "valloc");
  count(n, 0);
  return real(n);
}

void *pvalloc(size_t n) {
  static Valloc real;
  if (!real) real = (Valloc)dlsym(RTLD_NEXT, "pvalloc");
  count(n, 0);
  return real(n);
}
