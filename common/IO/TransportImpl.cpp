/*
 * Runs the sends and receives of one socket on two work loops with a single worker each. A public
 * call checks dead_ and posts an operation; the worker then runs DoSend, DoRecv or
 * DoRecvUntilChars and passes the count and code to the completion, or back to the waiting caller.
 * Asynchronous operations hold a shared pointer to the transport, so it outlives them. Terminate
 * sets dead_ once and for good, after which new requests are refused.
 */
#include "common/IO/TransportImpl.h"

#include <new>

#include "common/Core/Logging.h"
#include "common/Core/Utils.h"

namespace orvandel {
namespace IO {

// The loops start only after construction, and a loop refuses posts until it is launched, so a
// transport built without Create cannot send or receive.
Transport::Ptr TransportImpl::Create(std::shared_ptr<Socket> socket) {
    // make_shared: the queued operations take shared_from_this from the first call on.
    auto transport = std::make_shared<TransportImpl>(std::move(socket));
    transport->Start();
    return transport;
}

// name_ reads the member socket_, because the parameter has already been moved from; this relies
// on socket_ being declared before name_. A null socket is accepted and gives an empty name.
TransportImpl::TransportImpl(std::shared_ptr<Socket> socket)
    : socket_(std::move(socket)), receiveBuffer_(128), name_(socket_ ? socket_->GetName() : std::string()) {
    recvLoop_ = Core::WorkLoop::Create(("recv:" + name_).c_str());
    sendLoop_ = Core::WorkLoop::Create(("send:" + name_).c_str());
}

TransportImpl::~TransportImpl() {
    // Returns at once if Terminate was called before; otherwise it closes the socket and stops the
    // loops before the members they use are released.
    Terminate();
    ORV_LOGGER(log);
    log.Debug(": destroy.");
    std::vector<char>().swap(receiveBuffer_);
    recvLoop_.reset();
    sendLoop_.reset();
    std::atomic_store(&socket_, std::shared_ptr<Socket>());
}

// One worker per loop keeps operations in the order posted and lets receiveBuffer_ be used without
// a lock.
void TransportImpl::Start() {
    recvLoop_->Launch(1);
    sendLoop_->Launch(1);
}

void TransportImpl::Terminate() {
    ORV_LOGGER(log);
    // Only the first call does the work: two callers joining the same workers at once would
    // be undefined, and a later call would find nothing left to do anyway.
    if (dead_.exchange(true))
        return;
    const std::string name = name_;
    // The socket is closed before the workers are joined, since a worker still waiting in a read
    // would hold up Terminate for as long as the peer stayed silent.
    std::shared_ptr<Socket> socket = GetSocket();
    if (socket && socket->IsConnected()) {
        log.Debug("Closing '%s' socket...", name.c_str());
        socket->Close();
    }
    if (recvLoop_->IsLaunched() || sendLoop_->IsLaunched()) {
        log.Debug("Terminating '%s' workloops...", name.c_str());
        // Passing false lets operations that are already queued run, so their completions are
        // still called, with the failure from the closed socket.
        recvLoop_->Terminate(false);
        sendLoop_->Terminate(false);
        log.Debug("Workloops '%s' terminated.", name.c_str());
    }
}

std::string TransportImpl::GetName() {
    return name_;
}

uint32_t TransportImpl::GetSocketType() {
    auto socket = GetSocket();
    return socket ? socket->GetType() : 0;
}

bool TransportImpl::IsConnected() {
    auto socket = GetSocket();
    return socket && socket->IsConnected();
}

std::shared_ptr<Socket> TransportImpl::GetSocket() {
    return std::atomic_load(&socket_);
}

void TransportImpl::GetStatistics(uint64_t& received, uint64_t& sent) {
    auto socket = GetSocket();
    received = socket ? socket->Received() : 0;
    sent = socket ? socket->Sent() : 0;
}

void TransportImpl::SetRole(uint32_t role) {
    role_.store(role);
}

uint32_t TransportImpl::GetRole() {
    return role_.load();
}

// Tested when a request is made, not when its operation runs, so a request queued just before
// Terminate still reaches the socket and fails there.
bool TransportImpl::IsDead() const {
    if (!dead_.load())
        return false;
    ORV_LOGGER(log);
    log.Warning("We're dead.");
    return true;
}

char* TransportImpl::ReceiveBuffer(size_t len) {
    // Growing may move the storage, so a pointer from an earlier call is valid only until the next
    // receive operation. After a receive of 4096 bytes, one of 100 reuses the same 4096.
    if (receiveBuffer_.size() < len)
        receiveBuffer_.resize(len);
    return receiveBuffer_.data();
}

int TransportImpl::Send(const char* data, size_t len) {
    int err = 0;
    return Send(data, len, err);
}

int TransportImpl::Send(const char* data, size_t len, int& err) {
    if (IsDead())
        return -1;
    int sent = -1;
    int code = 0;
    // PostAndWait returns only once the operation ran or can no longer run, so it may refer
    // to this stack frame.
    if (!sendLoop_->PostAndWait([this, data, len, &sent, &code] { sent = DoSend(data, len, code); }))
        return -1;
    // Reached only when the operation ran; the two returns of -1 above leave err as the caller set
    // it.
    err = code;
    return sent;
}

bool TransportImpl::Send(const char* data, size_t len, OnSent done) {
    if (IsDead())
        return false;
    std::shared_ptr<char> copy;
    if (len > 0) {
        // The array deleter is needed because shared_ptr<char> would otherwise release the block
        // with plain delete. Shared ownership also keeps the lambda copyable, which
        // boost::function requires. With len 0 the pointer stays null, and DoSend returns 0
        // without using it.
        copy.reset(new (std::nothrow) char[len], std::default_delete<char[]>());
        if (!copy) {
            ORV_LOGGER(log);
            log.Error("Failed to allocate temporary buffer %lu bytes len", static_cast<unsigned long>(len));
            return false;
        }
        std::copy(data, data + len, copy.get());
    }
    auto self = shared_from_this();
    return sendLoop_->Post([self, copy, len, done] {
        int err = 0;
        int sent = self->DoSend(copy.get(), len, err);
        done(static_cast<size_t>(sent), err);
    });
}

template <typename Read>
bool TransportImpl::PostRecv(size_t room, OnRecv done, Read read) {
    if (IsDead())
        return false;
    auto self = shared_from_this();
    return recvLoop_->Post([self, room, done = std::move(done), read = std::move(read)] {
        // Fetched on the worker rather than when posting, because an earlier receive may still be
        // using the buffer and growing it would move the bytes.
        char* buf = self->ReceiveBuffer(room);
        int err = 0;
        int n = read(*self, buf, err);
        done(buf, static_cast<size_t>(n), err);
    });
}

bool TransportImpl::Recv(size_t max, OnRecv done) {
    return PostRecv(max, std::move(done), [max](TransportImpl& self, char* buf, int& err) {
        return self.DoRecv(buf, max, false, err);
    });
}

bool TransportImpl::RecvExact(size_t len, OnRecv done) {
    return PostRecv(len, std::move(done), [len](TransportImpl& self, char* buf, int& err) {
        return self.DoRecv(buf, len, true, err);
    });
}

bool TransportImpl::RecvUntil(char delim, OnRecv done) {
    return RecvUntilChars(std::string(1, delim), std::move(done));
}

bool TransportImpl::RecvUntilChars(std::string delim, OnRecv done) {
    return PostRecv(kMaxDelimited, std::move(done),
                    [delim = std::move(delim)](TransportImpl& self, char* buf, int& err) {
                        return self.DoRecvUntilChars(buf, kMaxDelimited, delim, err);
                    });
}

// One loop for both directions: it goes on until len bytes have moved when `whole`, else
// stops after the first successful step.
template <typename Step>
int TransportImpl::Transfer(const char* what, size_t len, bool whole, int& err, Step step) {
    err = 0;
    if (len == 0)
        return 0;
    auto socket = GetSocket();
    size_t done = 0;
    while (done < len) {
        const size_t asked = len - done;
        // A missing socket is turned into a result of -1 with code 88, so it takes the same path
        // as a failed step.
        int n = socket ? step(*socket, done, asked, &err) : (err = kNoConnection, -1);
        if (n <= 0) {
            ORV_LOGGER(log);
            log.Error("%s(%llu): %s (%d)", what, static_cast<unsigned long long>(asked),
                      Core::ErrorString(err).c_str(), err);
            break;
        }
        done += static_cast<size_t>(n);
        if (!whole)
            break;
    }
    // Bytes moved before a failure still count: of 10 asked, a step of 6 followed by a failure
    // with code 104 returns 6 and leaves err at 104.
    return static_cast<int>(done);
}

int TransportImpl::DoSend(const char* data, size_t len, int& err) {
    return Transfer("Write", len, true, err, [data](Socket& s, size_t done, size_t asked, int* e) {
        return s.Write(data + done, asked, e);
    });
}

int TransportImpl::DoRecv(char* buf, size_t len, bool exact, int& err) {
    const int got = Transfer("Read", len, exact, err, [buf](Socket& s, size_t done, size_t asked, int* e) {
        return s.Read(buf + done, asked, e);
    });
    // An exact read that ended early without an error code met the end of the stream.
    if (exact && err == 0 && static_cast<size_t>(got) < len)
        err = kShort;
    return got;
}

int TransportImpl::DoRecvUntilChars(char* buf, size_t cap, const std::string& delim, int& err) {
    // Preset for the case where cap is reached without the delimiter, as successful reads leave
    // err alone.
    err = kShort;
    if (cap == 0)
        return 0;
    auto socket = GetSocket();
    size_t count = 0;
    while (count < cap) {
        // Reads a single byte at a time, because a larger read could take bytes after the
        // delimiter that belong to the next receive.
        int n = socket ? socket->Read(buf + count, 1, &err) : (err = kNoConnection, -1);
        if (n <= 0) {
            ORV_LOGGER(log);
            log.Error("Read(1): %s (%d)", Core::ErrorString(err).c_str(), err);
            return 0;
        }
        ++count;
        // Compares the last delim.size() bytes: with a delimiter of 4 bytes and count 20, those
        // from offset 16 on. An empty delimiter matches after the first byte.
        if (count >= delim.size() && std::equal(delim.begin(), delim.end(), buf + count - delim.size())) {
            err = kOk;
            return static_cast<int>(count);
        }
    }
    return static_cast<int>(cap);
}

}  // namespace IO
}  // namespace orvandel
