/* A preloaded getaddrinfo for tests of slow name lookups: a host name ending
 * in ".slow.test" (a trailing dot allowed, any case) waits the seconds that
 * CORVANE_SLOW_LOOKUP_SECONDS gives (a decimal number, at most an hour; none
 * or a bad value: no wait) and then resolves as 127.0.0.1. Every other name
 * goes to the next getaddrinfo unchanged. No name is ever sent to a real
 * resolver from here.
 *
 * Thread-safe: resolvers call getaddrinfo from threads of their own. The
 * environment is only read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static getaddrinfo_fn next_getaddrinfo;
static pthread_once_t next_once = PTHREAD_ONCE_INIT;

static void find_next(void) {
  /* POSIX guarantees that a dlsym result converts to a function pointer;
   * ISO C does not, hence the copy. */
  void* symbol = dlsym(RTLD_NEXT, "getaddrinfo");
  memcpy(&next_getaddrinfo, &symbol, sizeof next_getaddrinfo);
}

static int is_slow_name(const char* node) {
  static const char suffix[] = ".slow.test";
  const size_t suffix_len = sizeof suffix - 1;
  if (node == NULL) return 0;
  size_t n = strlen(node);
  if (n > 0 && node[n - 1] == '.') --n;
  return n > suffix_len && strncasecmp(node + n - suffix_len, suffix, suffix_len) == 0;
}

static void wait_as_configured(void) {
  const char* text = getenv("CORVANE_SLOW_LOOKUP_SECONDS");
  if (text == NULL) return;
  char* end = NULL;
  double seconds = strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0)) return;
  if (seconds > 3600) seconds = 3600;
  struct timespec left;
  left.tv_sec = (time_t)seconds;
  left.tv_nsec = (long)((seconds - (double)left.tv_sec) * 1e9);
  /* A signal cuts the sleep short; the wait goes on for what is left, as a
   * lookup that a signal does not answer. */
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  pthread_once(&next_once, find_next);
  if (next_getaddrinfo == NULL) return EAI_SYSTEM;
  if (!is_slow_name(node)) return next_getaddrinfo(node, service, hints, res);
  wait_as_configured();
  struct addrinfo numeric;
  memset(&numeric, 0, sizeof numeric);
  if (hints != NULL) numeric = *hints;
  numeric.ai_flags = (numeric.ai_flags | AI_NUMERICHOST) & ~AI_CANONNAME;
  return next_getaddrinfo("127.0.0.1", service, &numeric, res);
}
