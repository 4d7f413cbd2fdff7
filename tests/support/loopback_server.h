// A tiny HTTP server of the tests' own on 127.0.0.1 (an ephemeral port): each connection's
// request head is recorded and handed to a scripted reply. Replies that stall wait on
// `stalled()` until the server stops, so a test never waits for one longer than it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtl::test {

class LoopbackServer {
public:
    // Writes the reply to the connected socket; the connection is closed afterwards.
    using Reply = std::function<void(int fd, const std::string& request)>;

    explicit LoopbackServer(Reply reply);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    std::vector<std::string> requests() const;  // heads received so far, in order
    int connections() const { return connections_.load(); }

    // Blocks the calling reply until the server stops.
    void stalled();

    static void sendAll(int fd, const std::string& data);
    // "HTTP/1.1 <status> X", the given extra header lines, a Content-Length, the body.
    static std::string response(int status, const std::string& body, const std::string& extraHeaders = {});

private:
    Reply reply_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    std::vector<std::string> requests_;
    std::vector<std::thread> handlers_;
    std::vector<int> openFds_;
    std::thread acceptor_;

    void acceptLoop();
    void serve(int fd);
};

// libcurl honours proxy variables; loopback tests must go straight to the server.
void clearProxyEnvironment();

}  // namespace vtl::test
