// SPDX-License-Identifier: MIT
// mqtt_support.cpp - the broker, the MQTT client and the child processes.
#include "mqtt_support.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

namespace zorv_test {

namespace {

// Runs servers and programs as child processes and talks to them over loopback as an MQTT, TCP and
// HTTP client. Broker, NatsCluster and Child start processes through spawn, with output in files
// that read_all returns later. Readiness is found by polling with eventually: a TCP connect for
// the broker, an acknowledged publish for a cluster node, a message sent to itself for Client. A
// positive pid marks a child to signal and reap, and the kill and stop methods set it to -1
// afterwards. Client shares its state with the library's network thread under one mutex.
std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns null when neither path is executable. Broker's constructor checks for that before
// start() turns the result into a std::string, which must not be built from null.
const char *mosquitto_binary()
{
    for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// A port of the loopback that nothing listens on right now.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The port in the zeroed address is 0, so the kernel picks an unused one and getsockname reads
    // it back. The socket is closed before returning so that the server given this port can bind
    // it.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection as soon as a listener exists, so this needs no reply
    // from the server itself.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void mosquitto_once()
{
    // The static initialiser runs once per process however many clients are made; the library must
    // be initialised before its other functions are used.
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

// argv[0] must be a full path, since execv does not search PATH. The parent gets the pid at once
// and learns of a failed exec only later, as exit status 127.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out, const std::string &err)
{
    pid_t pid = fork();
    if (pid == 0) {
        // O_TRUNC empties the file on each start, so a restarted broker's log holds only its
        // latest run.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        // execv wants a null-terminated array of pointers. They point into argv, which lives on in
        // the child's copy of the memory until the exec replaces it.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent; a plain exit
        // could write the parent's pending output a second time.
        _exit(127);
    }
    return pid;
}

} // namespace

bool eventually(const std::function<bool()> &cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once even with seconds
        // at 0. A slow condition can overrun: one that takes 2 s and begins just before a 40 s
        // limit ends near 42 s.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- NATS cluster --------------------------------------------------------

bool publish_acknowledged(int port, const std::string &topic, const std::string &payload,
                          double seconds)
{
    // With QoS 1, mosquitto_pub exits with 0 only after the broker's acknowledgement, so its exit
    // status is the answer.
    pid_t pid =
        spawn({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1",
               "-t", topic, "-m", payload, "-i", "zorv-probe-" + std::to_string(getpid())},
              "/dev/null", "/dev/null");
    int status = 0;
    // WNOHANG gives 0 while the child runs and its pid once it has ended; that call also reaps it
    // and fills status.
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NatsCluster::NatsCluster(int count)
{
    const char *binary = nullptr;
    // There is no break, so /usr/bin wins when both paths are executable.
    for (const char *p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
        if (access(p, X_OK) == 0)
            binary = p;
    if (binary == nullptr) {
        reason_ = "no nats-server installed (make deps installs it)";
        return;
    }
    if (access("/usr/bin/mosquitto_pub", X_OK) != 0) {
        reason_ = "no mosquitto_pub to see the cluster ready (make deps installs it)";
        return;
    }
    char dir[] = "/tmp/zorv-nats-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        reason_ = std::string("no scratch directory: ") + std::strerror(errno);
        return;
    }
    // Set only once the directory exists; the destructor takes a non-empty dir_ as the sign that
    // there is something to remove.
    dir_ = dir;
    nodes_.resize(static_cast<std::size_t>(count));
    // Every port is chosen before the first configuration is written, because each node's file
    // lists the route ports of all nodes.
    for (Node &n : nodes_) {
        n.client = free_port();
        n.route = free_port();
        n.mqtt = free_port();
    }
    std::string routes;
    for (const Node &n : nodes_)
        routes += (routes.empty() ? "" : ", ") + std::string("nats-route://127.0.0.1:") +
                  std::to_string(n.route);
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        Node &n = nodes_[i];
        std::string name = "n" + std::to_string(i + 1);
        std::string conf = dir_ + "/" + name + ".conf";
        std::ofstream out(conf);
        // Each node needs its own server_name and store directory, while the cluster name and the
        // routes are the same for all. stream_replicas equals the node count, so each node holds a
        // copy.
        out << "server_name: " << name << "\n"
            << "listen: 127.0.0.1:" << n.client << "\n"
            << "jetstream { store_dir: \"" << dir_ << "/" << name
            << "\", max_memory_store: 64MB, max_file_store: 256MB }\n"
            << "cluster { name: zorv, listen: 127.0.0.1:" << n.route << ", routes: [" << routes
            << "] }\n"
            << "mqtt { listen: 127.0.0.1:" << n.mqtt << ", stream_replicas: " << count << " }\n";
        // Flushes the file to disk before the server started on the next line reads it.
        out.close();
        // Started without waiting in between: JetStream needs a majority to elect a leader, for
        // example two of three nodes, so the first node could not become ready alone.
        n.pid = spawn({binary, "-c", conf}, "/dev/null", dir_ + "/" + name + ".log");
    }
    // The MQTT listeners take sessions once JetStream has elected its
    // leaders, some seconds after the start.
    for (int i = 0; i < count; ++i)
        if (!eventually([&] { return publish_acknowledged(mqtt_port(i), "zorv-ready", "1", 2.0); },
                        40)) {
            // The nodes already started keep running until the destructor kills them; running_
            // stays false, and the reason carries at most 2000 characters of the log.
            reason_ = "nats-server node " + std::to_string(i + 1) +
                      " never took an MQTT publish: " + log(i).substr(0, 2000);
            return;
        }
    running_ = true;
}

NatsCluster::~NatsCluster()
{
    // SIGKILL also ends a node stopped by pause(). All nodes are reaped before the directory goes,
    // so none still writes into it.
    for (Node &n : nodes_)
        if (n.pid > 0) {
            kill(n.pid, SIGKILL);
            waitpid(n.pid, nullptr, 0);
        }
    if (!dir_.empty()) {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }
}

std::string NatsCluster::address(int node) const
{
    return "127.0.0.1:" + std::to_string(mqtt_port(node));
}

void NatsCluster::kill_hard(int node)
{
    Node &n = nodes_[static_cast<std::size_t>(node)];
    if (n.pid > 0) {
        kill(n.pid, SIGKILL);
        waitpid(n.pid, nullptr, 0);
        // Makes a second call, and the destructor, pass over this node.
        n.pid = -1;
    }
}

void NatsCluster::stop_clean(int node)
{
    Node &n = nodes_[static_cast<std::size_t>(node)];
    if (n.pid > 0) {
        // A paused node has to be resumed first: SIGTERM stays pending while it is stopped, and
        // the waitpid below has no time limit.
        kill(n.pid, SIGTERM);
        waitpid(n.pid, nullptr, 0);
        n.pid = -1;
    }
}

void NatsCluster::pause(int node) { kill(nodes_[static_cast<std::size_t>(node)].pid, SIGSTOP); }

void NatsCluster::resume(int node) { kill(nodes_[static_cast<std::size_t>(node)].pid, SIGCONT); }

std::string NatsCluster::log(int node) const
{
    // Nodes are numbered from 0 but named from 1, so node 0 writes to n1.log.
    return read_all(dir_ + "/n" + std::to_string(node + 1) + ".log");
}

// ---- Broker -------------------------------------------------------------

Broker::Broker(const std::string &listener)
{
    if (mosquitto_binary() == nullptr) {
        reason_ = "no mosquitto broker installed (make deps installs it)";
        return;
    }
    char dir[] = "/tmp/zorv-broker-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        reason_ = std::string("no scratch directory: ") + std::strerror(errno);
        return;
    }
    dir_ = dir;
    // Kept for the life of the object, so restart() comes back at the same address.
    port_ = free_port();
    conf_ = dir_ + "/mosquitto.conf";
    // The listener text goes in unchanged and must end with a newline, or "persistence false"
    // would run into its last line. Without persistence a restart begins with nothing retained,
    // and logging to stderr is what fills broker.log.
    std::ofstream conf(conf_);
    conf << "listener " << port_ << " 127.0.0.1\n"
         << listener << "persistence false\n"
         << "log_dest stderr\n";
    // As root it would switch to its own user, who cannot read this file.
    if (geteuid() == 0)
        conf << "user root\n";
    conf.close();
    start();
}

Broker::~Broker()
{
    // The broker must be gone before its files are, and rmdir succeeds only on an empty directory,
    // hence the two unlinks first.
    kill_hard();
    if (!dir_.empty()) {
        unlink(conf_.c_str());
        unlink((dir_ + "/broker.log").c_str());
        rmdir(dir_.c_str());
    }
}

std::string Broker::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool Broker::start()
{
    pid_ = spawn({mosquitto_binary(), "-c", conf_}, "/dev/null", dir_ + "/broker.log");
    // The wait also ends when the process has exited, so a rejected configuration is reported
    // without using up the 5 s. The second accepts() tells the two outcomes apart.
    if (!eventually([&] { return accepts(port_) || waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5) ||
        !accepts(port_)) {
        reason_ = "mosquitto did not start: " + read_all(dir_ + "/broker.log");
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }
    return true;
}

void Broker::kill_hard()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void Broker::pause()
{
    // The check matters because kill() with -1 would signal every process this user may signal.
    if (pid_ > 0)
        kill(pid_, SIGSTOP);
}

void Broker::resume()
{
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

void Broker::stop_clean()
{
    if (pid_ > 0) {
        // As with a cluster node, a paused broker must be resumed before this, since the wait is
        // unbounded.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

bool Broker::restart()
{
    kill_hard();
    return start();
}

// ---- Client -------------------------------------------------------------

Client::Client(int port, const std::vector<std::string> &filters) : filters_(filters)
{
    mosquitto_once();
    // A null id with a clean session lets the client have a generated id and no stored state; this
    // is handed to the callbacks as self.
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *self, int rc) {
        auto *c = static_cast<Client *>(self);
        if (rc != 0)
            return;
        // Subscribing here rather than in the constructor repeats it after an automatic reconnect,
        // when the broker has forgotten a clean session. It also puts these requests on the wire
        // before connected_ lets the constructor send its probe.
        for (const std::string &f : c->filters_)
            mosquitto_subscribe(m, nullptr, f.c_str(), 0);
        std::lock_guard<std::mutex> lock(c->mutex_);
        c->connected_ = true;
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *, int, int, const int *) {});
    mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
        auto *c = static_cast<Client *>(self);
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            // Topic and payload are copied because the library frees the message after the
            // callback. The payload is taken by length, so it may contain zero bytes.
            c->got_.push_back({m->topic,
                               std::string(static_cast<const char *>(m->payload),
                                           static_cast<std::size_t>(m->payloadlen)),
                               m->retain});
            ++c->received_;
        }
        // Notified after the lock is released, so a woken waiter does not block on the mutex at
        // once.
        c->arrived_.notify_all();
    });
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    // The broker's answer to the connect is handled by this network thread, so the wait for
    // connected() can only succeed after it starts.
    mosquitto_loop_start(mosq_);
    eventually([&] { return connected(); }, 5);
    // The subscriptions are in place once the broker answered a ping-like
    // round trip: a message to a topic of our own comes back.
    std::string probe = "zorv-test/probe/" + std::to_string(reinterpret_cast<uintptr_t>(this));
    // The probe follows the filters on the same connection, so its return shows they were handled
    // too. The object's address keeps the topic apart from those of other live clients in this
    // process. The probe is recorded like other messages and counts in received().
    mosquitto_subscribe(mosq_, nullptr, probe.c_str(), 0);
    mosquitto_publish(mosq_, nullptr, probe.c_str(), 1, "p", 0, false);
    eventually([&] { return count([&](const Received_mqtt &r) { return r.topic == probe; }) > 0; },
               5);
}

Client::~Client()
{
    mosquitto_disconnect(mosq_);
    // The thread has to end before the handle is destroyed and the members go, since the callbacks
    // use both.
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

bool Client::connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

void Client::publish(const std::string &topic, const std::string &payload, bool retain)
{
    // Queues the message with QoS 1 and returns without waiting for the acknowledgement.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
}

std::vector<Received_mqtt> Client::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can search it, and run their predicates, without holding the
    // mutex.
    return got_;
}

std::optional<Received_mqtt>
Client::wait_for(const std::function<bool(const Received_mqtt &)> &pred, double seconds)
{
    std::optional<Received_mqtt> found;
    eventually(
        [&] {
            // Each poll searches the whole record from the oldest message, so one that arrived
            // before the call also matches; clear() first to wait for a new one.
            for (const Received_mqtt &r : messages())
                if (pred(r)) {
                    found = r;
                    return true;
                }
            return false;
        },
        seconds);
    return found;
}

std::size_t Client::count(const std::function<bool(const Received_mqtt &)> &pred) const
{
    std::size_t n = 0;
    for (const Received_mqtt &r : messages())
        n += pred(r) ? 1 : 0;
    return n;
}

std::size_t Client::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool Client::wait_received(std::size_t n, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The mutex is released while waiting, so the callback can add messages. n is a total since
    // construction: after received() gave 5, waiting for three more means n = 8.
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return received_ >= n; });
}

void Client::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // received_ is left alone, so totals passed to wait_received() stay valid across a clear().
    got_.clear();
}

// ---- Child --------------------------------------------------------------

Child::Child(const std::vector<std::string> &argv)
{
    char out[] = "/tmp/zorv-child-out-XXXXXX";
    char err[] = "/tmp/zorv-child-err-XXXXXX";
    // mkstemp creates the file under a unique name; only the name is kept, as spawn opens it
    // again.
    close(mkstemp(out));
    close(mkstemp(err));
    out_ = out;
    err_ = err;
    pid_ = spawn(argv, out_, err_);
}

Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    unlink(out_.c_str());
    unlink(err_.c_str());
}

bool Child::alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

int Child::stop()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A program that handles SIGTERM and exits with 3 gives 3; one that the signal itself ends
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Child::wait(double seconds)
{
    int status = 0;
    // Polled every millisecond: the benchmark times processes by it.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) {
        // On timeout pid_ is kept, so wait() or stop() can be called again. After a -1, a positive
        // pid() means time ran out, while a signal's end leaves it at -1.
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Child::out() const { return read_all(out_); }
std::string Child::err() const { return read_all(err_); }

namespace {

// A "Name:   N kB" line of /proc/PID/status; -1 when there is none.
long status_kib(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon keeps a name from matching a longer one. For "VmRSS:    5120 kB" parsing starts at
    // offset 6, skips the blanks and stops at the unit, giving 5120.
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

} // namespace

long Child::rss_kib() const { return status_kib(pid_, "VmRSS"); }

long Child::peak_rss_kib() const { return status_kib(pid_, "VmHWM"); }

int free_loopback_port() { return free_port(); }

int listen_loopback(int *port)
{
    // Close-on-exec keeps spawned children from inheriting the socket and holding the port open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(*port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // getsockname supplies the real port when *port was 0. On failure *port is unchanged; on
    // success the caller owns the descriptor.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

std::string http_get(int port, const std::string &path, double seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit holds for each blocking call, not the whole exchange. Fractions are dropped, so
    // 2.9 becomes 2 s; pass at least 1, since a zero timeout means no limit.
    timeval tv{static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the test process.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n = 0;
        // An HTTP/1.0 server closes the connection after the body, which makes recv return 0 and
        // ends the loop.
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    // The first blank line ends the headers, and 4 is its length. The status line is not looked
    // at, so an error page's body is returned like any other.
    std::size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? "" : got.substr(body + 4);
}

} // namespace zorv_test
