#pragma once

#include <string>

#include "tests/support/ChildProcess.h"

namespace kstest {

// A certificate authority made for one test with the openssl tool, and server certificates
// that it signs. Point SSL_CERT_FILE at CertFile() to make clients trust it.
class TestCa {
public:
    // Makes the authority's key and certificate in dir under the given base name.
    TestCa(const std::string& dir, const std::string& name = "ca") : dir_(dir), name_(name) {
        ok_ = RunCommand({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:P-256",
                          "-nodes",
                          "-keyout",
                          KeyFile(),
                          "-out",
                          CertFile(),
                          "-days",
                          "2",
                          "-subj",
                          "/CN=Kestrune test authority " + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"},
                         dir_);
    }

    bool Ok() const { return ok_; }
    std::string CertFile() const { return dir_ + "/" + name_ + ".pem"; }
    std::string KeyFile() const { return dir_ + "/" + name_ + ".key"; }

    // Makes <base>.pem and <base>.key in the authority's folder for the subject alternative
    // names (e.g. "DNS:localhost,IP:127.0.0.1"); false when openssl failed.
    bool Issue(const std::string& base, const std::string& altNames) const {
        std::string key = dir_ + "/" + base + ".key";
        std::string csr = dir_ + "/" + base + ".csr";
        std::string cert = dir_ + "/" + base + ".pem";
        std::string ext = dir_ + "/" + base + ".ext";
        WriteText(ext, "subjectAltName=" + altNames + "\nextendedKeyUsage=serverAuth\n");
        return RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key, "-out", csr, "-subj", "/CN=" + base}) &&
               RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", CertFile(), "-CAkey", KeyFile(),
                           "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
    }

private:
    static void WriteText(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }

    std::string dir_;
    std::string name_;
    bool ok_ = false;
};

}  // namespace kstest
