#pragma once

// A certificate authority made at test time with the openssl tool, and server certificates
// it issues. Keys are P-256; everything lives in the given folder.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/support/TempDir.h"

namespace kstest {

class TestCa {
public:
    struct Issued {
        std::string cert;  // PEM certificate path
        std::string key;   // PEM key path
    };

    // Makes the authority "<name>" in dir.
    TestCa(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign"
            " -keyout " + Path("ca.key") + " -out " + Path("ca.pem"));
    }

    // The authority's certificate, for SSL_CERT_FILE.
    std::string CertFile() const { return Path("ca.pem"); }

    // A server certificate for the subject alternative names san, e.g.
    // "IP:127.0.0.1,DNS:localhost".
    Issued Issue(const std::string& stem, const std::string& san) const {
        Issued out{Path(stem + ".pem"), Path(stem + ".key")};
        WriteFile(Path(stem + ".ext"), "subjectAltName=" + san +
                                           "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + stem + "'" +
            " -keyout " + out.key + " -out " + Path(stem + ".csr"));
        Run("openssl x509 -req -days 2 -in " + Path(stem + ".csr") + " -CA " + CertFile() + " -CAkey " +
            Path("ca.key") + " -CAcreateserial -extfile " + Path(stem + ".ext") + " -out " + out.cert);
        return out;
    }

private:
    std::string Path(const std::string& name) const { return dir_ + "/" + name_ + "-" + name; }

    static void Run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }

    std::string dir_;
    std::string name_;
};

}  // namespace kstest
