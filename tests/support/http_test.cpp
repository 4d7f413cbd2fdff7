/*
 * Runs httpGet against servers on the loopback interface and checks the status, body and error it
 * returns. For plain HTTP each test hands LoopbackServer a handler that receives the connection's
 * descriptor and the request text and writes the reply, so the test decides what goes over the
 * wire. The server's records of requests and connections then show what the client really sent. A
 * completed transfer has a status and an empty error; a failed one has status 0 and a reason in
 * error. For TLS, an openssl child process takes the place of the loopback server.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/http.h"
#include "support/loopback_server.h"
#include "support/support_fixtures.h"

// Handed to posix_spawnp so that the child gets this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

using vtl::test::LoopbackServer;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// duration.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Returns the whole header line without its CRLF, or an empty string if there is none. The search
// starts with CRLF and is case-sensitive, so it matches at the start of a line and in the given
// spelling. In "GET /a HTTP/1.1\r\nAccept: x\r\n" the match is at 15, the end at 26, and the 9
// characters from 17 are returned.
std::string headerLine(const std::string& request, const std::string& name) {
    const auto at = request.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    const auto end = request.find("\r\n", at + 2);
    return request.substr(at + 2, end - at - 2);
}

struct StatusCase {
    int status;
    std::string body;
};

class HttpStatus : public testing::TestWithParam<StatusCase> {};

// The status is reported, never judged: an error page is a successful transfer.
TEST_P(HttpStatus, IsReportedWithItsBody) {
    const auto c = GetParam();
    LoopbackServer server(
        [&](int fd, const std::string&) { LoopbackServer::sendAll(fd, LoopbackServer::response(c.status, c.body)); });
    const vtl::HttpResponse r = vtl::httpGet(server.url("/m.json"), {}, 5);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.error, "");
}

INSTANTIATE_TEST_SUITE_P(Codes, HttpStatus,
                         testing::Values(StatusCase{200, "{\"version\":\"0.3.0\"}"}, StatusCase{204, ""},
                                         StatusCase{404, "not here"}, StatusCase{503, "busy"}));

TEST(HttpGet, RedirectIsTheAnswerAndIsNotFollowed) {
    // The handler refers to the server that is still being constructed from it. That works because
    // it uses the reference when a request arrives, and the first request is sent after
    // construction.
    LoopbackServer server([&](int fd, const std::string& request) {
        if (request.rfind("GET /moved", 0) == 0)
            LoopbackServer::sendAll(
                fd, LoopbackServer::response(301, "moved", "Location: " + server.url("/target") + "\r\n"));
        else LoopbackServer::sendAll(fd, LoopbackServer::response(200, "target page"));
    });
    const vtl::HttpResponse r = vtl::httpGet(server.url("/moved"), {}, 5);
    // Had the redirect been followed, the same server would have answered 200 with "target page".
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.body, "moved");
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpGet, SendsAcceptByDefaultAndCallerHeadersAsGiven) {
    LoopbackServer server(
        [](int fd, const std::string&) { LoopbackServer::sendAll(fd, LoopbackServer::response(200, "ok")); });
    ASSERT_EQ(
        vtl::httpGet(server.url("/a"), {{"User-Agent", "VeltraneAlign/0.2.1 (Linux)"}, {"X-Empty", ""}}, 5).status,
        200);
    ASSERT_EQ(vtl::httpGet(server.url("/b"), {{"accept", "text/plain"}}, 5).status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /a HTTP/1.1");
    EXPECT_EQ(headerLine(requests[0], "Accept"), "Accept: application/json");
    EXPECT_EQ(headerLine(requests[0], "User-Agent"), "User-Agent: VeltraneAlign/0.2.1 (Linux)");
    // A header with an empty value is still sent, as its name and a colon.
    EXPECT_EQ(headerLine(requests[0], "X-Empty"), "X-Empty:");
    EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);
    // A caller's Accept, in any letter case, replaces the default instead of adding a second.
    EXPECT_EQ(headerLine(requests[1], "accept"), "accept: text/plain");
    EXPECT_EQ(headerLine(requests[1], "Accept"), "");
}

TEST(HttpGet, RefusesBadUrlsAndInjectedHeadersWithoutConnecting) {
    LoopbackServer server(
        [](int fd, const std::string&) { LoopbackServer::sendAll(fd, LoopbackServer::response(200, "ok")); });
    // The last two addresses point at the listening server, so accepting them would show up in the
    // connection count. The final one would also smuggle an extra header line into the request.
    for (const std::string& url : {std::string("not a url"), std::string(""), std::string("file:///etc/passwd"),
                                   std::string("ftp://127.0.0.1/x"), server.url("/a b"), server.url("/\r\nX: y")}) {
        const vtl::HttpResponse r = vtl::httpGet(url, {}, 5);
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_EQ(r.error, "bad url") << url;
    }
    // Four ways to break the header block: a line break in the value, a blank in the name, an
    // empty name and a colon inside the name.
    for (const auto& headers : std::vector<std::map<std::string, std::string>>{
             {{"X-A", "v\r\nInjected: 1"}}, {{"Bad Name", "v"}}, {{"", "v"}}, {{"X-A:", "v"}}}) {
        const vtl::HttpResponse r = vtl::httpGet(server.url(), headers, 5);
        EXPECT_EQ(r.error, "bad header");
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpGet, BodyCapIsExactForAnnouncedAndUnannouncedLengths) {
    // The two bodies differ by a single byte, which pins the cap as inclusive: exactly the limit
    // passes and one more byte fails.
    const std::string atCap(vtl::kHttpBodyLimitBytes, 'x');
    const std::string overCap(vtl::kHttpBodyLimitBytes + 1, 'x');
    LoopbackServer server([&](int fd, const std::string& request) {
        // The two parts of the path are looked up independently, so "/unannounced/over" selects
        // both the longer body and the reply without a length.
        const bool over = request.find("/over") != std::string::npos;
        const std::string& body = over ? overCap : atCap;
        if (request.find("/unannounced") != std::string::npos)  // no length: the body ends with the connection
            LoopbackServer::sendAll(fd, "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body);
        else LoopbackServer::sendAll(fd, LoopbackServer::response(200, body));
    });
    for (const char* path : {"/at", "/unannounced/at"}) {
        const vtl::HttpResponse r = vtl::httpGet(server.url(path), {}, 10);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body.size(), atCap.size()) << path;
    }
    for (const char* path : {"/over", "/unannounced/over"}) {
        const vtl::HttpResponse r = vtl::httpGet(server.url(path), {}, 10);
        // The server did send 200, but a transfer that is broken off reports neither that status
        // nor the part already received.
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.body, "") << path;
        EXPECT_EQ(r.error, "response too large") << path;
    }
}

TEST(HttpGet, StallingServerEndsAtTheDeadline) {
    LoopbackServer server([&](int fd, const std::string&) {
        // Four of the 100 announced bytes arrive, so a status and some body are already in when
        // time runs out; neither may reach the caller.
        LoopbackServer::sendAll(fd, "HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\npart");
        server.stalled();
    });
    const auto start = Clock::now();
    const vtl::HttpResponse r = vtl::httpGet(server.url(), {}, 0.4);
    const double took = secondsSince(start);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.error, "timeout");
    // The lower bound shows that the call really waited, with a little slack for timers. The upper
    // bound is the limit plus the allowed grace.
    EXPECT_GE(took, 0.35);
    EXPECT_LT(took, 0.4 + vtl::kHttpDeadlineGraceSeconds);
}

TEST(HttpGet, CancelFlagEndsATransferPromptly) {
    LoopbackServer server([&](int, const std::string&) { server.stalled(); });
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.store(true);
    });
    const auto start = Clock::now();
    // The limit of 30 seconds is far beyond the 2 seconds allowed below, so an early end cannot
    // come from the deadline.
    const vtl::HttpResponse r = vtl::httpGet(server.url(), {}, 30, &cancel);
    canceller.join();
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(HttpGet, ConnectionClosedMidBodyIsAFailure) {
    LoopbackServer server([](int fd, const std::string&) {
        // Only 15 of the 100 announced bytes are sent before the handler returns. Without an
        // announced length the same close would mark the normal end of the body, as in the
        // unannounced cases of the body cap test.
        LoopbackServer::sendAll(fd, "HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nonly part of it");
    });
    const vtl::HttpResponse r = vtl::httpGet(server.url(), {}, 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(r.error, "");
}

TEST(HttpGet, NothingListeningIsATransportFailure) {
    int port = 0;
    {
        // Starting and destroying a server yields a port number that was free a moment ago and has
        // no listener now.
        LoopbackServer gone([](int, const std::string&) {});
        port = gone.port();
    }
    const vtl::HttpResponse r = vtl::httpGet("http://127.0.0.1:" + std::to_string(port) + "/", {}, 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error, "");
}

// A TLS server with a certificate of its own making, which no system trusts.
class SelfSignedServer {
public:
    // Each early return leaves port_ at 0, which the test takes as a reason to skip. The
    // certificate is made first because s_server loads it at startup.
    explicit SelfSignedServer(const vtl::test::TempDir& dir) {
        const std::string key = dir / "key.pem";
        const std::string cert = dir / "cert.pem";
        // -nodes leaves the key without a passphrase, so s_server can start without asking for
        // one.
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                                 key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Port 0 lets the system pick a free port, which is why the real number has to be read
        // from the child's output.
        std::vector<std::string> args = {"openssl", "s_server", "-4",   "-accept", "0",
                                         "-cert",   cert,       "-key", key,       "-www"};
        // These pointers lead into the strings of args, which must stay alive and unchanged until
        // the spawn call has returned. The null pointer marks the end of the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
        // The parent's write end is closed right after this. While it stayed open, the reading
        // loop would never see end of file if the child exited without printing its port.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            // After a failed spawn the content of pid_ is unspecified, so it is reset to keep the
            // destructor from signalling it.
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        // It prints "ACCEPT 0.0.0.0:<port>" once listening.
        FILE* f = ::fdopen(out[0], "r");
        char line[256];
        while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
            const std::string s(line);
            const auto colon = s.rfind(':');
            if (s.rfind("ACCEPT", 0) == 0 && colon != std::string::npos) {
                port_ = std::atoi(s.c_str() + colon + 1);
                break;
            }
        }
        // Kept open while the child runs, since writing to a pipe without a reader would raise
        // SIGPIPE in it.
        stdout_ = f;
    }
    ~SelfSignedServer() {
        // The check matters: kill with -1 would signal every process this user may signal. Waiting
        // after the signal reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ != nullptr) std::fclose(stdout_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    FILE* stdout_ = nullptr;
};

TEST(HttpGet, SelfSignedCertificateIsRefused) {
    vtl::test::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the key and certificate outlast the
    // process using them.
    SelfSignedServer server(dir);
    if (server.port() == 0) GTEST_SKIP() << "the openssl command is not available";
    const vtl::HttpResponse r = vtl::httpGet("https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
    // Refused at verification, not for want of a listener.
    EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
}

}  // namespace
