/* A load client for one-request TLS connections, the shape of a click on a short link: connect,
 * handshake, one HTTP/1.1 request with "Connection: close", read the response, close. Each thread
 * runs one connection at a time, in a loop, for the given duration.
 *
 * Without -r every connection makes a full handshake (a new SSL object with no session). With -r
 * each thread offers the session (TLS 1.3 ticket or TLS 1.2 session) of its previous connection,
 * as a returning browser does. The client reads exactly one response (by Content-Length) and
 * sends close_notify, so that no end-of-file ever spoils a session it means to resume.
 *
 * Prints one line as random_code.lua does for wrk, with latencies in microseconds:
 *   RESULT rps=... p50=... p99=... requests=... errors=... non2xx3xx=... reused=... secs=...
 *
 * usage: tls_client -p PORT [-t THREADS] [-d SECONDS] [-f CODES_FILE] [-r]
 * Built by run.py: cc -O2 -pthread tls_client.c -lssl -lcrypto
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port, threads = 16, seconds = 10, resume;
static char** codes;
static size_t ncodes;
static SSL_CTX* ctx;
static double deadline;

struct worker {
  pthread_t tid;
  unsigned seed;
  long requests, errors, non3xx, reused;
  long* lat;  /* microseconds, one per request */
  size_t nlat, caplat;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int tcp_connect(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/* Reads one response; returns its status, or -1. */
static int read_response(SSL* ssl) {
  char buf[8192];
  size_t have = 0;
  for (;;) {
    int n = SSL_read(ssl, buf + have, (int)(sizeof buf - 1 - have));
    if (n <= 0) return -1;
    have += (size_t)n;
    buf[have] = 0;
    char* eoh = strstr(buf, "\r\n\r\n");
    if (eoh == NULL) {
      if (have == sizeof buf - 1) return -1;
      continue;
    }
    long body = 0;
    for (char* p = buf; p < eoh; p = strstr(p, "\r\n") + 2) {
      if (strncasecmp(p, "content-length:", 15) == 0) body = strtol(p + 15, NULL, 10);
    }
    const size_t want = (size_t)(eoh + 4 - buf) + (size_t)body;
    if (want >= sizeof buf) return -1;  /* the answers measured here are a few hundred bytes */
    while (have < want) {
      n = SSL_read(ssl, buf + have, (int)(sizeof buf - 1 - have));
      if (n <= 0) return -1;
      have += (size_t)n;
    }
    return atoi(buf + 9);
  }
}

static void record(struct worker* w, long us) {
  if (w->nlat == w->caplat) {
    w->caplat = w->caplat ? w->caplat * 2 : 65536;
    w->lat = realloc(w->lat, w->caplat * sizeof *w->lat);
  }
  w->lat[w->nlat++] = us;
}

static void* run(void* arg) {
  struct worker* w = arg;
  SSL_SESSION* sess = NULL;
  char req[1024];
  while (now() < deadline) {
    const char* code = codes[rand_r(&w->seed) % ncodes];
    int len = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", code);
    double t0 = now();
    int fd = tcp_connect();
    if (fd < 0) {
      w->errors++;
      continue;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (resume && sess != NULL) SSL_set_session(ssl, sess);
    int status = -1;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, req, len) == len) status = read_response(ssl);
    if (status < 0) {
      w->errors++;
    } else {
      w->requests++;
      if (status < 200 || status >= 400) w->non3xx++;
      if (SSL_session_reused(ssl)) w->reused++;
      record(w, (long)((now() - t0) * 1e6));
      if (resume) {
        SSL_SESSION_free(sess);
        sess = SSL_get1_session(ssl);
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
  }
  SSL_SESSION_free(sess);
  return NULL;
}

static int cmp_long(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const char* file = getenv("CODES_FILE");
  int c;
  while ((c = getopt(argc, argv, "p:t:d:f:r")) != -1) {
    switch (c) {
      case 'p': port = atoi(optarg); break;
      case 't': threads = atoi(optarg); break;
      case 'd': seconds = atoi(optarg); break;
      case 'f': file = optarg; break;
      case 'r': resume = 1; break;
      default: fprintf(stderr, "usage: tls_client -p PORT [-t N] [-d SECS] [-f CODES_FILE] [-r]\n"); return 2;
    }
  }
  if (port <= 0 || threads <= 0) return 2;
  size_t cap = 0;
  if (file != NULL) {
    FILE* f = fopen(file, "r");
    char line[2048];
    while (f != NULL && fgets(line, sizeof line, f) != NULL && ncodes < 20000) {
      line[strcspn(line, "\r\n")] = 0;
      if (ncodes == cap) codes = realloc(codes, (cap = cap ? cap * 2 : 1024) * sizeof *codes);
      codes[ncodes++] = strdup(line);
    }
    if (f != NULL) fclose(f);
  }
  if (ncodes == 0) {
    static char* root[] = {"/"};
    codes = root;
    ncodes = 1;
  }
  signal(SIGPIPE, SIG_IGN);  /* close_notify to a server that has closed already */
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  /* Sessions are kept by hand (SSL_get1_session), not in a client cache. */
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  struct worker* ws = calloc((size_t)threads, sizeof *ws);
  deadline = now() + seconds;
  double start = now();
  for (int i = 0; i < threads; i++) {
    ws[i].seed = (unsigned)(i * 7919 + time(NULL));
    pthread_create(&ws[i].tid, NULL, run, &ws[i]);
  }
  long requests = 0, errors = 0, non3xx = 0, reused = 0;
  size_t n = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(ws[i].tid, NULL);
    requests += ws[i].requests, errors += ws[i].errors, non3xx += ws[i].non3xx, reused += ws[i].reused;
    n += ws[i].nlat;
  }
  double secs = now() - start;
  long* all = malloc((n ? n : 1) * sizeof *all);
  size_t k = 0;
  for (int i = 0; i < threads; i++) {
    memcpy(all + k, ws[i].lat, ws[i].nlat * sizeof *all);
    k += ws[i].nlat;
  }
  qsort(all, n, sizeof *all, cmp_long);
  long p50 = n ? all[n / 2] : 0, p99 = n ? all[(size_t)(n * 0.99)] : 0;
  printf("RESULT rps=%.1f p50=%ld p99=%ld requests=%ld errors=%ld non2xx3xx=%ld reused=%ld secs=%.2f\n",
         requests / secs, p50, p99, requests, errors, non3xx, reused, secs);
  return 0;
}
