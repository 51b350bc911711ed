// The system resolver: one c-ares channel driven by a thread of its own. c-ares channels are not
// safe for concurrent use, so every channel operation runs on that thread; callers hand it jobs
// through a queue and an eventfd, and each answer goes back to the awaiting coroutine's own loop
// through platform::ReturnToLoop. No I/O thread ever waits on DNS.
//
// Configuration is read once, when the backend starts: c-ares reads resolv.conf
// (servers, search list, ndots, rotate; LOCALDOMAIN and RES_OPTIONS) and the hosts order of
// nsswitch.conf at ares_init, as the C library's resolver reads its configuration once per
// process. c-ares 1.18 ignores "timeout:", "attempts:" and "single-request", so those come from
// the C library's own reading of the same files (res_ninit), defaults included (5 s, 2 attempts).

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/dns/resolver.hpp"
#include "internal/platform/loop_bridge.hpp"

namespace vesk::dns {

namespace {

std::string formatPeer(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "";
}

// Names as the C library presents them carry no final dot (the root alone is ".").
std::string absoluteName(const char* name) {
    std::string s(name);
    if (s != ".") s += '.';
    return s;
}

class AresBackend final : public Backend {
public:
    // `servers`, when given, replaces the configured name servers (c-ares' "host:port,..." form).
    explicit AresBackend(const std::string* servers = nullptr) {
        readConfig();
        if (servers != nullptr && initStatus_ == ARES_SUCCESS) {
            initStatus_ = ares_set_servers_ports_csv(channel_, servers->c_str());
        }
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            // Without a way to wake the thread every lookup fails at once (see post).
            initStatus_ = ARES_ENOMEM;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    // Backend
    const ResolverConfig& Config() const override { return config_; }

    asio::awaitable<std::vector<Answer>> Query(std::string name,
                                               std::vector<QueryType> types) override {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::vector<Answer>)>(
            [this](auto handler, std::string name, std::vector<QueryType> types) {
                auto done = platform::ReturnToLoop<std::vector<Answer>>(std::move(handler));
                post([this, name = std::move(name), types = std::move(types),
                      done = std::move(done)]() mutable {
                    startQueries(name, types, std::move(done));
                });
            },
            asio::use_awaitable, std::move(name), std::move(types));
    }

    asio::awaitable<std::optional<std::string>> HostsLookup(std::string name) override {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::optional<std::string>)>(
            [this](auto handler, std::string name) {
                auto done = platform::ReturnToLoop<std::optional<std::string>>(std::move(handler));
                post([this, name = std::move(name), done = std::move(done)]() mutable {
                    done(hostsLookup(std::move(name)));
                });
            },
            asio::use_awaitable, std::move(name));
    }

private:
    using Job = std::move_only_function<void()>;

    // The answers of one Query call, collected in the order they arrive.
    struct Batch {
        std::vector<Answer> answers;
        size_t pending = 0;
        std::move_only_function<void(std::vector<Answer>)> done;
    };
    struct PendingQuery {
        AresBackend* self;
        Batch* batch;
        QueryType type;
    };

    void readConfig() {
        // Time-outs, attempts and single-request as the C library reads them.
        struct __res_state state;
        std::memset(&state, 0, sizeof state);
        int timeoutSeconds = RES_TIMEOUT;
        int attempts = RES_DFLRETRY;
        if (res_ninit(&state) == 0) {
            timeoutSeconds = state.retrans > 0 ? state.retrans : RES_TIMEOUT;
            attempts = state.retry > 0 ? state.retry : 1;
            config_.singleRequest = (state.options & (RES_SNGLKUP | RES_SNGLKUPREOP)) != 0;
        }
        res_nclose(&state);

        initStatus_ = ares_library_init(ARES_LIB_INIT_ALL);
        if (initStatus_ != ARES_SUCCESS) return;
        ares_options options{};
        options.timeout = timeoutSeconds * 1000;
        options.tries = attempts;
        options.sock_state_cb = &AresBackend::onSocketState;
        options.sock_state_cb_data = this;
        initStatus_ = ares_init_options(
            &channel_, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
        if (initStatus_ != ARES_SUCCESS) return;
        ares_set_socket_functions(channel_, &kSocketFunctions, this);

        ares_options saved{};
        int mask = 0;
        if (ares_save_options(channel_, &saved, &mask) == ARES_SUCCESS) {
            config_.ndots = saved.ndots;
            for (int i = 0; i < saved.ndomains; i++) config_.search.emplace_back(saved.domains[i]);
            if (saved.lookups != nullptr && saved.lookups[0] != '\0') {
                config_.hostsOrder = saved.lookups;
            }
            ares_destroy_options(&saved);
        }
    }

    void post(Job job) {
        if (wakeFd_ < 0) {
            job();  // touches no channel state: initStatus_ reports the failure
            return;
        }
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        uint64_t one = 1;
        // A full counter still wakes the thread, so a failed write loses nothing.
        [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
    }

    [[noreturn]] void run() {
        std::vector<Job> jobs;
        std::vector<pollfd> fds;
        for (;;) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
            {
                std::lock_guard lock(mutex_);
                jobs.swap(jobs_);
            }
            for (Job& job : jobs) job();
            jobs.clear();

            fds.clear();
            fds.push_back({wakeFd_, POLLIN, 0});
            for (auto [fd, events] : sockets_) fds.push_back({fd, events, 0});
            int waitMs = -1;
            if (initStatus_ == ARES_SUCCESS) {
                timeval tv{};
                if (timeval* t = ares_timeout(channel_, nullptr, &tv)) {
                    waitMs = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
                }
            }
            if (poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) continue;
            if (initStatus_ != ARES_SUCCESS) continue;
            for (size_t i = 1; i < fds.size(); i++) {
                if (fds[i].revents == 0) continue;
                ares_socket_t readFd =
                    (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
                ares_socket_t writeFd = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
                lastReadGotData_ = false;
                ares_process_fd(channel_, readFd, writeFd);
            }
            // Time-outs and retries.
            lastReadGotData_ = false;
            ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }

    void startQueries(const std::string& name, const std::vector<QueryType>& types,
                      std::move_only_function<void(std::vector<Answer>)> done) {
        if (types.empty() || initStatus_ != ARES_SUCCESS) {
            std::vector<Answer> answers;
            for (QueryType type : types) {
                Answer answer;
                answer.type = type;
                answer.detail = ares_strerror(initStatus_);
                answers.push_back(std::move(answer));
            }
            done(std::move(answers));
            return;
        }
        auto* batch = new Batch{{}, types.size(), std::move(done)};
        for (QueryType type : types) {
            lastReadGotData_ = false;
            ares_query(channel_, name.c_str(), ns_c_in, static_cast<int>(type),
                       &AresBackend::onAnswer, new PendingQuery{this, batch, type});
        }
    }

    static void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
        std::unique_ptr<PendingQuery> query(static_cast<PendingQuery*>(arg));
        Batch* batch = query->batch;
        batch->answers.push_back(query->self->makeAnswer(query->type, status, abuf, alen));
        if (--batch->pending == 0) {
            std::unique_ptr<Batch> finished(batch);
            finished->done(std::move(finished->answers));
        }
    }

    // Runs inside the c-ares callback, so the last datagram read is the answer's own.
    Answer makeAnswer(QueryType type, int status, const unsigned char* abuf, int alen) {
        Answer answer;
        answer.type = type;
        switch (status) {
            case ARES_SUCCESS:
                answer.server = lastPeer_;
                answer.outcome = Outcome::Answered;
                if (!parseAnswer(answer, abuf, alen)) answer.outcome = Outcome::BadResponse;
                break;
            case ARES_ENODATA:
                answer.server = lastPeer_;
                answer.outcome = Outcome::NoData;
                break;
            case ARES_ENOTFOUND:
                answer.server = lastPeer_;
                answer.outcome = Outcome::NameError;
                break;
            case ARES_EFORMERR:
            case ARES_ESERVFAIL:
            case ARES_ENOTIMP:
            case ARES_EREFUSED:
                answer.server = lastPeer_;
                answer.outcome = Outcome::Misbehaving;
                break;
            case ARES_ECONNREFUSED:
                // c-ares 1.18 also ends a query this way when every server answered SERVFAIL,
                // REFUSED or NOTIMP; only then was data read while the query ended.
                if (lastReadGotData_) {
                    answer.server = lastPeer_;
                    answer.outcome = Outcome::Misbehaving;
                } else {
                    answer.outcome = Outcome::Refused;
                }
                break;
            case ARES_ETIMEOUT:
                answer.outcome = Outcome::Timeout;
                break;
            case ARES_EBADRESP:
                if (lastReadGotData_) answer.server = lastPeer_;
                answer.outcome = Outcome::BadResponse;
                break;
            default:
                answer.outcome = Outcome::OtherFailure;
                answer.detail = ares_strerror(status);
                break;
        }
        return answer;
    }

    static bool parseAnswer(Answer& answer, const unsigned char* abuf, int alen) {
        if (answer.type == QueryType::TXT) {
            ares_txt_ext* txt = nullptr;
            int status = ares_parse_txt_reply_ext(abuf, alen, &txt);
            if (status == ARES_ENODATA) return true;  // records of other types only
            if (status != ARES_SUCCESS) return false;
            // One node per character-string; record_start marks the first of each record.
            for (ares_txt_ext* node = txt; node != nullptr; node = node->next) {
                if (node->record_start || answer.texts.empty()) answer.texts.emplace_back();
                answer.texts.back().append(reinterpret_cast<const char*>(node->txt), node->length);
            }
            ares_free_data(txt);
            return true;
        }
        // c-ares' address parsers follow the alias chain by name and drop address records
        // that do not fit it; the first record of the asked type is wanted as it stands, so the
        // answer section is walked with the C library's record parser instead.
        ns_msg message;
        if (ns_initparse(abuf, alen, &message) < 0) return false;
        int count = ns_msg_count(message, ns_s_an);
        for (int i = 0; i < count; i++) {
            ns_rr rr;
            if (ns_parserr(&message, ns_s_an, i, &rr) < 0) return false;
            Record record;
            record.owner = absoluteName(ns_rr_name(rr));
            record.type = ns_rr_type(rr);
            if (record.type == ns_t_cname) {
                char target[NS_MAXDNAME];
                if (dn_expand(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(rr), target,
                              sizeof target) < 0) {
                    return false;
                }
                record.target = absoluteName(target);
            }
            answer.records.push_back(std::move(record));
        }
        return true;
    }

    std::optional<std::string> hostsLookup(std::string name) {
        // A NUL would cut the name short and match a line for another name.
        if (initStatus_ != ARES_SUCCESS || name.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        // Hosts-file names carry no final dot.
        if (name.size() > 1 && name.back() == '.') name.pop_back();
        hostent* host = nullptr;
        std::optional<std::string> canonical;
        if (ares_gethostbyname_file(channel_, name.c_str(), AF_UNSPEC, &host) == ARES_SUCCESS &&
            host != nullptr && host->h_name != nullptr) {
            canonical = host->h_name;
        }
        if (host != nullptr) ares_free_hostent(host);
        return canonical;
    }

    static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<AresBackend*>(data);
        if (!readable && !writable) {
            self->sockets_.erase(fd);
        } else {
            self->sockets_[fd] =
                static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
        }
    }

    // Plain system calls, with two additions: note which server data came from, and never raise
    // SIGPIPE on a TCP connection the server closed. c-ares leaves sockets it did not open
    // itself blocking, so they are opened non-blocking here: one read must never stall the
    // thread.
    static ares_socket_t openSocket(int domain, int type, int protocol, void*) {
        return socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    }
    static int closeSocket(ares_socket_t fd, void*) { return close(fd); }
    static int connectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length,
                             void*) {
        return connect(fd, address, length);
    }
    static ares_ssize_t receive(ares_socket_t fd, void* buffer, size_t length, int flags,
                                sockaddr* from, ares_socklen_t* fromLength, void* data) {
        ssize_t n = recvfrom(fd, buffer, length, flags, from, fromLength);
        if (n > 0) {
            int saved = errno;
            auto* self = static_cast<AresBackend*>(data);
            self->lastPeer_ = formatPeer(fd);
            self->lastReadGotData_ = true;
            errno = saved;
        }
        return n;
    }
    static ares_ssize_t sendVector(ares_socket_t fd, const iovec* vector, int count, void*) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(vector);
        message.msg_iovlen = static_cast<size_t>(count);
        return sendmsg(fd, &message, MSG_NOSIGNAL);
    }
    static constexpr ares_socket_functions kSocketFunctions = {
        &AresBackend::openSocket, &AresBackend::closeSocket, &AresBackend::connectSocket,
        &AresBackend::receive, &AresBackend::sendVector};

    ResolverConfig config_;
    int initStatus_ = ARES_ENOTINITIALIZED;
    ares_channel channel_ = nullptr;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::vector<Job> jobs_;  // guarded by mutex_
    // The rest belongs to the c-ares thread.
    std::unordered_map<ares_socket_t, short> sockets_;
    std::string lastPeer_;
    bool lastReadGotData_ = false;
    std::thread thread_;
};

}  // namespace

namespace {

// Never destroyed: the c-ares thread has no end, and lookups may still be in flight while the
// process ends. Kept in a list so that they stay reachable.
Backend& started(AresBackend* backend) {
    static std::mutex lock;
    static auto* all = new std::vector<AresBackend*>();
    std::lock_guard guard(lock);
    all->push_back(backend);
    return *backend;
}

}  // namespace

Backend& StartSystemBackend() { return started(new AresBackend()); }

Backend& StartAresBackend(const std::string& servers) { return started(new AresBackend(&servers)); }

}  // namespace vesk::dns
