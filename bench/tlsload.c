// TLS handshake load for bench/run: full or resumed handshakes, each on a new connection, as
// many in flight as asked, over a given time; prints the rate and the latency percentiles.
//
// None of the installed drivers does it: wrk and h2load resume every session they can, and
// `openssl s_time` sends no server name and has one connection in flight. Python's ssl module
// spends more of the client cores per handshake than the server under test does.
//
//   tlsload -a 127.0.0.1:PORT -s bench.pages.example [-v 1.2|1.3] [-r] [-q] [-t THREADS]
//           [-c CONNECTIONS] [-d SECONDS] [-n COUNT] [-p /path] [-l ALPN]
//           [-R DOMAIN [-N OWNERS]]
//
// -r resumes the session of one earlier connection per thread (its ticket is fetched with a
// request to -p first). -q sends one request for -p on each connection ("Connection: close")
// and reads the answer to its end: a handshake counts once its answer, a 200, is whole, and
// the request's own wait (from the end of the handshake to the end of the answer) is reported
// beside the whole. -n stops after COUNT handshakes per thread; -c 1 -t 1 -n N is a sequence
// of N handshakes, one after the other. -R sends each connection a server name of its own
// under DOMAIN instead of -s: its first label is drawn at random from OWNERS labels that start
// with a prefix new to every run (so no earlier run's answers are kept for them), or with -N 0
// (the default) is one that no other connection of the run sends. Output: one line of
// key=value pairs; with -R, sent= is how many connections sent such a name and names= how many
// distinct names they sent.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in target;
static const char* sni = "bench.pages.example";
static const char* path = "/1k.html";
static unsigned char alpn[64];
static unsigned alpnLength;
static int version = TLS1_3_VERSION;
static int resume;
static int withRequest;  // -q: one request per connection
static char requestText[512];
static int requestLength;
static int threadCount = 1, connectionCount = 1;
static double duration = 10;
static long limit;                // handshakes per thread; 0: until the time is up
static const char* randomDomain;  // -R
static long owners;               // -N; 0: a new name for every connection
static char ownerPrefix[16];
static atomic_long nextOwner;    // -N 0: the next unused label
static atomic_uchar* ownerSent;  // -N K: which of the K labels went out
static atomic_long namesSent;
static double startedAt, endsAt;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct conn {
    int fd;
    SSL* ssl;
    double began;
    double established;
    int phase;   // 0 handshaking, 1 writing the request, 2 reading the answer
    int status;  // the answer's status code once its first bytes are in, else 0
};

struct worker {
    pthread_t thread;
    SSL_CTX* ctx;
    SSL_SESSION* session;  // the one every handshake of this thread resumes
    int connections;       // in flight at a time
    long done, resumed, errors;
    uint32_t* latencies;  // microseconds
    size_t latencyCount, latencyCapacity;
    uint64_t random;  // xorshift state for -R
    uint32_t* waits;  // -q: the request's part of each latency, microseconds
    size_t waitCount, waitCapacity;
};

static int keepSession(SSL* ssl, SSL_SESSION* session) {
    struct worker* w = SSL_get_app_data(ssl);
    if (w == NULL) {
        return 0;
    }
    if (w->session != NULL) {
        SSL_SESSION_free(w->session);
    }
    w->session = session;
    return 1;  // the reference is ours now
}

static SSL_CTX* makeContext(void) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
    SSL_CTX_set_alpn_protos(ctx, alpn, alpnLength);
    // Sessions only through keepSession, and none at all unless asked: every handshake is full.
    // Tickets are still accepted (and dropped), so the server issues them as for any browser.
    SSL_CTX_set_session_cache_mode(
        ctx,
        resume ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE : SSL_SESS_CACHE_OFF);
    SSL_CTX_sess_set_new_cb(ctx, keepSession);
    return ctx;
}

static int openSocket(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("tlsload: socket");
        exit(2);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&target, sizeof target) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// One blocking connection with a request, so that a TLS 1.3 ticket arrives (after the
// handshake) for the handshakes that resume it.
static void fetchSession(struct worker* w) {
    int fd = openSocket();
    if (fd < 0) {
        perror("tlsload: connect");
        exit(2);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SSL* ssl = SSL_new(w->ctx);
    SSL_set_app_data(ssl, w);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni);
    if (SSL_connect(ssl) != 1) {
        fprintf(stderr, "tlsload: the first handshake failed\n");
        ERR_print_errors_fp(stderr);
        exit(2);
    }
    char request[512];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, sni);
    SSL_write(ssl, request, length);
    char buffer[16384];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    SSL_shutdown(ssl);  // freed without it, the session would be marked not resumable
    SSL_free(ssl);
    close(fd);
    if (w->session == NULL) {
        fprintf(stderr, "tlsload: the server gave no session to resume\n");
        exit(2);
    }
}

static void keep(uint32_t** list, size_t* count, size_t* capacity, double took) {
    if (*count == *capacity) {
        *capacity = *capacity ? 2 * *capacity : 65536;
        *list = realloc(*list, *capacity * sizeof **list);
    }
    (*list)[(*count)++] = (uint32_t)(took * 1e6);
}

static void record(struct worker* w, double took) {
    keep(&w->latencies, &w->latencyCount, &w->latencyCapacity, took);
}

static void recordWait(struct worker* w, double took) {
    keep(&w->waits, &w->waitCount, &w->waitCapacity, took);
}

// One step of a connection: 1 when it is done (its handshake, and with -q its answer, whole),
// 0 when it waits (the events to wait for in *events), -1 when it failed.
static int step(struct conn* c, uint32_t* events) {
    int r = 1;
    if (c->phase == 0) {
        r = SSL_connect(c->ssl);
        if (r == 1) {
            if (!withRequest) {
                return 1;
            }
            c->established = now();
            c->phase = 1;
        }
    }
    if (c->phase == 1) {
        size_t n = 0;
        r = SSL_write_ex(c->ssl, requestText, (size_t)requestLength, &n);
        if (r == 1) {
            c->phase = 2;
        }
    }
    while (c->phase == 2) {
        char buffer[16384];
        size_t n = 0;
        r = SSL_read_ex(c->ssl, buffer, sizeof buffer, &n);
        if (r == 1) {
            if (c->status == 0) {
                c->status = n >= 12 && memcmp(buffer, "HTTP/1.", 7) == 0 ? atoi(buffer + 9) : -1;
            }
            continue;
        }
        int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            // The server closed after its answer ("Connection: close").
            ERR_clear_error();
            return c->status == 200 ? 1 : -1;
        }
        break;
    }
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *events = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
        return 0;
    }
    ERR_clear_error();
    return -1;
}

static uint64_t nextRandom(struct worker* w) {
    w->random ^= w->random << 13;
    w->random ^= w->random >> 7;
    w->random ^= w->random << 17;
    return w->random;
}

// The server name of one connection under -R (OpenSSL keeps its own copy).
static void randomName(struct worker* w, char* name, size_t size) {
    long owner;
    atomic_fetch_add_explicit(&namesSent, 1, memory_order_relaxed);
    if (owners > 0) {
        owner = (long)(nextRandom(w) % (uint64_t)owners);
        atomic_store_explicit(&ownerSent[owner], 1, memory_order_relaxed);
    } else {
        owner = atomic_fetch_add_explicit(&nextOwner, 1, memory_order_relaxed);
    }
    snprintf(name, size, "%s%ld.%s", ownerPrefix, owner, randomDomain);
}

static int begin(struct worker* w, int epoll, struct conn* c) {
    c->fd = openSocket();
    if (c->fd < 0) {
        return -1;
    }
    c->ssl = SSL_new(w->ctx);
    SSL_set_fd(c->ssl, c->fd);
    if (randomDomain != NULL) {
        char name[256];
        randomName(w, name, sizeof name);
        SSL_set_tlsext_host_name(c->ssl, name);
    } else {
        SSL_set_tlsext_host_name(c->ssl, sni);
    }
    if (resume) {
        // A copy each: OpenSSL marks a TLS 1.3 session once used, and the next one would be full.
        SSL_SESSION* copy = SSL_SESSION_dup(w->session);
        SSL_set_session(c->ssl, copy);
        SSL_SESSION_free(copy);
    }
    c->began = now();
    c->phase = 0;
    c->status = 0;
    struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
    epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &ev);
    return 0;
}

static void finish(int epoll, struct conn* c, int established) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, NULL);
    if (established) {
        SSL_shutdown(c->ssl);  // close_notify, not waiting for the server's
    }
    SSL_free(c->ssl);
    close(c->fd);
    c->ssl = NULL;
}

static void* run(void* arg) {
    struct worker* w = arg;
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    int perThread = w->connections;
    struct conn* conns = calloc((size_t)perThread, sizeof *conns);
    long started = 0;
    for (int i = 0; i < perThread && (limit == 0 || started < limit); ++i, ++started) {
        if (begin(w, epoll, &conns[i]) != 0) {
            w->errors++;
        }
    }
    struct epoll_event events[256];
    int open = (int)started;
    while (open > 0) {
        double t = now();
        if (t >= endsAt) {
            break;
        }
        int timeout = (int)((endsAt - t) * 1000) + 1;
        int n = epoll_wait(epoll, events, 256, timeout > 100 ? 100 : timeout);
        for (int i = 0; i < n; ++i) {
            struct conn* c = events[i].data.ptr;
            uint32_t want = 0;
            int r = step(c, &want);
            if (r == 0) {
                struct epoll_event ev = {.events = want, .data.ptr = c};
                epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &ev);
                continue;
            }
            if (r < 0) {
                w->errors++;
            } else {
                double finished = now();
                if (finished <= endsAt) {
                    w->done++;
                    w->resumed += SSL_session_reused(c->ssl);
                    record(w, finished - c->began);
                    if (withRequest) {
                        recordWait(w, finished - c->established);
                    }
                }
            }
            finish(epoll, c, r == 1 && !withRequest);
            --open;
            if (w->errors > 1000 && w->done == 0) {
                fprintf(stderr, "tlsload: no handshake succeeds\n");
                exit(2);
            }
            if (limit == 0 || started < limit) {
                ++started;
                if (begin(w, epoll, c) == 0) {
                    ++open;
                } else {
                    w->errors++;
                }
            }
        }
    }
    for (int i = 0; i < perThread; ++i) {
        if (conns[i].ssl != NULL) {
            finish(epoll, &conns[i], 0);
        }
    }
    free(conns);
    close(epoll);
    return NULL;
}

static int compare(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    const char* address = NULL;
    const char* protocols = "http/1.1";
    int opt;
    while ((opt = getopt(argc, argv, "a:s:v:rqt:c:d:n:p:l:R:N:")) != -1) {
        switch (opt) {
            case 'a':
                address = optarg;
                break;
            case 's':
                sni = optarg;
                break;
            case 'v':
                version = strcmp(optarg, "1.2") == 0 ? TLS1_2_VERSION : TLS1_3_VERSION;
                break;
            case 'r':
                resume = 1;
                break;
            case 'q':
                withRequest = 1;
                break;
            case 't':
                threadCount = atoi(optarg);
                break;
            case 'c':
                connectionCount = atoi(optarg);
                break;
            case 'd':
                duration = atof(optarg);
                break;
            case 'n':
                limit = atol(optarg);
                break;
            case 'p':
                path = optarg;
                break;
            case 'l':
                protocols = optarg;
                break;
            case 'R':
                randomDomain = optarg;
                break;
            case 'N':
                owners = atol(optarg);
                break;
            default:
                fprintf(stderr, "usage: see the head of bench/tlsload.c\n");
                return 2;
        }
    }
    const char* colon = address ? strrchr(address, ':') : NULL;
    if (colon == NULL) {
        fprintf(stderr, "tlsload: -a HOST:PORT is required\n");
        return 2;
    }
    char host[64];
    snprintf(host, sizeof host, "%.*s", (int)(colon - address), address);
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)atoi(colon + 1));
    if (inet_pton(AF_INET, host, &target.sin_addr) != 1) {
        fprintf(stderr, "tlsload: %s is no IPv4 address\n", host);
        return 2;
    }
    // ALPN wire form: each name behind its length.
    for (const char* p = protocols; *p != '\0';) {
        size_t n = strcspn(p, ",");
        alpn[alpnLength++] = (unsigned char)n;
        memcpy(alpn + alpnLength, p, n);
        alpnLength += (unsigned)n;
        p += n + (p[n] == ',');
    }
    if (randomDomain != NULL) {
        if (resume || withRequest) {
            fprintf(stderr, "tlsload: -R goes with neither -r nor -q\n");
            return 2;
        }
        // Letters first: a label of digits alone would be no owner name a forge hands out.
        unsigned char seed[8];
        FILE* urandom = fopen("/dev/urandom", "rb");
        if (urandom == NULL || fread(seed, 1, sizeof seed, urandom) != sizeof seed) {
            perror("tlsload: /dev/urandom");
            return 2;
        }
        fclose(urandom);
        for (size_t i = 0; i < 6; ++i) {
            ownerPrefix[i] = (char)('a' + seed[i] % 26);
        }
        ownerPrefix[6] = 'x';
        if (owners < 0) {
            owners = 0;
        }
        if (owners > 0) {
            ownerSent = calloc((size_t)owners, sizeof *ownerSent);
        }
    }
    requestLength = snprintf(requestText, sizeof requestText,
                             "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, sni);
    if (threadCount < 1) {
        threadCount = 1;
    }
    if (connectionCount < threadCount) {
        threadCount = connectionCount;
    }

    struct worker* workers = calloc((size_t)threadCount, sizeof *workers);
    for (int i = 0; i < threadCount; ++i) {
        workers[i].connections =
            connectionCount / threadCount + (i < connectionCount % threadCount ? 1 : 0);
        workers[i].ctx = makeContext();
        workers[i].random = 0x9E3779B97F4A7C15ull * (uint64_t)(i + 1) ^ (uint64_t)getpid();
        if (resume) {
            fetchSession(&workers[i]);
        }
    }
    startedAt = now();
    endsAt = startedAt + duration;
    for (int i = 0; i < threadCount; ++i) {
        pthread_create(&workers[i].thread, NULL, run, &workers[i]);
    }
    long done = 0, resumed = 0, errors = 0;
    size_t total = 0;
    for (int i = 0; i < threadCount; ++i) {
        pthread_join(workers[i].thread, NULL);
        done += workers[i].done;
        resumed += workers[i].resumed;
        errors += workers[i].errors;
        total += workers[i].latencyCount;
    }
    double elapsed = now() - startedAt;
    if (elapsed > duration) {
        elapsed = duration;
    }
    uint32_t* all = malloc((total ? total : 1) * sizeof *all);
    uint32_t* waits = malloc((total ? total : 1) * sizeof *waits);
    size_t at = 0, waitTotal = 0;
    for (int i = 0; i < threadCount; ++i) {
        memcpy(all + at, workers[i].latencies, workers[i].latencyCount * sizeof *all);
        at += workers[i].latencyCount;
        memcpy(waits + waitTotal, workers[i].waits, workers[i].waitCount * sizeof *waits);
        waitTotal += workers[i].waitCount;
    }
    qsort(all, total, sizeof *all, compare);
    qsort(waits, waitTotal, sizeof *waits, compare);
#define PCT(list, n, p) (n ? list[(size_t)((double)(n - 1) * (p))] : 0)
    printf(
        "handshakes=%ld seconds=%.3f rate=%.1f resumed=%ld errors=%ld p50_us=%u p90_us=%u "
        "p99_us=%u max_us=%u",
        done, elapsed, done / elapsed, resumed, errors, PCT(all, total, 0.50),
        PCT(all, total, 0.90), PCT(all, total, 0.99), total ? all[total - 1] : 0);
    if (withRequest) {
        printf(" request_p50_us=%u request_p99_us=%u", PCT(waits, waitTotal, 0.50),
               PCT(waits, waitTotal, 0.99));
    }
    if (randomDomain != NULL) {
        long names = 0;
        if (owners > 0) {
            for (long i = 0; i < owners; ++i) {
                names += atomic_load(&ownerSent[i]);
            }
        } else {
            names = atomic_load(&nextOwner);
        }
        printf(" sent=%ld names=%ld", atomic_load(&namesSent), names);
    }
    printf("\n");
    return 0;
}
