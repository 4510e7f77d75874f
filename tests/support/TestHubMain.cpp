// The test hub as a program of its own, for the demo and the end-to-end tests.
//
//   ks-test-hub authority DIR
//       Makes a certificate authority (DIR/ca.pem, DIR/ca.key) and a certificate for
//       "localhost", 127.0.0.1 and ::1 issued by it (DIR/server.pem, DIR/server.key), for the
//       other servers of a run. The keys are readable by their owner only.
//
//   ks-test-hub serve --ca-cert FILE --ca-key FILE [--port N] [--nid ID] [--journal FILE]
//                     [--sharer-nid ID --sharer-token KEY --sharer-port N]
//       Serves the hub's TLS WebSocket on 127.0.0.1 (a free port unless --port), with a
//       certificate issued by that authority. Answers hello (ping 0) and every login with
//       success and the node id ID (default "7001"); reports no peer node, so every node of
//       a client stays offline. Prints "READY <port>" once listening and runs until SIGTERM,
//       SIGINT or SIGHUP. With --journal every received text frame is appended to FILE as one
//       JSON line {"conn": N, "frame": {...}}, the login key replaced by "***".
//       With --sharer-port a client's sharing node takes part: the login with key KEY gets the
//       node id of --sharer-nid, every other login ID. Once both have logged in, the console's
//       node learns (at each of its logins) that the sharer is reachable directly on 127.0.0.1
//       port N, and each of its connect requests is answered with a group id and a direct TLS
//       channel between the two nodes, used for remote control of the sharer. Prints
//       "JOINED <gid>" for each.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <json/json.h>

#include "tests/support/ScriptedHub.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestHub.h"

namespace {

int Usage() {
    std::cerr << "usage: ks-test-hub authority DIR\n"
                 "       ks-test-hub serve --ca-cert FILE --ca-key FILE [--port N] [--nid ID] "
                 "[--journal FILE]\n"
                 "                       [--sharer-nid ID --sharer-token KEY --sharer-port N]\n";
    return 2;
}

bool ReadAll(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool WritePrivate(const std::string& path, const std::string& text) {
    const mode_t old = umask(077);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    umask(old);
    return static_cast<bool>(out);
}

int MakeAuthority(const std::string& dir) {
    kstest::TestCA ca("Kestrune Demo CA");
    const kstest::CertAndKey server = ca.Issue("localhost");
    if (!WritePrivate(dir + "/ca.pem", ca.CertPem()) || !WritePrivate(dir + "/ca.key", ca.KeyPem()) ||
        !WritePrivate(dir + "/server.pem", server.cert) || !WritePrivate(dir + "/server.key", server.key)) {
        std::cerr << "ks-test-hub: cannot write into " << dir << "\n";
        return 1;
    }
    return 0;
}

// Compact one-line JSON.
std::string Line(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

class Journal {
public:
    explicit Journal(const std::string& path) {
        if (!path.empty())
            out_.open(path, std::ios::app);
    }
    void Frame(size_t connection, const std::string& text) {
        if (!out_.is_open())
            return;
        Json::Value frame;
        Json::CharReaderBuilder b;
        std::string errors;
        std::istringstream in(text);
        if (!Json::parseFromStream(b, in, &frame, &errors))
            frame = text;
        if (frame.isObject() && frame.isMember("key"))
            frame["key"] = "***";
        Json::Value entry;
        entry["conn"] = static_cast<Json::UInt64>(connection);
        entry["frame"] = frame;
        std::lock_guard<std::mutex> lock(mutex_);
        out_ << Line(entry) << "\n";
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

// The hub joining a console's node to a client's sharing node (see the top of this file).
int ServeTwoNodes(const kstest::TestHub::Options& options, const kstest::ScriptedHub::Nodes& nodes,
                  int sharerPort, const sigset_t& stop) {
    std::unique_ptr<kstest::ScriptedHub> hub;
    try {
        hub.reset(new kstest::ScriptedHub(options, nodes));
    } catch (const std::exception& e) {
        std::cerr << "ks-test-hub: cannot listen: " << e.what() << "\n";
        return 1;
    }
    std::cout << "READY " << hub->Port() << std::endl;

    std::atomic<bool> ending{false};
    std::thread joiner([&] {
        // A step of this polling loop, not a bound: as short in slower builds, whose waits scale.
        const int stepMs = std::max(20, 200 / kstest::kSlowdown);
        while (!ending && !(hub->WaitLogin(nodes.console, stepMs) && hub->WaitLogin(nodes.sharer, stepMs))) {
        }
        if (ending)
            return;
        hub->AnnounceSharer(sharerPort);
        // A console that logs in again (a new session) starts from an empty table of peers: it
        // learns of the sharer again, as from a hub it logs in to anew.
        size_t announced = hub->Logins(nodes.console);
        for (size_t n = 1; !ending; ++n) {
            while (!ending && !hub->WaitRequest(n, stepMs)) {
                const size_t logins = hub->Logins(nodes.console);
                if (logins != announced && hub->WaitLogin(nodes.console, stepMs)) {
                    hub->AnnounceSharer(sharerPort);
                    announced = logins;
                }
            }
            if (ending)
                return;
            std::string why;
            const std::string gid = hub->Join(n, std::to_string(500 + n), sharerPort, &why);
            if (gid.empty())
                std::cerr << "ks-test-hub: no channel for connect request " << n << ": " << why << std::endl;
            else
                std::cout << "JOINED " << gid << std::endl;
        }
    });

    int signo = 0;
    sigwait(&stop, &signo);
    ending = true;
    joiner.join();
    hub.reset();
    return 0;
}

int Serve(int argc, char** argv) {
    std::string caCert, caKey, nid = "7001", journalPath, sharerNid, sharerToken;
    int port = 0, sharerPort = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        if (arg == "--ca-cert")
            caCert = value;
        else if (arg == "--ca-key")
            caKey = value;
        else if (arg == "--port")
            port = std::atoi(value.c_str());
        else if (arg == "--nid")
            nid = value;
        else if (arg == "--journal")
            journalPath = value;
        else if (arg == "--sharer-nid")
            sharerNid = value;
        else if (arg == "--sharer-token")
            sharerToken = value;
        else if (arg == "--sharer-port")
            sharerPort = std::atoi(value.c_str());
        else
            return Usage();
    }
    std::string certPem, keyPem;
    if (caCert.empty() || caKey.empty() || !ReadAll(caCert, certPem) || !ReadAll(caKey, keyPem)) {
        std::cerr << "ks-test-hub: the authority's certificate and key are needed\n";
        return 2;
    }
    if (sharerPort != 0 && (sharerNid.empty() || sharerToken.empty() || sharerNid == nid))
        return Usage();
    std::unique_ptr<kstest::TestCA> ca = kstest::TestCA::FromPem(certPem, keyPem);
    if (!ca) {
        std::cerr << "ks-test-hub: the authority's certificate and key do not belong together\n";
        return 1;
    }

    // The signals that end the hub are taken by sigwait below, in no thread of the hub.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Journal journal(journalPath);
    kstest::TestHub::Options options;
    options.ca = ca.get();
    options.port = static_cast<uint16_t>(port);
    options.onFrame = [&journal](size_t connection, const std::string& text) {
        journal.Frame(connection, text);
    };
    if (sharerPort != 0)
        return ServeTwoNodes(options, {nid, sharerNid, sharerToken}, sharerPort, stop);
    std::unique_ptr<kstest::TestHub> hub;
    try {
        hub.reset(new kstest::TestHub(options));
    } catch (const std::exception& e) {
        std::cerr << "ks-test-hub: cannot listen: " << e.what() << "\n";
        return 1;
    }
    hub->On("login", [nid](const Json::Value& request) {
        Json::Value members;
        members["_e"] = "ok";
        members["nid"] = nid;
        return kstest::TestHub::Replies{kstest::TestHub::ReplyTo(request, members)};
    });
    std::cout << "READY " << hub->Port() << std::endl;

    int signo = 0;
    sigwait(&stop, &signo);
    hub.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "authority") == 0)
        return MakeAuthority(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0)
        return Serve(argc, argv);
    return Usage();
}
