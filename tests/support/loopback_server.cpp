/*
 * Accepts loopback TCP connections on one thread and serves each on a thread of its own, which
 * reads the request up to the blank line, records it and hands it with the raw socket to the
 * scripted reply. The mutex guards the recorded heads and the list of open sockets, which the
 * acceptor, the handlers and the test's thread share. Destruction raises the stop flag, wakes
 * stalled replies and blocked reads, then joins the acceptor before the handlers.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace vtl::test {

void clearProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
}

LoopbackServer::LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    clearProxyEnvironment();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a reply in stalled() cannot miss the wake-up between testing
        // the flag and going to sleep.
        stopping_.store(true);
        // Ends a blocking recv in a handler without closing the descriptor, which stays the
        // handler's to close.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joined first because this thread appends to handlers_; afterwards the loop can walk the
    // vector without the lock.
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    ::close(listenFd_);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackServer::stalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopCv_.wait(lock, [this] { return stopping_.load(); });
}

void LoopbackServer::sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string LoopbackServer::response(int status, const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms timeout bounds how long an idle loop goes without looking at the stop flag.
        if (::poll(&p, 1, 50) < 0 || stopping_.load()) return;
        if ((p.revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        const std::lock_guard<std::mutex> lock(mutex_);
        openFds_.push_back(fd);
        handlers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackServer::serve(int fd) {
    std::string head;
    char buf[4096];
    // The blank line may be split between two reads, so the whole head is searched again each
    // time. Body bytes that arrive with it stay in the head.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
    }
    if (!stopping_.load()) reply_(fd, head);
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase(openFds_, fd);  // before close, so the number is never shut down once reused
    ::close(fd);
}

}  // namespace vtl::test
