#pragma once
// Shared pieces of the online-module tests: a module on ports of its own (port 0) whose
// transport engine and web API the test can reach, a remote caller built on the transport
// classes, a UDP listener standing in for the hub, a plain HTTP client, and a fresh working
// folder as the process's current directory (the module's "NAME.DIR" lives there).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivra/module/kivra_module_api.h"
#include "kivra/module/kivra_module_transport_engine.h"
#include "kivra/transport/kotp_request.h"
#include "kivra/transport/kotp_response.h"
#include "korva/core/ko_data.h"
#include "korva/core/ko_encoding.h"
#include "korva/core/ko_string.h"
#include "tests/kivra/module/module_fixture.h"
#include "tests/kivra/transport/kotp_test_caller.h"
#include "tests/korva/services/file_test_support.h"

namespace online {

using namespace std::chrono_literals;
using kotp_test::Bytes;
namespace fs = std::filesystem;

constexpr KoUInt32 Loopback = 0x0100007F;

inline std::string Utf8(KoString* s) {
    if (!s) return {};
    std::string out;
    KoData* bytes = KoEncoding::GetData(KoEncodingType::UTF8, s);
    out.assign(reinterpret_cast<char*>(bytes->GetPointer()),
               static_cast<std::size_t>(bytes->GetSize()));
    KoEncoding::Recycle(&bytes);
    return out;
}

// An online module on free ports. The test reaches the engine and the web API it made, may
// point the hub elsewhere, give the module a serial number of its own, and replace the task
// download.
class Module : public moduletest::TestModule {
public:
    explicit Module(const KoWChar* name = u"PV-GM1", KoUInt8 connectAtStart = 0, KoInt64 baud = -1)
        : TestModule(name, connectAtStart, baud, 1) {
        SetWebPort(0);
        SetEnginePort(0);
    }
    ~Module() override { Stop(); }

    KivraModuleTransportEngine* Engine() { return engine; }
    KivraModuleAPI* Api() { return api; }
    KoUInt16 EnginePort() { return engine ? engine.load()->GetPort() : 0; }
    KoUInt16 WebPort() { return api ? api.load()->GetPort() : 0; }

    // Set before Start.
    std::optional<KoUInt16> hubPort;
    std::function<void()> updateTask;
    void UseSerial(const std::u16string& text) {
        fixedSerial.Set(text.data(), static_cast<KoInt64>(text.size() * 2));
        serialFixed = true;
    }

    KoString* GetSN() override { return serialFixed ? &fixedSerial : KivraModule::GetSN(); }
    void UpdateTask() override {
        if (updateTask)
            updateTask();
        else
            KivraModule::UpdateTask();
    }

protected:
    KivraTransportEngine* CreateTransportEngine(KoUInt16 port) override {
        auto* made = new KivraModuleTransportEngine(this, port);
        if (hubPort) made->SetHubPort(*hubPort);
        engine = made;
        return made;
    }
    KivraModuleAPI* CreateWebAPI(KoUInt16 port) override {
        api = KivraModule::CreateWebAPI(port);
        return api;
    }
    void RecycleTransportEngine(KivraTransportEngine** made) override {
        engine = nullptr;
        KivraModule::RecycleTransportEngine(made);
    }
    void RecycleWebAPI(KivraModuleAPI** made) override {
        api = nullptr;
        KivraModule::RecycleWebAPI(made);
    }

private:
    std::atomic<KivraModuleTransportEngine*> engine{nullptr};
    std::atomic<KivraModuleAPI*> api{nullptr};
    KoString fixedSerial;
    bool serialFixed = false;
};

// Where an override waits, once the test closes it, until the test opens it again.
class Gate {
public:
    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(lock);
        if (!closed) return;
        waiting++;
        changed.notify_all();
        changed.wait(guard, [&] { return !closed; });
        waiting--;
    }
    // Until a thread waits at the gate (30 s at most).
    bool WaitForOne() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 30s, [&] { return waiting > 0; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        closed = false;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0;
    bool closed = false;
};

// A module whose status waits at a gate, with the module lock held as every status is made.
// The gate is shared, so that a forked child's deletion of the module leaves it whole for the
// parent thread that waits there.
class HeldStatusModule : public Module {
public:
    using Module::Module;
    ~HeldStatusModule() override { Stop(); }
    KoJsonObject* GetStatus() override {
        KoJsonObject* status = Module::GetStatus();
        statusGate->Pass();
        return status;
    }
    std::shared_ptr<Gate> statusGate = std::make_shared<Gate>();
};

// One answer of a remote call, read back into named texts and bytes.
struct Answer {
    bool arrived = false;
    std::vector<std::pair<std::string, std::string>> values;  // in reply order
    Bytes peerId;                                             // the answering engine's id

    std::optional<std::string> Get(const std::string& name) const {
        for (const auto& [n, v] : values)
            if (n == name) return v;
        return std::nullopt;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& v : values) out.push_back(v.first);
        return out;
    }
};

// The calling side: sends request messages as transfers and waits for the response that
// carries the request's sequence number.
class Caller : public kotp_test::Caller {
public:
    Caller() : kotp_test::Caller("TEST-CALLER-0001") { Start(); }
    // Stopped here, while the threads still see this class.
    ~Caller() override { Stop(); }

    // A request of these values (texts as UTF-8 bytes) to the engine at address:port.
    Answer Call(KoUInt16 port, const std::vector<std::pair<std::string, std::string>>& values,
                KoUInt32 address = Loopback, std::chrono::seconds patience = 60s) {
        KoUInt64 sequence = ++lastSequence;
        Bytes message =
            kotp_test::Message(kotp_test::RequestKind, sequence, kotp_test::PairsImage(values));
        Send(message, address, port);
        Answer answer;
        Bytes reply;
        bool found = WaitUntil(
            [&] {
                for (const auto& r : received)
                    if (r.message.size() >= 16 && kotp_test::GetU64(r.message, 8) == sequence) {
                        reply = r.message;
                        answer.peerId = r.peerId;
                        return true;
                    }
                return false;
            },
            patience);
        if (!found) return answer;
        answer.arrived = true;
        KoData image(reply.data() + 16, static_cast<KoInt64>(reply.size() - 16));
        KotpResponse response;
        response.Set(&image);
        for (KoInt64 i = 0; i < response.Count(); i++) {
            KoString* name = response.GetName(i);
            KoData* value = response.GetData(name);
            answer.values.emplace_back(Utf8(name),
                                       std::string(reinterpret_cast<char*>(value->GetPointer()),
                                                   static_cast<std::size_t>(value->GetSize())));
            KotpContext::Recycle(&value);
        }
        return answer;
    }
    Answer Call(KoUInt16 port, const std::string& method) {
        return Call(port, {{"method", method}});
    }

    void Send(const Bytes& message, KoUInt32 address, KoUInt16 port) {
        KoDPTransBuffer* payload = CreatePayload();
        static_cast<KoData*>(static_cast<KoDPTransData*>(payload))
            ->Set(message.data(), static_cast<KoInt64>(message.size()));
        KoByte to[128];
        KoDPPacket::MakeAddress(to, address, port);
        payload->SetAddress(to);
        payload->SetId("PV-ANY-MODULE-00", 16);
        SendTransfer(payload);
    }

private:
    std::atomic<KoUInt64> lastSequence{0};
};

// A UDP socket on 127.0.0.1 that keeps every datagram it gets: the hub as the test plays it.
class UdpListener {
public:
    struct Datagram {
        Bytes bytes;
        KoUInt32 from;
        KoUInt16 port;
        std::chrono::steady_clock::time_point at;
    };

    UdpListener() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~UdpListener() { close(fd); }
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    KoUInt16 Port() const { return port; }

    // The next datagram, or nothing within the patience.
    std::optional<Datagram> Next(std::chrono::milliseconds patience = 30s) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
        Datagram d;
        d.bytes.resize(2048);
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got =
            recvfrom(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) return std::nullopt;
        d.bytes.resize(static_cast<std::size_t>(got));
        d.from = from.sin_addr.s_addr;
        d.port = ntohs(from.sin_port);
        d.at = std::chrono::steady_clock::now();
        return d;
    }

private:
    int fd = -1;
    KoUInt16 port = 0;
};

// One plain HTTP/1.1 exchange over a new connection to 127.0.0.1.
struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return std::nullopt;
    }
};

inline HttpReply HttpGet(KoUInt16 port, const std::string& target) {
    HttpReply reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval patience{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return reply;
    }
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t headEnd = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return reply;
    reply.status = std::stoi(all.substr(9, 3));
    std::size_t at = all.find("\r\n") + 2;
    while (at < headEnd) {
        std::size_t end = all.find("\r\n", at);
        std::string line = all.substr(at, end - at);
        std::size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace_back(line.substr(0, colon), value);
        at = end + 2;
    }
    reply.body = all.substr(headEnd + 4);
    return reply;
}

// A fresh folder (under KORVA_TEST_TMP) as the current directory while the test runs.
class InFreshFolder : public filetest::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        folder = fs::canonical(root);
        previous = fs::current_path();
        fs::current_path(folder);
    }
    void TearDown() override {
        fs::current_path(previous);
        TempFolder::TearDown();
    }

    fs::path folder, previous;
};

}  // namespace online
