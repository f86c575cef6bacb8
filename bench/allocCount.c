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
 * valloc, pvalloc, and every C++ operator new. While counted, every block comes from the C
 * library's allocator and goes back to it (free and every operator delete are wrapped too):
 * a program linked with an allocator of its own (quorvia-proxy links mimalloc, whose
 * operator new never calls malloc) is counted whole, and no block crosses between two
 * allocators.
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
extern void *__libc_valloc(size_t);
extern void *__libc_pvalloc(size_t);
extern void __libc_free(void *);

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

void free(void *p) { __libc_free(p); }

/* The aligned variants, on the C library's memalign with their own argument checks. */
static int powerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void *aligned_alloc(size_t align, size_t n) {
  if (!powerOfTwo(align)) {
    errno = EINVAL;
    return NULL;
  }
  count(n, 0);
  return __libc_memalign(align, n);
}

int posix_memalign(void **out, size_t align, size_t n) {
  if (!powerOfTwo(align) || align % sizeof(void *) != 0) return EINVAL;
  count(n, 0);
  void *p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t n) {
  count(n, 0);
  return __libc_valloc(n);
}

void *pvalloc(size_t n) {
  count(n, 0);
  return __libc_pvalloc(n);
}

/* C++ operator new and delete, by their mangled names. A failed operator new aborts: the
 * counter cannot throw std::bad_alloc from C, and a benchmark that runs out of memory is
 * over anyway. */
static void *newBlock(size_t n, size_t align, int nothrow) {
  count(n, 0);
  if (n == 0) n = 1;
  void *p = align ? __libc_memalign(align, n) : __libc_malloc(n);
  if (!p && !nothrow) abort();
  return p;
}

void *_Znwm(size_t n) { return newBlock(n, 0, 0); }
void *_Znam(size_t n) { return newBlock(n, 0, 0); }
void *_ZnwmRKSt9nothrow_t(size_t n, const void *t) { (void)t; return newBlock(n, 0, 1); }
void *_ZnamRKSt9nothrow_t(size_t n, const void *t) { (void)t; return newBlock(n, 0, 1); }
void *_ZnwmSt11align_val_t(size_t n, size_t a) { return newBlock(n, a, 0); }
void *_ZnamSt11align_val_t(size_t n, size_t a) { return newBlock(n, a, 0); }
void *_ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, size_t a, const void *t) {
  (void)t;
  return newBlock(n, a, 1);
}
void *_ZnamSt11align_val_tRKSt9nothrow_t(size_t n, size_t a, const void *t) {
  (void)t;
  return newBlock(n, a, 1);
}

void _ZdlPv(void *p) { __libc_free(p); }
void _ZdaPv(void *p) { __libc_free(p); }
void _ZdlPvm(void *p, size_t n) { (void)n; __libc_free(p); }
void _ZdaPvm(void *p, size_t n) { (void)n; __libc_free(p); }
void _ZdlPvRKSt9nothrow_t(void *p, const void *t) { (void)t; __libc_free(p); }
void _ZdaPvRKSt9nothrow_t(void *p, const void *t) { (void)t; __libc_free(p); }
void _ZdlPvSt11align_val_t(void *p, size_t a) { (void)a; __libc_free(p); }
void _ZdaPvSt11align_val_t(void *p, size_t a) { (void)a; __libc_free(p); }
void _ZdlPvmSt11align_val_t(void *p, size_t n, size_t a) { (void)n; (void)a; __libc_free(p); }
void _ZdaPvmSt11align_val_t(void *p, size_t n, size_t a) { (void)n; (void)a; __libc_free(p); }
void _ZdlPvSt11align_val_tRKSt9nothrow_t(void *p, size_t a, const void *t) {
  (void)a;
  (void)t;
  __libc_free(p);
}
void _ZdaPvSt11align_val_tRKSt9nothrow_t(void *p, size_t a, const void *t) {
  (void)a;
  (void)t;
  __libc_free(p);
}
