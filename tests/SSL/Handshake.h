#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "common/SSL/Context.h"

namespace kstest {

// Runs a handshake between two contexts over a socket pair; returns whether both sides
// completed it. peerCN receives the common name the client saw (empty when none).
inline bool Handshake(const orvandel::SSL::Context& server, const orvandel::SSL::Context& client,
                      std::string* peerCN = nullptr) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    auto side = [](SSL_CTX* ctx, int fd, bool accept, std::string* cn) {
        ::SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        bool ok = (accept ? SSL_accept(ssl) : SSL_connect(ssl)) == 1;
        if (ok && cn) {
            X509* peer = SSL_get1_peer_certificate(ssl);
            cn->clear();
            if (peer) {
                char buf[256] = {};
                X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof(buf));
                *cn = buf;
                X509_free(peer);
            }
        }
        if (!ok)
            shutdown(fd, SHUT_RDWR);  // lets the other side fail instead of waiting
        SSL_free(ssl);
        ERR_clear_error();
        return ok;
    };
    auto srv = std::async(std::launch::async, side, server.get(), fds[0], true, nullptr);
    bool clientOk = side(client.get(), fds[1], false, peerCN);
    bool serverOk = srv.get();
    close(fds[0]);
    close(fds[1]);
    return clientOk && serverOk;
}

}  // namespace kstest
